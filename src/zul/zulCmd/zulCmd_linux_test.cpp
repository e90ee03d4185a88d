#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>

#include "zul/zulCmd/zulCmd.h"
#include "zul/zulSys/zulSys.h"

namespace {

// A child gets the standard streams only: a descriptor of ours that is not
// close-on-exec (a listening socket of a library that does not set the flag)
// must not outlive us in a browser the child starts.
TEST(ZulCmdLinux, ChildrenGetTheStandardStreamsOnly) {
  zulSys::UniqueFd inheritable(::open("/dev/null", O_RDONLY));  // no O_CLOEXEC
  ASSERT_TRUE(inheritable);
  const std::string fd = "/proc/self/fd/" + std::to_string(inheritable.get());
  auto probe = zulCmd::CmdSlice({"test", "-e", fd}).RunWithoutEcho();
  ASSERT_FALSE(probe);
  EXPECT_EQ(probe.error().Message(), "exit status 1");
  EXPECT_TRUE(zulCmd::CmdSlice({"test", "-e", "/proc/self/fd/2"}).RunWithoutEcho());
  // The same for the capturing and the bounded runs.
  EXPECT_FALSE(zulCmd::CmdSlice({"test", "-e", fd}).CombinedOutput().Err);
  EXPECT_FALSE(zulCmd::CmdSlice({"test", "-e", fd}).StartWithoutEcho(std::chrono::seconds(20)));
}

}  // namespace
