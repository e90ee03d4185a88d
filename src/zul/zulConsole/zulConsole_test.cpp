#include "zul/zulConsole/zulConsole.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

namespace {

// An interrupt wakes every waiter, and the process itself keeps running.
TEST(ZulConsole, InterruptWakesEveryWaiter) {
  zulConsole::Prepare();
  std::atomic<int> woke{0};
  std::thread a([&] {
    zulConsole::WaitForExit();
    ++woke;
  });
  std::thread b([&] {
    zulConsole::WaitForExit();
    ++woke;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(woke.load(), 0);
  std::raise(SIGTERM);
  a.join();
  b.join();
  EXPECT_EQ(woke.load(), 2);
  zulConsole::WaitForExit();  // a later waiter returns at once
}

}  // namespace
