/*
 * Turns "[METHOD ]PATH" patterns into routes kept in precedence order and sends each request to
 * the first route in that order that fits. handle() parses and checks a pattern. It rejects
 * duplicates by comparing wildcards by position, not by name, and inserts the route with
 * upper_bound over moreSpecific. serve() splits the request path and walks the routes: the first
 * route whose path and method both match gets its path values set and runs. Routes that match the
 * path but not the method only add to the Allow set for a 405. A 404 is sent when no route matches
 * the path.
 */
#include "http/router.h"

#include <algorithm>
#include <set>
#include <stdexcept>

#include "http/request.h"
#include "http/response.h"

namespace morvane::http {

namespace {

// "/a/b" → {"a", "b"}; "/" → {""}; "/a/" → {"a", ""}.
std::vector<std::string_view> splitPath(std::string_view path) {
  // Example: "/a//b" gives {"a", "", "b"}. An empty path gives {""}, so the result always has at
  // least one element.
  std::vector<std::string_view> out;
  if (path.starts_with('/')) path.remove_prefix(1);
  for (;;) {
    size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    path.remove_prefix(slash + 1);
  }
}

bool acceptsMethod(const std::string& routeMethod, const std::string& method) {
  // An empty route method accepts any method; a GET route also takes HEAD.
  return routeMethod.empty() || routeMethod == method || (routeMethod == "GET" && method == "HEAD");
}

}  // namespace

void Router::handle(std::string_view pattern, Handler handler) {
  Route route;
  route.handler = std::move(handler);
  std::string_view path = pattern;
  // The first blank splits off the method: "GET /x" gives method "GET" and path "/x". Without a
  // blank the method stays empty.
  if (size_t blank = pattern.find(' '); blank != std::string_view::npos) {
    route.method = std::string(pattern.substr(0, blank));
    path = pattern.substr(blank + 1);
  }
  // "GET a" fails here.
  if (!path.starts_with('/')) throw std::invalid_argument("route pattern without a path: " + std::string(pattern));
  // "/relay/" becomes prefix segments {"relay"}. "/" leaves an empty path and so zero segments,
  // which the prefix check in matchesPath lets match any request path.
  route.prefix = path.ends_with('/');
  if (route.prefix) path.remove_suffix(1);
  if (!path.empty()) {
    for (std::string_view s : splitPath(path)) {
      // The size check keeps "{}" from being a wildcard, so it then fails the brace test below, as
      // "x{id}" does.
      bool wildcard = s.size() > 2 && s.front() == '{' && s.back() == '}';
      // An empty segment comes from "//", as in "/a//b", or from "/a//" after one trailing slash
      // is stripped.
      if (s.empty() || (!wildcard && s.find_first_of("{}") != std::string_view::npos)) {
        throw std::invalid_argument("malformed route pattern: " + std::string(pattern));
      }
      route.segments.push_back({std::string(wildcard ? s.substr(1, s.size() - 2) : s), wildcard});
    }
  }
  // Wildcard names are ignored, so "GET /a/{id}" and "GET /a/{other}" collide, while "POST
  // /a/{id}" does not.
  for (const Route& other : routes_) {
    bool same = other.method == route.method && other.prefix == route.prefix &&
                std::equal(other.segments.begin(), other.segments.end(), route.segments.begin(),
                           route.segments.end(), [](const Segment& a, const Segment& b) {
                             return a.wildcard == b.wildcard && (a.wildcard || a.text == b.text);
                           });
    if (same) throw std::invalid_argument("route pattern registered twice: " + std::string(pattern));
  }
  // upper_bound puts the new route after every route of equal rank, so routes of equal rank keep
  // their registration order.
  auto at = std::upper_bound(routes_.begin(), routes_.end(), route, moreSpecific);
  routes_.insert(at, std::move(route));
}

// Exact routes rank first. Among prefix routes, more segments come first, so "/relay/" precedes
// "/". Next, the first position where only one of the two routes has a wildcard decides, and the
// literal wins: "/api/recordings/cleanup" outranks "/api/recordings/{id}" even when registered
// later. Last, a route with a method outranks a methodless one.
bool Router::moreSpecific(const Route& a, const Route& b) {
  if (a.prefix != b.prefix) return !a.prefix;
  if (a.prefix && a.segments.size() != b.segments.size()) return a.segments.size() > b.segments.size();
  size_t n = std::min(a.segments.size(), b.segments.size());
  for (size_t i = 0; i < n; ++i) {
    if (a.segments[i].wildcard != b.segments[i].wildcard) return !a.segments[i].wildcard;
  }
  return !a.method.empty() && b.method.empty();
}

bool Router::matchesPath(const Route& route, const std::vector<std::string_view>& path) {
  // A prefix pattern needs at least one more segment (possibly empty: the
  // trailing slash itself); an exact pattern needs exactly its segments.
  if (route.prefix ? path.size() <= route.segments.size() : path.size() != route.segments.size()) {
    return false;
  }
  for (size_t i = 0; i < route.segments.size(); ++i) {
    const Segment& s = route.segments[i];
    // A wildcard refuses an empty segment, so "{id}" does not match the trailing "" of
    // "/api/cameras/".
    if (s.wildcard ? path[i].empty() : s.text != path[i]) return false;
  }
  return true;
}

void Router::serve(ResponseWriter& w, Request& r) const {
  std::vector<std::string_view> path = splitPath(r.path());
  std::set<std::string> allowed;
  const Route* level = nullptr;  // the first route whose path matched
  for (const Route& route : routes_) {
    if (!matchesPath(route, path)) continue;
    if (level == nullptr) level = &route;
    // Exact routes come first, so by the first prefix match every exact match has been seen. When
    // level is itself a prefix route, the scan runs on through shorter prefixes, which may still
    // accept the method.
    if (route.prefix != level->prefix) break;  // exact matches exist: prefixes do not compete
    if (acceptsMethod(route.method, r.method())) {
      for (size_t i = 0; i < route.segments.size(); ++i) {
        // The value is copied out of the split view before the handler runs.
        if (route.segments[i].wildcard) r.setPathValue(route.segments[i].text, std::string(path[i]));
      }
      route.handler(w, r);
      return;
    }
    // Methodless routes always accept, so only named methods reach the Allow set.
    allowed.insert(route.method);
    if (route.method == "GET") allowed.insert("HEAD");
  }
  if (allowed.empty()) {
    notFound(w);
    return;
  }
  std::string allow;
  // std::set keeps the list sorted, e.g. "DELETE, GET, HEAD".
  for (const std::string& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
  w.headers().set("Allow", allow);
  textError(w, 405, "Method Not Allowed");
}

}  // namespace morvane::http
