/*
 * Builds error values. wrap puts a summary in front of a cause and keeps the cause reachable for
 * is(), and fromErrno turns an errno into a sentence and a kind.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace morvane {

Error Error::wrap(std::string_view summary, Error cause) {
  std::string message;
  message.reserve(summary.size() + 2 + cause.message_.size());
  message.append(summary).append(": ").append(cause.message_);
  // The outer error's own kind is Other, while the errno is copied up. For example, wrap("load
  // config", fromErrno("open", ENOENT)) reads "load config: open: <text>", and is(NotFound) finds
  // the kind through the cause.
  Error e(std::move(message), ErrorKind::Other);
  e.errno_ = cause.errno_;
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error Error::fromErrno(std::string_view what, int err) {
  ErrorKind kind = ErrorKind::Other;
  if (err == ENOENT) kind = ErrorKind::NotFound;
  if (err == EEXIST) kind = ErrorKind::Exists;
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  std::string message(what);
  message.append(": ").append(text);
  Error e(std::move(message), kind);
  e.errno_ = err;
  return e;
}

bool Error::is(ErrorKind kind) const {
  // Walks the cause chain from this error outward until it runs out of causes.
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->kind_ == kind) return true;
  }
  return false;
}

}  // namespace morvane
