// Request: one HTTP request as a handler sees it: method, target, decoded
// path, query, headers, the body (read on demand) and a context that ends
// when the client goes away, a write fails, the server stops or the request
// is over. Not thread-safe; the handler's thread serialises (the context
// itself may be watched from anywhere). Built by the server, refined by the
// router (path values) and by wrappers such as the authentication gate
// (a context bound to a session).
#pragma once

#include <boost/beast/http/fields.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace morvane::http {

class Exchange;

class Request {
 public:
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  const std::string& method() const { return method_; }
  // The request target as sent ("/a%20b?x=1").
  const std::string& target() const { return target_; }
  // The target's path, percent-decoded ("/a b").
  const std::string& path() const { return path_; }
  // The query without "?", still encoded.
  const std::string& rawQuery() const { return rawQuery_; }
  // The first value of a query parameter ("+" and %XX decoded); "" when absent.
  std::string query(std::string_view name) const;

  // The first value of a header, matched case-insensitively; "" when absent.
  std::string header(std::string_view name) const;
  const boost::beast::http::fields& headers() const { return headers_; }
  // "ip:port" of the client, or "@" over a unix socket.
  const std::string& remoteAddr() const { return remoteAddr_; }

  // The value of a "{name}" segment of the route that matched; "" when none.
  std::string pathValue(std::string_view name) const;
  void setPathValue(std::string name, std::string value);

  // Reads the whole body. Fails with kind TooLarge when it exceeds limit
  // (without reading it when the client declared its length). A body that is
  // never read costs nothing; one read in part or refused closes the
  // connection after the response.
  Result<std::string> readBody(size_t limit);
  // Reads the next piece of the body, at most size bytes, as it arrives; 0
  // at its end. For bodies passed on rather than kept (a proxy's).
  Result<size_t> readSome(char* data, size_t size);

  const base::Context& context() const { return ctx_; }
  // Replaces the request's context with ctx, which should be derived from
  // context(). When ctx ends the connection is cut, so a response still being
  // written stops at once.
  void setContext(base::Context ctx);
  // Replaces the context with one that also ends when other ends (a session's
  // context, for instance).
  void bindContext(const base::Context& other);

 private:
  friend class Connection;
  Request(Exchange& ex, const boost::beast::http::fields& headers) : ex_(ex), headers_(headers) {}
  // Splits the target into the decoded path and the raw query. False for a
  // target that is neither a path, an absolute URL nor "*", or whose path has
  // a malformed escape.
  bool setTarget(std::string target);

  Exchange& ex_;
  const boost::beast::http::fields& headers_;
  std::string method_;
  std::string target_;
  std::string path_;
  std::string rawQuery_;
  std::string remoteAddr_;
  base::Context ctx_ = base::Context::background();
  std::vector<std::pair<std::string, std::string>> pathValues_;
  std::vector<std::unique_ptr<base::OnCancel>> links_;
};

// Percent-decodes text; with plusAsSpace, "+" becomes a blank (query
// encoding). Nothing when an escape is malformed.
std::optional<std::string> percentDecode(std::string_view text, bool plusAsSpace);

}  // namespace morvane::http
