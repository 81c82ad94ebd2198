/*
 * Tests Router behind a real server. say() builds handlers that reply with a word, then any "id",
 * "profile" and "file" path values, then the path for the catch-all routes. The case table checks
 * precedence, decoded path values, HEAD and the 405 Allow lists. The other tests check the 404
 * reply and the patterns that handle() rejects.
 */
#include "http/router.h"

#include <gtest/gtest.h>

#include "http/request.h"
#include "http/response.h"
#include "http/testing.h"

namespace morvane::http {
namespace {

using testing::ServerThread;

Handler say(std::string word) {
  return [word](ResponseWriter& w, Request& r) {
    std::string out = word;
    // Values are appended in this fixed order, giving e.g. "live abc main index.m3u8".
    for (const char* name : {"id", "profile", "file"}) {
      if (!r.pathValue(name).empty()) out += " " + r.pathValue(name);
    }
    if (word == "static" || word == "relay") out += " " + r.path();
    (void)w.write(out);
  };
}

TEST(Router, PrecedencePathValuesAndMethods) {
  Router router;
  router.handle("GET /api/cameras", say("list"));
  router.handle("POST /api/cameras", say("create"));
  router.handle("GET /api/cameras/{id}", say("camera"));
  router.handle("GET /api/cameras/{id}/live/{profile}/{file}", say("live"));
  router.handle("GET /api/recordings/{id}", say("recording"));
  router.handle("GET /api/recordings/cleanup", say("cleanup-preview"));
  router.handle("DELETE /api/recordings/cleanup", say("cleanup"));
  router.handle("/relay/", say("relay"));
  router.handle("/", say("static"));
  // std::ref makes the server call this router, which is declared first and so outlives the
  // server.
  ServerThread s(std::ref(router));

  struct Case {
    std::string method, target;
    int status;
    std::string body, allow;
  };
  // "a%20b" reaching the handler as "a b" shows path values are taken from the decoded path.
  const Case cases[] = {
      {"GET", "/api/cameras", 200, "list", ""},
      {"POST", "/api/cameras", 200, "create", ""},
      {"GET", "/api/cameras/abc", 200, "camera abc", ""},
      {"GET", "/api/cameras/a%20b", 200, "camera a b", ""},
      {"GET", "/api/cameras/abc/live/main/index.m3u8", 200, "live abc main index.m3u8", ""},
      // A literal segment beats a {name} registered before it.
      {"GET", "/api/recordings/cleanup", 200, "cleanup-preview", ""},
      {"DELETE", "/api/recordings/cleanup", 200, "cleanup", ""},
      {"GET", "/api/recordings/seg1", 200, "recording seg1", ""},
      // The path is known, the method is not: 405, even with "/" present.
      {"PUT", "/api/recordings/cleanup", 405, "Method Not Allowed\n", "DELETE, GET, HEAD"},
      {"DELETE", "/api/cameras", 405, "Method Not Allowed\n", "GET, HEAD, POST"},
      {"POST", "/relay/api/ws", 200, "relay /relay/api/ws", ""},
      // Without its trailing slash a prefix does not match.
      {"GET", "/relay", 200, "static /relay", ""},
      {"GET", "/api/unknown", 200, "static /api/unknown", ""},
      {"GET", "/api/cameras/", 200, "static /api/cameras/", ""},
      {"GET", "/", 200, "static /", ""},
  };
  for (const Case& c : cases) {
    // Content-Length: 0 gives every method, POST and DELETE included, a complete empty body.
    std::string raw = c.method + " " + c.target + " HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n";
    auto r = testing::roundTrip(s.network(), s.address(), raw);
    ASSERT_TRUE(r) << c.target << ": " << r.error().message();
    EXPECT_EQ(r->status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r->body, c.body) << c.method << " " << c.target;
    // Cases with an empty allow expect no Allow header at all.
    EXPECT_EQ(r->header("Allow"), c.allow) << c.method << " " << c.target;
  }
}

TEST(Router, NoCatchAllMeans404) {
  Router router;
  router.handle("GET /healthz", say("ok"));
  ServerThread s(std::ref(router));
  auto r = testing::roundTrip(s.network(), s.address(), testing::get("/nothing"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "404 page not found\n");
  EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
}

TEST(Router, RejectsMalformedAndDuplicatePatterns) {
  Router router;
  router.handle("GET /a/{id}", say("a"));
  // Differs from the first pattern only in the wildcard name, so it counts as a duplicate.
  EXPECT_THROW(router.handle("GET /a/{other}", say("b")), std::invalid_argument);
  EXPECT_THROW(router.handle("GET a", say("b")), std::invalid_argument);
  EXPECT_THROW(router.handle("GET /a//b", say("b")), std::invalid_argument);
  // A brace inside a literal segment is malformed.
  EXPECT_THROW(router.handle("GET /a/x{id}", say("b")), std::invalid_argument);
  EXPECT_NO_THROW(router.handle("POST /a/{id}", say("c")));
}

}  // namespace
}  // namespace morvane::http
