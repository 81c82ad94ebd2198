// TaskGroup: starts tasks on their own threads and waits for all of them, so a
// service's Close can be sure nothing it started still runs. Safe for
// concurrent use; wait() must not be called from one of the group's tasks.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace morvane::base {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { wait(); }

  // Runs fn on a new thread counted in the group.
  void go(std::function<void()> fn);
  // Blocks until every task started so far has returned.
  void wait();
  // Tasks still running.
  int running() const;

 private:
  void reapLocked(std::vector<std::thread>& out);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  uint64_t next_ = 0;
  std::map<uint64_t, std::thread> threads_;
  std::vector<uint64_t> finished_;
};

}  // namespace morvane::base
