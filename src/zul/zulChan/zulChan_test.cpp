/*
 * Tests for Chan<T>, a bounded queue, and for Signal, which these tests expect to report changes
 * on any queue attached to it. Each blocking call runs on a std::async task or thread. A short
 * wait_for that times out is taken as proof the call is still blocked, and kLong bounds the wait
 * for it to finish. The tests cover ordering, blocking while full, Close, stop tokens, dropping
 * the oldest item, deadline receives through a caller-supplied clock, and a select-style loop over
 * two queues that share one Signal.
 */
#include "zul/zulChan/zulChan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace zulChan {
namespace {

using namespace std::chrono_literals;

// A bound for waits that should end at once: generous for loaded machines.
constexpr auto kLong = 10s;

TEST(Chan, SendWaitsWhileFullAndItemsComeInOrder) {
  // With capacity 2, the first two sends return at once and the third has to wait until a Recv
  // frees a slot.
  Chan<int> c(2);
  ASSERT_TRUE(c.Send(1));
  ASSERT_TRUE(c.Send(2));
  auto third = std::async(std::launch::async, [&] { return c.Send(3); });
  // 100ms without finishing is taken to mean the send is blocked, not merely slow.
  EXPECT_EQ(third.wait_for(100ms), std::future_status::timeout) << "the queue is full";
  EXPECT_EQ(c.Recv(), 1);
  ASSERT_EQ(third.wait_for(kLong), std::future_status::ready);
  EXPECT_TRUE(third.get());
  EXPECT_EQ(c.Recv(), 2);
  EXPECT_EQ(c.TryRecv(), 3);
  EXPECT_EQ(c.TryRecv(), std::nullopt);

  // The test expects capacity 0 to still hold one item: the first TrySend succeeds, the second
  // fails and Size is 1.
  Chan<std::string> one(0);  // a hand-over place of one item
  EXPECT_TRUE(one.TrySend("a"));
  EXPECT_FALSE(one.TrySend("b"));
  EXPECT_EQ(one.Size(), 1u);
}

TEST(Chan, CloseWakesEveryWaiterAndKeepsWhatIsQueued) {
  Chan<int> full(1);
  ASSERT_TRUE(full.Send(7));
  auto sender = std::async(std::launch::async, [&] { return full.Send(8); });
  Chan<int> empty(1);
  auto receiver = std::async(std::launch::async, [&] { return empty.Recv(); });
  // The sleep gives both tasks time to reach their wait before Close. If Close came first, the
  // results would be the same, but the wake-up path would not be tested.
  std::this_thread::sleep_for(50ms);
  full.Close();
  empty.Close();
  full.Close();  // a second close does nothing
  ASSERT_EQ(sender.wait_for(kLong), std::future_status::ready);
  EXPECT_FALSE(sender.get());
  ASSERT_EQ(receiver.wait_for(kLong), std::future_status::ready);
  EXPECT_EQ(receiver.get(), std::nullopt);

  EXPECT_TRUE(full.Closed());
  EXPECT_EQ(full.Recv(), 7) << "items queued before the close are still taken";
  EXPECT_EQ(full.Recv(), std::nullopt);
  EXPECT_FALSE(full.Send(9));
  EXPECT_FALSE(full.TrySend(9));
  EXPECT_FALSE(full.SendDropOldest(9));
}

TEST(Chan, StopEndsWaitsWithoutAnItem) {
  Chan<int> c(1);
  ASSERT_TRUE(c.Send(1));
  std::stop_source stop;
  auto sender = std::async(std::launch::async, [&] { return c.Send(2, stop.get_token()); });
  Chan<int> empty(1);
  auto receiver = std::async(std::launch::async, [&] { return empty.Recv(stop.get_token()); });
  std::this_thread::sleep_for(50ms);
  stop.request_stop();
  ASSERT_EQ(sender.wait_for(kLong), std::future_status::ready);
  EXPECT_FALSE(sender.get());
  ASSERT_EQ(receiver.wait_for(kLong), std::future_status::ready);
  EXPECT_EQ(receiver.get(), std::nullopt);
  // Only item 1 is still queued, so the stopped Send(2) was not added.
  EXPECT_EQ(c.Size(), 1u) << "the stopped send left nothing behind";
  EXPECT_FALSE(c.Closed());
}

TEST(Chan, SendDropOldestGivesWayInsteadOfWaiting) {
  Chan<int> c(2);
  // Capacity 2 with items 1 to 5: sending 3 drops 1, 4 drops 2, and 5 drops 3, which leaves 4 and
  // 5.
  for (int i = 1; i <= 5; ++i) ASSERT_TRUE(c.SendDropOldest(i));
  EXPECT_EQ(c.Recv(), 4);
  EXPECT_EQ(c.Recv(), 5);
}

// A clock that sleeps for real, looking at both tokens every millisecond.
struct PollingClock {
  using time_point = std::chrono::steady_clock::time_point;
  // Returns false as soon as either token is stopped, and true once the deadline has passed.
  bool SleepUntil(time_point deadline, std::stop_token stop, std::stop_token alsoStop) {
    while (std::chrono::steady_clock::now() < deadline) {
      if (stop.stop_requested() || alsoStop.stop_requested()) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
};

TEST(Chan, RecvUntilEndsOnAnItemTheDeadlineOrTheClose) {
  PollingClock clock;
  Chan<int> c(4);
  int got = 0;
  auto start = std::chrono::steady_clock::now();
  // The channel is empty and nobody sends, so the call has to run the whole 100ms and report
  // Timeout.
  EXPECT_EQ(c.RecvUntil(clock, start + 100ms, got), Chan<int>::RecvState::Timeout);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);

  // An item sent while the receiver sleeps wakes it long before the deadline.
  auto later = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(50ms);
    c.Send(42);
  });
  start = std::chrono::steady_clock::now();
  // The deadline is 60s away, but the item sent after about 50ms must end the wait well before
  // kLong.
  EXPECT_EQ(c.RecvUntil(clock, start + 60s, got), Chan<int>::RecvState::Item);
  EXPECT_EQ(got, 42);
  EXPECT_LT(std::chrono::steady_clock::now() - start, kLong);
  later.get();

