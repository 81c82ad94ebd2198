/*
 * Runs accept loops on listeners and hands each accepted socket to a Connection on its own task,
 * all sharing the server's handler, options, watcher, table and context. shutdown() sets closing_
 * and closes the listeners under mu_, then waits for the connection table to empty until the
 * deadline. After that it cancels the shared context and cuts what remains. The destructor runs a
 * zero-grace shutdown if none began and joins every connection task before the members they
 * reference go away.
 */
#include "http/server.h"

#include <cerrno>
#include <memory>

#include "base/log.h"
#include "http/connection.h"

namespace morvane::http {

namespace {

constexpr std::string_view kServerClosed = "http: Server closed";

// Both the kind and this exact message are checked in isServerClosed, so other Closed errors, such
// as a failed socket write, are not taken for it.
Status serverClosed() { return fail(std::string(kServerClosed), ErrorKind::Closed); }

}  // namespace

bool isServerClosed(const Status& st) {
  return !st && st.error().kind() == ErrorKind::Closed && st.error().message() == kServerClosed;
}

Server::Server(Handler handler, Options options)
    : handler_(std::move(handler)), options_(options), ctx_(base::Context::background().withCancel()),
      table_(options.maxConnections) {}

Server::~Server() {
  bool closing;
  {
    base::MutexLock lock(mu_);
    closing = closing_;
  }
  // A zero grace gives a deadline of now, so only an already empty table counts as success.
  if (!closing) (void)shutdown(std::chrono::seconds(0));
  // Repeated even after an earlier shutdown, so tasks still unwinding from a cut end before the
  // members they capture are destroyed.
  ctx_.cancel();
  table_.cutAll();
  connections_.wait();
}

Status Server::serve(Listener& listener) {
  {
    base::MutexLock lock(mu_);
    // A listener offered after shutdown is never registered or accepted on.
    if (closing_) return serverClosed();
    listeners_.insert(&listener);
  }
  Status result = acceptLoop(listener);
  base::MutexLock lock(mu_);
  listeners_.erase(&listener);
  // Once shutdown began, accept failures caused by the closed listener are reported as the closed
  // result instead.
  if (closing_) return serverClosed();
  return result;
}

Status Server::acceptLoop(Listener& listener) {
  auto backoff = std::chrono::milliseconds(5);
  // Blocks while the table is full, leaving further clients in the listen backlog; the loop ends
  // when waitRoom returns false.
  while (table_.waitRoom()) {
    Result<Conn> conn = listener.accept();
    if (!conn) {
      if (table_.shuttingDown()) break;
      int err = conn.error().sysErrno();
      // Any other accept error ends serve() with that error.
      if (err != EMFILE && err != ENFILE && err != ENOBUFS && err != ENOMEM) return fail(conn.error());
      // Out of descriptors or memory: open connections will end and free some.
      base::logf("http: accept error: {}; retrying in {}ms", conn.error().message(), backoff.count());
      ctx_.wait(backoff);
      // The delay doubles, 5, 10, 20 … 640, then holds at 1000 ms, and resets after the next
      // successful accept.
      backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
      continue;
    }
    backoff = std::chrono::milliseconds(5);
    std::optional<uint64_t> id = table_.add(conn->fd.get());
    if (!id) break;  // shutting down: the socket closes here
    // The Conn is moved into a shared_ptr so the task's lambda can hold it by copy.
    auto owned = std::make_shared<Conn>(std::move(*conn));
    connections_.go([this, owned, id = *id] {
      Connection(std::move(*owned), id, options_, handler_, watcher_, table_, ctx_).serve();
    });
  }
  return serverClosed();
}

Status Server::shutdown(base::Clock::duration grace) {
  auto deadline = base::Clock::now() + grace;
  {
    base::MutexLock lock(mu_);
    closing_ = true;
    // Closing under mu_ makes a serve() that starts later see closing_ instead of registering a
    // listener no one will close.
    for (Listener* l : listeners_) l->close();
  }
  table_.beginShutdown();
  if (table_.waitEmpty(deadline)) return {};
  ctx_.cancel();
  table_.cutAll();
  return fail("http: shutdown grace period ended; open requests were cut off",
              ErrorKind::DeadlineExceeded);
}

}  // namespace morvane::http
