// Error, Result<T> and Status: expected failures as values.
// An Error holds the human-readable sentence that travels unchanged into an
// HTTP reply or the activity log, an optional cause, and a kind for the few
// failures callers must tell apart. Values; safe to copy between threads.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace morvane {

enum class ErrorKind {
  Other,
  NotFound,          // a file, row or route that does not exist
  Exists,            // something already there
  Cancelled,         // the context was cancelled
  DeadlineExceeded,  // the context's deadline passed
  Invalid,           // bad input from a caller
  Closed,            // the peer or the resource went away
  TooLarge,          // input over a limit
  ArchiveInput,
  ArchiveValidation,
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::Other)
      : message_(std::move(message)), kind_(kind) {}

  // "summary: cause", keeping cause (and its kind) reachable through is().
  static Error wrap(std::string_view summary, Error cause);
  // "what: <strerror(err)>"; ENOENT maps to NotFound, EEXIST to Exists.
  static Error fromErrno(std::string_view what, int err);

  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  int sysErrno() const { return errno_; }
  const Error* cause() const { return cause_.get(); }

  // True when this error or any error in its cause chain has the kind.
  bool is(ErrorKind kind) const;

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::Other;
  int errno_ = 0;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

inline std::unexpected<Error> fail(std::string message, ErrorKind kind = ErrorKind::Other) {
  return std::unexpected(Error(std::move(message), kind));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }
inline std::unexpected<Error> failErrno(std::string_view what, int err) {
  return std::unexpected(Error::fromErrno(what, err));
}
inline std::unexpected<Error> wrapped(std::string_view summary, Error cause) {
  return std::unexpected(Error::wrap(summary, std::move(cause)));
}

}  // namespace morvane
