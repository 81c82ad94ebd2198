// Server: an HTTP/1.1 server, one thread per connection, with header and idle
// timeouts, a header size limit, a connection cap and graceful shutdown.
// Safe for concurrent use: serve() runs on the caller's thread (several
// listeners may be served at once), shutdown() on any other. Used by both
// servers' entries.
//
// When maxConnections connections are open the server stops accepting until
// one ends; further clients wait in the kernel's listen backlog rather than
// being turned away.
#pragma once

#include <chrono>
#include <set>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/task_group.h"
#include "http/conn_table.h"
#include "http/handler.h"
#include "http/listener.h"
#include "http/peer_watcher.h"

namespace morvane::http {

struct Options {
  // Time allowed for a request's headers to arrive, counted from the
  // connection's accept for its first request and from the first byte after.
  std::chrono::milliseconds headerTimeout{5000};
  // An idle keep-alive connection is closed after this.
  std::chrono::milliseconds idleTimeout{60000};
  // Larger request headers (request line included) get 431.
  size_t maxHeaderBytes = 16384;
  size_t maxConnections = 256;
};

// The result of serve() once shutdown() has begun.
bool isServerClosed(const Status& st);

class Server {
 public:
  explicit Server(Handler handler, Options options = {});
  // Shuts down without grace if that has not happened, then waits for every
  // connection thread. serve() and shutdown() must have returned.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Accepts and serves connections until shutdown() begins, which makes it
  // return at once with a result isServerClosed() recognises, or until the
  // listener fails. Momentary descriptor shortages are retried.
  Status serve(Listener& listener) EXCLUDES(mu_);

  // Closes the listeners at once and every idle connection; lets requests in
  // progress finish until grace has passed; then ends their contexts and cuts
  // their connections, and fails with kind DeadlineExceeded. Requests cut off
  // this way may still be unwinding when it returns; the destructor waits for
  // them.
  Status shutdown(base::Clock::duration grace) EXCLUDES(mu_);

 private:
  Status acceptLoop(Listener& listener);

  const Handler handler_;
  const Options options_;
  // Parent of every request's context; cancelled when the grace period ends.
  const base::Context ctx_;
  PeerWatcher watcher_;
  ConnTable table_;
  // Held while shutdown() closes the listeners, so it comes before a
  // listener's own lock.
  base::Mutex mu_;
  bool closing_ GUARDED_BY(mu_) = false;
  std::set<Listener*> listeners_ GUARDED_BY(mu_);
  base::TaskGroup connections_;
};

}  // namespace morvane::http
