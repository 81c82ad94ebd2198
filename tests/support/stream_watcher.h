// StreamWatcher: polls a relay's stream list every 20 ms on its own thread and
// collects every stream name it ever saw, so a test can tell that a short-lived
// stream existed. Not thread-safe apart from its own poller; one test owns it.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

namespace morvane::testing {

class StreamWatcher {
 public:
  // streams returns the relay's stream list: an object keyed by stream name
  // (anything else is ignored).
  explicit StreamWatcher(std::function<nlohmann::json()> streams)
      : thread_([this, streams = std::move(streams)] {
          while (!stop_) {
            nlohmann::json list = streams();
            if (list.is_object()) {
              std::lock_guard lock(mu_);
              for (auto& [name, info] : list.items()) seen_.insert(name);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
        }) {}
  ~StreamWatcher() { stop(); }
  StreamWatcher(const StreamWatcher&) = delete;
  StreamWatcher& operator=(const StreamWatcher&) = delete;

  // Ends the polling and returns every name seen.
  std::set<std::string> stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::set<std::string> seen_;
  std::thread thread_;
};

}  // namespace morvane::testing
