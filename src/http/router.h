// Router: sends each request to the handler whose pattern matches its method
// and path. Routes are added at start-up; afterwards the router is only read,
// so it is safe for concurrent use once handle() calls are over. Used as the
// innermost handler of both servers.
//
// A pattern is "[METHOD ]PATH". A path segment "{name}" matches any one
// non-empty segment, whose value the handler reads with
// Request::pathValue(name). A PATH ending in "/" is a prefix pattern and
// matches every path that begins with it, so "/" matches every path. A
// pattern without a method answers every method; a GET pattern also answers
// HEAD.
//
// Precedence: patterns without a trailing slash (exact patterns) come first.
// If any exact pattern matches the path, the request goes to the most specific
// one that also accepts its method — at the first segment where two patterns
// differ, a literal beats a "{name}" — and when none accepts the method the
// reply is 405 with an Allow header. Only when no exact pattern matches the
// path are prefix patterns tried, the longest first; if some match the path
// but none the method, the reply is again 405. A path that no pattern matches
// gets 404 "404 page not found".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http/handler.h"

namespace morvane::http {

class Router {
 public:
  // Throws std::invalid_argument for a malformed pattern or one that
  // duplicates an earlier pattern: routes are fixed in the code, so either is
  // a programming error found at start-up.
  void handle(std::string_view pattern, Handler handler);

  void serve(ResponseWriter& w, Request& r) const;
  void operator()(ResponseWriter& w, Request& r) const { serve(w, r); }

 private:
  struct Segment {
    std::string text;  // the literal, or the wildcard's name
    bool wildcard;
  };
  struct Route {
    std::string method;  // empty: every method
    std::vector<Segment> segments;
    bool prefix;
    Handler handler;
  };

  static bool moreSpecific(const Route& a, const Route& b);
  static bool matchesPath(const Route& route, const std::vector<std::string_view>& path);

  // Kept in precedence order, so the first match wins.
  std::vector<Route> routes_;
};

}  // namespace morvane::http
