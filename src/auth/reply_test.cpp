/*
 * Runs the JSON reply writers, Decode and readJSONBody against a live test server. routes()
 * installs one handler per feature, and each test sends raw HTTP through ServerThread, then checks
 * the status, the headers and the exact body bytes. Decode's cases use Target, whose defaults show
 * which fields a body leaves untouched. The /body route reports readJSONBody's outcome as -1 when
 * a value was read, or as the BodyError's underlying number.
 */
#include "auth/reply.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "http/router.h"
#include "http/testing.h"

namespace morvane::auth {
namespace {

using http::testing::ServerThread;

// The defaults "keep" and 7 are what an absent key leaves behind in the echoed reply; an absent or
// null note leaves the optional empty, which the /decode route echoes as "-".
struct Target {
  std::string name = "keep";
  int count = 7;
  std::optional<std::string> note;
  std::vector<int64_t> ids;
};

// Declares the only four keys the /decode body may hold; any other key leaves JSONFields::ok()
// false, so Decode replies 400.
void decodeFields(JSONFields& f, Target& t) {
  f.field("name", t.name);
  f.field("count", t.count);
  f.field("note", t.note);
  f.field("ids", t.ids);
}

http::Router routes() {
  http::Router router;
  router.handle("GET /error", [](http::ResponseWriter& w, http::Request&) { Error(w, 400, "x"); });
  router.handle("GET /json", [](http::ResponseWriter& w, http::Request&) {
    // ordered_json keeps "b" before "a" in the output, so the test can compare the body byte for
    // byte.
    JSON(w, 201, nlohmann::ordered_json{{"b", "<tag> & more"}, {"a", 1}});
  });
  router.handle("POST /decode", [](http::ResponseWriter& w, http::Request& r) {
    Target t;
    if (!Decode(w, r, t)) return;
    JSON(w, 200, nlohmann::ordered_json{{"name", t.name}, {"count", t.count},
                                        {"note", t.note.value_or("-")}, {"ids", t.ids}});
  });
  router.handle("POST /body", [](http::ResponseWriter& w, http::Request& r) {
    // The limit of 64 lets a short body exceed it: 65 spaces plus "{}" is 67 bytes, which reads as
    // Invalid.
    auto body = readJSONBody(r, 64);
    // With the enum's default numbering, NotJSON is 0, Invalid is 1 and TrailingContent is 2, so
    // the reply is {"error":1} for an Invalid body.
    JSON(w, 200, nlohmann::json{{"error", body ? -1 : static_cast<int>(body.error())}});
  });
  return router;
}

std::string post(std::string_view target, std::string_view contentType, std::string_view body) {
  // An empty contentType sends no Content-Type header at all, which the 415 case with "" depends
  // on.
  std::string ct = contentType.empty() ? "" : "Content-Type: " + std::string(contentType) + "\r\n";
  return fmt::format("POST {} HTTP/1.1\r\nHost: a\r\n{}Content-Length: {}\r\n\r\n{}", target, ct,
                     body.size(), body);
}

TEST(Reply, ErrorAndJSONReplies) {
  ServerThread s(routes());
  auto e = http::testing::roundTrip(s.network(), s.address(), http::testing::get("/error"));
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ(e->status, 400);
  EXPECT_EQ(e->body, "{\"error\":\"x\"}\n");
  EXPECT_EQ(e->header("Content-Type"), "application/json");
  EXPECT_EQ(e->header("Cache-Control"), "no-store");

  auto j = http::testing::roundTrip(s.network(), s.address(), http::testing::get("/json"));
  ASSERT_TRUE(j) << j.error().message();
  EXPECT_EQ(j->status, 201);
  EXPECT_EQ(j->body, "{\"b\":\"\\u003ctag\\u003e \\u0026 more\",\"a\":1}\n");
}

TEST(Reply, DecodeIsStrict) {
  ServerThread s(routes());
  // A JSON body of exactly n bytes.
  auto sized = [](size_t n) {
    std::string head = "{\"name\":\"", tail = "\"}";
    // The head is 9 bytes and the tail is 2, so sized(8192) pads with 8181 'a's. n must be at
    // least 11.
    return head + std::string(n - head.size() - tail.size(), 'a') + tail;
  };
  const std::string invalid = "{\"error\":\"Invalid request body\"}\n";
  const std::string required = "{\"error\":\"JSON required\"}\n";
  struct Case {
    std::string contentType, body;
    int status;
    std::string reply;
  };
  // The Content-Type check is a case-sensitive prefix test, so "application/json; charset=utf-8"
  // passes and "Application/JSON" gets 415. 4294967296 is 2^32, out of range for int, so it is
  // rejected. The cases sized(8192) and sized(8193) sit on either side of kDecodeLimit.
  const Case cases[] = {
      // Absent keys keep the target's values.
      {"application/json", "{\"count\":3}", 200, "{\"name\":\"keep\",\"count\":3,\"note\":\"-\",\"ids\":[]}\n"},
      {"application/json; charset=utf-8", " {\"name\":\"n\",\"note\":\"x\",\"ids\":[1,2]} \n", 200,
       "{\"name\":\"n\",\"count\":7,\"note\":\"x\",\"ids\":[1,2]}\n"},
      {"text/plain", "{\"count\":3}", 415, required},
      {"", "{\"count\":3}", 415, required},
      {"Application/JSON", "{\"count\":3}", 415, required},
      {"application/json", "{\"count\":3,\"extra\":1}", 400, invalid},
      {"application/json", "{\"count\":1}{\"count\":2}", 400, invalid},
      {"application/json", "{\"count\":1} 2", 400, invalid},
      {"application/json", "{\"count\":\"3\"}", 400, invalid},
      {"application/json", "{\"count\":1.5}", 400, invalid},
      {"application/json", "{\"count\":true}", 400, invalid},
      {"application/json", "{\"count\":4294967296}", 400, invalid},
      {"application/json", "{\"ids\":[1,\"2\"]}", 400, invalid},
      {"application/json", "[1]", 400, invalid},
      {"application/json", "{\"count\":", 400, invalid},
      {"application/json", "", 400, invalid},
      {"application/json", sized(8192), 200, ""},
      {"application/json", sized(8193), 400, invalid},
  };
  for (const Case& c : cases) {
    auto r = http::testing::roundTrip(s.network(), s.address(), post("/decode", c.contentType, c.body));
    ASSERT_TRUE(r) << c.body.substr(0, 40) << ": " << r.error().message();
    EXPECT_EQ(r->status, c.status) << c.contentType << " " << c.body.substr(0, 40);
    // An empty expected reply checks only the status; the 8192-byte case would echo its long name.
    if (!c.reply.empty()) {
      EXPECT_EQ(r->body, c.reply) << c.body.substr(0, 40);
    }
  }
}

// The recorder's larger reader tells trailing content from other faults.
TEST(Reply, ReadJSONBodyNamesTrailingContent) {
  ServerThread s(routes());
  struct Case {
    std::string body;
    int error;
  };
  // The first body has "}]" inside a string, so the reader must end the value by parsing it, not
  // by scanning for a bracket. The trailing tab, CR and LF count as white space.
  const Case cases[] = {
      {"{\"a\":[1,{\"b\":\"}]\"}]}\t\r\n", -1},
      {"\"text\"", -1},
      {"{}{}", static_cast<int>(BodyError::TrailingContent)},
      {"12 x", static_cast<int>(BodyError::TrailingContent)},
      {"{\"a\":}", static_cast<int>(BodyError::Invalid)},
      {"{\"a\":\"unterminated}", static_cast<int>(BodyError::Invalid)},
      {std::string(65, ' ') + "{}", static_cast<int>(BodyError::Invalid)},
  };
  for (const Case& c : cases) {
    auto r = http::testing::roundTrip(s.network(), s.address(), post("/body", "application/json", c.body));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->body, fmt::format("{{\"error\":{}}}\n", c.error)) << c.body;
  }
}

}  // namespace
}  // namespace morvane::auth
