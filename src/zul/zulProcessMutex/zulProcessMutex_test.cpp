#include "zul/zulProcessMutex/zulProcessMutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "zul/zulCmd/zulCmd.h"

namespace {

std::string uniqueName() {
  auto t = std::chrono::steady_clock::now().time_since_epoch().count();
  return "PallowinTest" + std::to_string(t);
}

// Exit code of the probe process: 0 it took the lock, 1 it found it taken.
int probe(const std::string& name) {
  auto r = zulCmd::CmdSlice({PROBE_PATH, name}).CombinedOutput();
  if (r.Err) return 0;
  return r.Err.error().Message() == "exit status 1" ? 1 : -1;
}

TEST(ZulProcessMutex, PrefixIsAddedOnce) {
  EXPECT_EQ(zulProcessMutex::WithGlobalPrefix("TevWin"), "Global\\TevWin");
  EXPECT_EQ(zulProcessMutex::WithGlobalPrefix("Global\\TevWin"), "Global\\TevWin");
  EXPECT_EQ(zulProcessMutex::WithGlobalPrefix("global\\TevWin"), "Global\\global\\TevWin");
}

TEST(ZulProcessMutex, SecondProcessSeesTheLockTakenUntilItIsReleased) {
  std::string name = uniqueName();
  {
    zulProcessMutex::FileMutex m(name);
    ASSERT_TRUE(m.CheckAndLock());
    EXPECT_EQ(m.Name, "Global\\" + name);
    EXPECT_EQ(probe(name), 1);
    EXPECT_EQ(probe("Global\\" + name), 1);  // the same lock under its full name
    EXPECT_EQ(probe(name + "Other"), 0);     // another name is free

    zulProcessMutex::FileMutex again(name);  // a second try in this process
    EXPECT_FALSE(again.CheckAndLock());
  }
  EXPECT_EQ(probe(name), 0);  // dropped with its owner
}

}  // namespace
