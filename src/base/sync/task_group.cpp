#include "base/sync/task_group.h"

#include <system_error>
#include <utility>

namespace brindell::base {

namespace {

void JoinAll(std::vector<std::thread>& threads) {
  for (auto& t : threads) t.join();
}

}  // namespace

TaskGroup::~TaskGroup() { Join(); }

std::vector<std::thread> TaskGroup::TakeFinishedLocked() {
  std::vector<std::thread> out;
  out.reserve(finished_.size());
  // Spawn records a thread under mu_ before the thread can take mu_ to say
  // it finished, so every finished id is in tasks_.
  for (std::uint64_t id : finished_) {
    auto it = tasks_.find(id);
    out.push_back(std::move(it->second));
    tasks_.erase(it);
  }
  finished_.clear();
  return out;
}

Status TaskGroup::Spawn(std::function<void()> fn) {
  std::vector<std::thread> done;
  Status result;
  {
    std::lock_guard lock(mu_);
    done = TakeFinishedLocked();
    const std::uint64_t id = next_id_++;
    try {
      std::thread t([this, id, fn = std::move(fn)] {
        fn();
        // Notified under the lock: the thread's last touch of the group is
        // this unlock, and whoever takes the id joins the thread after it.
        std::lock_guard l(mu_);
        finished_.push_back(id);
        finished_cv_.notify_all();
      });
      tasks_.emplace(id, std::move(t));
    } catch (const std::system_error& e) {
      result = tl::unexpected(Error(std::string("start task: ") + e.what()));
    }
  }
  JoinAll(done);
  return result;
}

std::size_t TaskGroup::Reap() {
  std::vector<std::thread> done;
  std::size_t left = 0;
  {
    std::lock_guard lock(mu_);
    done = TakeFinishedLocked();
    left = tasks_.size();
  }
  JoinAll(done);
  return left;
}

bool TaskGroup::JoinUntil(Clock::time_point deadline) {
  for (;;) {
    std::vector<std::thread> done;
    bool empty = false;
    {
      std::unique_lock lock(mu_);
      finished_cv_.wait_until(lock, deadline, [&] { return tasks_.empty() || !finished_.empty(); });
      done = TakeFinishedLocked();
      empty = tasks_.empty();
    }
    JoinAll(done);
    if (empty) return true;
    if (Clock::now() >= deadline) return false;
  }
}

void TaskGroup::Join() {
  for (;;) {
    std::vector<std::thread> done;
    {
      std::unique_lock lock(mu_);
      finished_cv_.wait(lock, [&] { return tasks_.empty() || !finished_.empty(); });
      if (tasks_.empty()) return;
      done = TakeFinishedLocked();
    }
    JoinAll(done);
  }
}

std::size_t TaskGroup::Size() const {
  std::lock_guard lock(mu_);
  return tasks_.size();
}

}  // namespace brindell::base
