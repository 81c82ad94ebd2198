// ReadyListener: wraps the recorder's listening socket so that the first
// accept, which the server makes as soon as serving begins, marks start-up
// "ready" exactly once. Safe for concurrent use, as the wrapped listener.
#pragma once

#include <memory>
#include <mutex>

#include "http/listener.h"
#include "startup/tracker.h"

namespace morvane::nvr {

class ReadyListener : public http::Listener {
 public:
  ReadyListener(http::Listener& inner, std::shared_ptr<startup::Tracker> progress)
      : inner_(inner), progress_(std::move(progress)) {}

  Result<http::Conn> accept() override {
    std::call_once(once_, [this] { startup::End(progress_.get(), "ready"); });
    return inner_.accept();
  }
  std::string address() const override { return inner_.address(); }
  void close() override { inner_.close(); }

 private:
  http::Listener& inner_;
  std::shared_ptr<startup::Tracker> progress_;
  std::once_flag once_;
};

}  // namespace morvane::nvr
