// SignalContext: a context that is cancelled by SIGINT or SIGTERM.
// Construct it once, from the main thread, before other threads start.
// stop() (or destruction) removes the handling and cancels the context; from
// then on a further signal takes the operating system's default action.
#pragma once

#include <thread>

#include "base/context.h"

namespace morvane::base {

class SignalContext {
 public:
  explicit SignalContext(const Context& parent);
  ~SignalContext() { stop(); }
  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;

  const Context& context() const { return ctx_; }
  void stop();

 private:
  Context ctx_;
  int pipe_[2] = {-1, -1};
  std::thread watcher_;
};

}  // namespace morvane::base
