#include "zul/zulConsole/zulConsole.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

namespace {

using namespace std::chrono_literals;

// A terminate signal wakes every waiter, and the process itself keeps running;
// a waiter names the signals it has seen, so an old signal does not wake it.
TEST(ZulConsole, SignalWakesEveryWaiterThatHasNotSeenIt) {
  zulConsole::Prepare();
  const std::uint64_t seen = zulConsole::ExitSignalCount();
  std::atomic<int> woke{0};
  auto wait = [&] {
    if (zulConsole::WaitForExitSignal(seen)) ++woke;
  };
  std::thread a(wait), b(wait);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(woke.load(), 0);
  std::raise(SIGTERM);
  a.join();
  b.join();
  EXPECT_EQ(woke.load(), 2);
  EXPECT_EQ(zulConsole::ExitSignalCount(), seen + 1);
  zulConsole::WaitForExit();  // a signal came: returns at once
  EXPECT_TRUE(zulConsole::WaitForExitSignal(seen));

  // A waiter that has seen it waits for the next one, or for its stop.
  std::stop_source stop;
  std::atomic<bool> result{true};
  std::thread c([&] { result = zulConsole::WaitForExitSignal(seen + 1, stop.get_token()); });
  std::this_thread::sleep_for(100ms);
  stop.request_stop();
  c.join();
  EXPECT_FALSE(result.load());
}

}  // namespace
