// Task groups: background work that belongs to one owner. Every task is a
// thread of its own with a stop token; the owner closes the group (no new
// tasks, stop asked of the running ones) and waits until every task has
// returned, so no task outlives the owner.
//
//   zulTask::TaskGroup tasks;
//   tasks.Go([](std::stop_token stop) { ... look at stop in bounded waits ... });
//   ...
//   tasks.Wait();  // also done by the destructor
//
// Tasks that have returned are joined by the next Go, so a group that lives
// as long as the process holds only the tasks still running.
//
// Threads: Go, Close, Closed and Running may be called from any task, also from
// a task of the group. Wait may not be called from a task of its own group (it
// would wait for itself): that raises. A task that raises ends the process, as
// any raised failure outside a boundary does; tasks keep their own boundaries.
#pragma once

#include <concepts>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>

namespace zulTask {

class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts the task on a thread of its own. False when the group is closed or
  // no thread could be made; the task is then not run at all.
  bool Go(std::function<void(std::stop_token)> task);
  template <class F>
  requires(std::invocable<F&> && !std::invocable<F&, std::stop_token>) bool Go(F task) {
    return Go(std::function<void(std::stop_token)>(
        [t = std::move(task)](std::stop_token) mutable { t(); }));
  }

  // No new tasks from now on; the running ones are asked to stop.
  void Close();
  // Close, then wait until every task has returned. Safe to call again.
  void Wait();

  bool Closed();
  // Tasks started and not yet returned.
  std::size_t Running();

 private:
  struct Task {
    std::jthread thread;
    bool done = false;  // under mu_
  };
  // Joins the tasks that have returned (called with mu_ not held).
  void reap();

  std::mutex mu_;
  bool closed_ = false;
  std::list<std::unique_ptr<Task>> tasks_;  // under mu_
  std::mutex waitMu_;                       // one Wait at a time
};

}  // namespace zulTask
