#include "base/task_group.h"

namespace morvane::base {

void TaskGroup::reapLocked(std::vector<std::thread>& out) {
  for (uint64_t id : finished_) {
    auto it = threads_.find(id);
    out.push_back(std::move(it->second));
    threads_.erase(it);
  }
  finished_.clear();
}

void TaskGroup::go(std::function<void()> fn) {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(mu_);
    reapLocked(done);
    uint64_t id = next_++;
    // The thread is registered before it can finish, so it always finds its entry.
    threads_.emplace(id, std::thread([this, id, fn = std::move(fn)] {
                       fn();
                       std::lock_guard lock(mu_);
                       finished_.push_back(id);
                       cv_.notify_all();
                     }));
  }
  // Finished threads have returned from fn; joining them only reclaims them.
  for (auto& t : done) t.join();
}

void TaskGroup::wait() {
  std::vector<std::thread> done;
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return threads_.size() == finished_.size(); });
    reapLocked(done);
  }
  for (auto& t : done) t.join();
}

int TaskGroup::running() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(threads_.size() - finished_.size());
}

}  // namespace morvane::base
