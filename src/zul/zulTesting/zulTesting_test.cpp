#include "zul/zulTesting/zulTesting.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(ZulTesting, WaitUntilReturnsAsSoonAsTheConditionHolds) {
  std::atomic<bool> flag{false};
  std::thread setter([&] {
    std::this_thread::sleep_for(20ms);
    flag = true;
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(zulTesting::WaitUntil([&] { return flag.load(); }));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  setter.join();

  start = std::chrono::steady_clock::now();
  EXPECT_FALSE(zulTesting::WaitUntil([] { return false; }, 50ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
}

TEST(ZulTesting, TempDirIsNewEmptyAndGoneWithItsContents) {
  std::filesystem::path kept;
  {
    zulTesting::TempDir a, b;
    EXPECT_NE(a.Path(), b.Path());
    // (The system's folder may end in a separator: compared as a parent too.)
    EXPECT_EQ(a.Path().parent_path(), (std::filesystem::temp_directory_path() / "x").parent_path());
    ASSERT_TRUE(std::filesystem::is_directory(a.Path()));
    EXPECT_TRUE(std::filesystem::is_empty(a.Path()));
    EXPECT_EQ(a.Str(), a.Path().string());
    EXPECT_EQ(a.Str("sub/file"), (a.Path() / "sub/file").string());
    std::filesystem::create_directories(a.Path() / "sub");
    std::ofstream(a.Str("sub/file")) << "x";
    kept = a.Path();
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}

TEST(ZulTesting, LogCaptureTakesTheLinesWhileItLives) {
  {
    zulTesting::LogCapture log;
    zulLog::Log("cat", "first", 1);
    std::thread([] { zulLog::Log("cat", "from a task"); }).join();
    EXPECT_TRUE(log.WaitFor("from a task", 1s));
    ASSERT_EQ(log.Lines().size(), 2u);
    EXPECT_NE(log.Lines()[0].find("\"cat\""), std::string::npos);
    EXPECT_NE(log.Lines()[0].find("\"first\",1"), std::string::npos);
    EXPECT_EQ(log.Count("\"cat\""), 2u);
    EXPECT_EQ(log.Count("cat", "\"first\",1"), 1u);
    EXPECT_EQ(log.Count("other", "first"), 0u);
    ASSERT_EQ(log.Rows().size(), 2u);
    EXPECT_EQ(zulTesting::LogCapture::Values(log.Rows()[0]), "\"first\",1");
    EXPECT_FALSE(log.Mentions("absent"));
    EXPECT_FALSE(log.WaitFor("absent", 20ms));
    log.Clear();
    EXPECT_TRUE(log.Lines().empty());
  }
  // Given back: a new capture starts empty, the old one's writer is gone.
  zulTesting::LogCapture next;
  EXPECT_TRUE(next.Lines().empty());
}

// A capture inside another (a fixture's and a test's own) gives the lines back
// to the outer one when it ends, not to standard output.
TEST(ZulTesting, NestedCaptureGivesTheLogBackToTheOuterOne) {
  zulTesting::LogCapture outer;
  {
    zulTesting::LogCapture inner;
    zulLog::Log("cat", "inside");
    EXPECT_TRUE(inner.Mentions("inside"));
  }
  zulLog::Log("cat", "after the inner capture");
  EXPECT_TRUE(outer.Mentions("after the inner capture"));
  EXPECT_FALSE(outer.Mentions("inside"));
}

// A task nobody waited for logs after the capture is gone: its line goes to
// the capture's storage (kept alive by the writer it copied) or to standard
// output, never into freed memory (the sanitizer builds check).
TEST(ZulTesting, LinesAfterTheCaptureEndedAreSafe) {
  std::atomic<bool> go{false};
  std::atomic<int> written{0};
  std::thread late;
  {
    zulTesting::LogCapture log;
    late = std::thread([&] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < 50; ++i) {
        zulLog::Log("late", i);
        ++written;
      }
    });
    while (written == 0) {
      go = true;
      std::this_thread::yield();
    }
  }
  late.join();
  EXPECT_EQ(written.load(), 50);
}

}  // namespace
