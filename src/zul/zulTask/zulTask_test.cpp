/*
 * Tests TaskGroup's start, stop, join and close rules and Barrier's lock step on real threads.
 * Every wait is bounded, through zulTesting::WaitUntil or a timed condition wait, so a broken
 * group fails a test instead of hanging it.
 */
#include "zul/zulTask/zulTask.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zul/zulErr/zulErr.h"
#include "zul/zulTask/barrier.h"
#include "zul/zulTesting/zulTesting.h"

namespace {

using namespace std::chrono_literals;

TEST(TaskGroup, WaitStopsAndJoinsEveryTask) {
  std::atomic<int> ended{0};
  {
    zulTask::TaskGroup g;
    for (int i = 0; i < 3; ++i) {
      // These tasks return only once a stop is asked, so only Wait's request_stop can end them.
      ASSERT_TRUE(g.Go([&](std::stop_token stop) {
        while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
        ++ended;
      }));
    }
    // Waiting until all three count as running makes Wait meet tasks still inside their loops, not
    // ones that have not started.
    ASSERT_TRUE(zulTesting::WaitUntil([&] { return g.Running() == 3; }));
    g.Wait();
    EXPECT_EQ(ended.load(), 3) << "Wait returns only after every task returned";
    EXPECT_TRUE(g.Closed());
    EXPECT_FALSE(g.Go([&] { ++ended; })) << "a closed group starts nothing";
  }
  // The destructor's second Wait finds an empty, closed group and changes nothing.
  EXPECT_EQ(ended.load(), 3);
}

TEST(TaskGroup, DestructorWaitsForTasksThatIgnoreTheStop) {
  std::atomic<bool> finished{false};
  {
    zulTask::TaskGroup g;
    // The task never looks at a stop token; the destructor's join still waits out the 50 ms sleep.
    g.Go([&] {
      std::this_thread::sleep_for(50ms);
      finished = true;
    });
  }
  EXPECT_TRUE(finished.load());
}

TEST(TaskGroup, ReturnedTasksAreJoinedByTheNextStart) {
  zulTask::TaskGroup g;
  std::atomic<int> ran{0};
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(g.Go([&] { ++ran; }));
    // Running reaches 0 once the task marks itself done; the next Go's reap joins and drops it.
    ASSERT_TRUE(zulTesting::WaitUntil([&] { return g.Running() == 0; }));
  }
  EXPECT_EQ(ran.load(), 50);
  EXPECT_EQ(g.Running(), 0u);
}

TEST(TaskGroup, TasksMayStartTasksAndCloseTheGroup) {
  zulTask::TaskGroup g;
  std::atomic<int> inner{0};
  std::atomic<bool> refused{false};
  std::atomic<bool> outerDone{false};
  ASSERT_TRUE(g.Go([&] {
    g.Go([&] { ++inner; });
    g.Close();
    refused = !g.Go([&] { ++inner; });
    outerDone = true;
  }));
  // Without this, g.Wait could close the group before the first inner Go, leaving inner at 0.
  ASSERT_TRUE(zulTesting::WaitUntil([&] { return outerDone.load(); }));
  g.Wait();
  EXPECT_EQ(inner.load(), 1);
  EXPECT_TRUE(refused.load());
}

TEST(TaskGroup, WaitFromOwnTaskIsRefused) {
  zulTask::TaskGroup g;
  std::mutex mu;
  std::condition_variable cv;
  std::string failure;
  bool done = false;
  g.Go([&] {
    // Wait panics because the calling thread belongs to g; PanicToError turns that into an error
    // whose message is checked below.
    auto st = zulErr::PanicToError([&] { g.Wait(); });
    std::lock_guard l(mu);
    failure = st ? "" : st.error().Message();
    done = true;
    cv.notify_all();
  });
  std::unique_lock l(mu);
  ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return done; }));
  EXPECT_EQ(failure, "[TaskGroup.Wait] called from a task of the same group");
  l.unlock();
  g.Wait();
}

// Threads pass the barrier in lock step, phase after phase: no thread starts a
// phase before every thread has finished the one before.
TEST(Barrier, KeepsThreadsInLockStepOverManyPhases) {
  constexpr int kThreads = 6, kPhases = 200;
  zulTask::Barrier sync(kThreads);
  std::atomic<int> done{0};
  std::atomic<int> outOfStep{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int p = 0; p < kPhases; ++p) {
          done.fetch_add(1);
          sync.ArriveAndWait();
          // After the first barrier every thread has made its (p + 1)-th count, so done is at
          // least (p + 1) * kThreads; the second barrier keeps any thread from counting for phase
          // p + 1 before all have checked.
          if (done.load() < (p + 1) * kThreads) outOfStep.fetch_add(1);
          sync.ArriveAndWait();
        }
      });
    }
  }
  EXPECT_EQ(done.load(), kThreads * kPhases);
  EXPECT_EQ(outOfStep.load(), 0);
}

}  // namespace
