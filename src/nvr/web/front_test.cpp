// The front's helpers: host rules, the JSON body reader and the time range,
// the last two over a real server.
#include "nvr/web/front.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "http/router.h"
#include "http/testing.h"

namespace morvane::nvr {
namespace {

using http::testing::roundTrip;
using http::testing::ServerThread;

TEST(Hosts, NormaliseValidateAndSplit) {
  EXPECT_EQ(normalizeHost("  NVR.Local. "), "nvr.local");
  EXPECT_EQ(normalizeHost("a.."), "a.");

  const std::string label63(63, 'a'), label64(64, 'a');
  for (const std::string& ok : std::vector<std::string>{"localhost", "nvr.example", "a-b.c", "10.0.0.1", "::1", "fe80::1", label63}) {
    EXPECT_TRUE(validHost(ok)) << ok;
  }
  for (const std::string& bad :
       std::vector<std::string>{"", "[::1]", "a:80", "-a", "a-", "a..b", "A.example", "*.example", "a/b", label64}) {
    EXPECT_FALSE(validHost(bad)) << bad;
  }

  struct Case {
    const char* header;
    const char* host;
  } cases[] = {
      {"LOCALHOST:8090", "LOCALHOST"}, {"[::1]:8090", "::1"}, {"[::1]", "[::1]"},
      {"::1", "::1"},                  {"nvr", "nvr"},        {"nvr:", "nvr"},
  };
  for (const Case& c : cases) EXPECT_EQ(requestHost(c.header), c.host) << c.header;
}

struct Body {
  std::string name = "keep";
  int count = 0;
};

void decodeFields(auth::JSONFields& f, Body& b) {
  f.field("name", b.name);
  f.field("count", b.count);
}

std::string post(std::string_view contentType, std::string_view body) {
  return fmt::format("POST /body HTTP/1.1\r\nHost: localhost\r\nContent-Type: {}\r\nContent-Length: {}\r\n\r\n{}",
                     contentType, body.size(), body);
}

TEST(ReadJSON, RefusesWhatIsNotOneBodyOfTheTarget) {
  http::Router router;
  router.handle("POST /body", [](http::ResponseWriter& w, http::Request& r) {
    Body b;
    if (readJSON(w, r, b)) reply(w, 200, nlohmann::ordered_json{{"name", b.name}, {"count", b.count}});
  });
  ServerThread s(router);
  struct Case {
    std::string contentType, body;
    int status;
    std::string reply;
  } cases[] = {
      {"application/json; charset=utf-8", R"({"count":2})", 200, R"({"name":"keep","count":2})"},
      {"text/plain", R"({"count":2})", 415, R"({"error":"JSON required"})"},
      {"Application/json", R"({"count":2})", 415, R"({"error":"JSON required"})"},
      {"application/json", R"({"count":2,"extra":1})", 400, R"({"error":"Invalid request body"})"},
      {"application/json", R"({"count":"2"})", 400, R"({"error":"Invalid request body"})"},
      {"application/json", R"({"count":2}{"count":3})", 400, R"({"error":"Unexpected trailing content"})"},
      {"application/json", R"({"name":")" + std::string(70000, 'x') + R"("})", 400,
       R"({"error":"Invalid request body"})"},
  };
  for (const Case& c : cases) {
    auto res = roundTrip(s.network(), s.address(), post(c.contentType, c.body));
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, c.status) << c.contentType << " " << c.body.substr(0, 40);
    EXPECT_EQ(res->body, c.reply + "\n");
  }
}

TEST(TimeRange, DefaultsAndClamps) {
  constexpr int64_t now = 1'700'000'000'000, day = 86'400'000;
  http::Router router;
  router.handle("GET /range", [](http::ResponseWriter& w, http::Request& r) {
    auto [from, to] = timeRange(r, now);
    reply(w, 200, nlohmann::json{from, to});
  });
  ServerThread s(router);
  struct Case {
    std::string query;
    int64_t from, to;
  } cases[] = {
      {"", now - day, now + 180000},
      {"from=x&to=", now - day, now + 180000},
      {"from=1000&to=5000", 1000, 5000},
      {"from=9000&to=5000", 5000 - day, 5000},  // reversed: the day before "to"
      {"from=0&to=" + std::to_string(30 * day), 23 * day, 30 * day},  // at most 7 days
      {"to=" + std::to_string(now), now - day, now},
  };
  for (const Case& c : cases) {
    auto res = roundTrip(s.network(), s.address(), http::testing::get("/range?" + c.query));
    ASSERT_TRUE(res);
    EXPECT_EQ(nlohmann::json::parse(res->body), (nlohmann::json{c.from, c.to})) << c.query;
  }
}

}  // namespace
}  // namespace morvane::nvr
