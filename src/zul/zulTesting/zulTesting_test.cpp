#include "zul/zulTesting/zulTesting.h"

#include <gtest/gtest.h>

#include <atomic>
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