  std::stop_source stop;
  stop.request_stop();
  // A token that is already stopped makes RecvUntil report Closed even though the channel is still
  // open.
  EXPECT_EQ(c.RecvUntil(clock, start + 60s, got, stop.get_token()), Chan<int>::RecvState::Closed);
  auto closer = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(50ms);
    c.Close();
  });
  EXPECT_EQ(c.RecvUntil(clock, std::chrono::steady_clock::now() + 60s, got),
            Chan<int>::RecvState::Closed);
  closer.get();
}

// One task takes from two queues through their Signal, as a select would; two
// senders fill them at once. Nothing is lost and nothing waits forever.
TEST(Signal, OneTakerOverSeveralQueuesMissesNoItem) {
  // Capacity 3 keeps sender a blocked most of the time, while capacity 1000 lets sender b run
  // ahead.
  constexpr int kPerSender = 20000;
  Signal signal;
  Chan<int> small(3, &signal), large(1000, &signal);
  std::thread a([&] {
    for (int i = 0; i < kPerSender; ++i) small.Send(i);
  });
  std::thread b([&] {
    for (int i = 0; i < kPerSender; ++i) large.Send(i);
  });
  int fromSmall = 0, fromLarge = 0;
  bool inOrder = true;
  // A lost wake-up would leave the taker waiting: the watchdog ends that wait.
  std::atomic<bool> done{false}, timedOut{false};
  std::stop_source giveUp;
  std::thread watchdog([&] {
    // 600 rounds of 100ms cap the whole exchange at about 60s before the taker is released through
    // giveUp.
    for (int i = 0; i < 600 && !done; ++i) std::this_thread::sleep_for(100ms);
    if (!done) {
      timedOut = true;
      giveUp.request_stop();
    }
  });
  while (fromSmall + fromLarge < 2 * kPerSender) {
    // The epoch is read before the two TryRecv calls. This relies on WaitChange returning at once
    // if an item arrived after the empty tries, so no wake-up is lost.
    uint64_t epoch = signal.Epoch();
    auto s = small.TryRecv();
    auto l = large.TryRecv();
    // Each sender sends 0, 1, 2 and so on, so each queue must hand back exactly the next count for
    // its own order to hold.
    if (s) inOrder = inOrder && *s == fromSmall++;
    if (l) inOrder = inOrder && *l == fromLarge++;
    // The loop waits only when both queues were empty; a false result means the watchdog gave up.
    if (!s && !l && !signal.WaitChange(epoch, giveUp.get_token())) break;
  }
  done = true;
  // Closing both queues makes any sender blocked on a full queue return, so the joins below can
  // finish.
  if (timedOut) {  // lets blocked senders end
    small.Close();
    large.Close();
  }
  a.join();
  b.join();
  watchdog.join();
  EXPECT_FALSE(timedOut.load());
  EXPECT_EQ(fromSmall, kPerSender);
  EXPECT_EQ(fromLarge, kPerSender);
  EXPECT_TRUE(inOrder);

  // A close notifies the signal too.
  uint64_t epoch = signal.Epoch();
  // With no token, WaitChange should stay blocked until the epoch changes; the Close below is what
  // must change it.
  auto waiting = std::async(std::launch::async, [&] { return signal.WaitChange(epoch); });
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  small.Close();
  ASSERT_EQ(waiting.wait_for(kLong), std::future_status::ready);
  EXPECT_TRUE(waiting.get());
}

}  // namespace
}  // namespace zulChan
