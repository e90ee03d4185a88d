#include "zul/zulTask/zulTask.h"

#include <system_error>
#include <vector>

#include "zul/zulErr/zulErr.h"

namespace zulTask {

TaskGroup::~TaskGroup() {
  Wait();
}

bool TaskGroup::Go(std::function<void(std::stop_token)> task) {
  reap();
  std::lock_guard lock(mu_);
  if (closed_) return false;
  auto owned = std::make_unique<Task>();
  Task* t = owned.get();
  try {
    // The entry is on the list before the done mark can be made: the mark
    // needs mu_, held here until the entry is added.
    t->thread = std::jthread([this, t, task = std::move(task)](std::stop_token stop) mutable {
      task(stop);
      task = nullptr;  // whatever the task holds goes before the group is told
      std::lock_guard l(mu_);
      t->done = true;
    });
  } catch (const std::system_error&) {
    return false;
  }
  tasks_.push_back(std::move(owned));
  return true;
}

void TaskGroup::reap() {
  std::vector<std::unique_ptr<Task>> finished;
  {
    std::lock_guard lock(mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if ((*it)->done && (*it)->thread.get_id() != std::this_thread::get_id()) {
        finished.push_back(std::move(*it));
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Each has returned from its task; the join only waits for the thread's end.
  for (auto& t : finished) t->thread.join();
}

void TaskGroup::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  for (auto& t : tasks_) t->thread.request_stop();
}

void TaskGroup::Wait() {
  std::lock_guard waiting(waitMu_);
  std::list<std::unique_ptr<Task>> all;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (auto& t : tasks_) {
      if (t->thread.get_id() == std::this_thread::get_id()) {
        zulErr::Panic("[TaskGroup.Wait] called from a task of the same group");
      }
      t->thread.request_stop();
    }
    // Closed: nothing is added any more, so the list taken here is complete.
    all.swap(tasks_);
  }
  for (auto& t : all) t->thread.join();
}

bool TaskGroup::Closed() {
  std::lock_guard lock(mu_);
  return closed_;
}

std::size_t TaskGroup::Running() {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (auto& t : tasks_) n += !t->done;
  return n;
}

}  // namespace zulTask
