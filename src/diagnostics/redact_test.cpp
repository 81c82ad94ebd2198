#include "diagnostics/redact.h"

#include <gtest/gtest.h>

#include "http/request.h"
#include "http/testing.h"

namespace morvane::diagnostics {
namespace {

using nlohmann::ordered_json;

// The password holds a blank and a "/", so its three forms all differ.
const std::string kCamera = "rtsp://admin:p%20a%2Fss@cam.local:554/stream";

TEST(SecretTexts, EveryFormOfUserPasswordAndUserInformation) {
  auto secrets = secretTexts({kCamera, "rtsp://cam.local/no-credentials", "not a url", ""});
  std::vector<std::string> want = {
      "admin",            "p a/ss",     "p+a%2Fss", "p%20a%2Fss", "admin:p%20a%2Fss",
      "admin%3Ap%2520a%252Fss",  // the user-information text query-escaped
      "admin:p%2520a%252Fss",    // and path-escaped
  };
  std::sort(want.begin(), want.end());
  EXPECT_EQ(secrets, want);

  EXPECT_EQ(secretTexts({"rtsp://:only%20password@cam"}),
            (std::vector<std::string>{"%3Aonly%2520password", ":only%20password", ":only%2520password",
                                      "only password", "only%20password", "only+password"}));
}

TEST(Redact, StringsLoseAddressesAndSecretsWhileEverythingElseStays) {
  auto secrets = secretTexts({kCamera});
  struct Case {
    std::string in, out;
  } cases[] = {
      {"ffmpeg: '" + kCamera + "': 401 Unauthorized", "ffmpeg: '[URL redacted]': 401 Unauthorized"},
      {"Open HTTPS://nas.local/x?a=1 then", "Open [URL redacted] then"},
      {"login p a/ss refused", "login [redacted] refused"},
      {"GET /auth?pw=p+a%2Fss&u=admin", "GET /auth?pw=[redacted]&u=[redacted]"},
      {"path /p%20a%2Fss/x", "path /[redacted]/x"},
      {"user info admin:p%20a%2Fss@", "user info [redacted]@"},
      {"nothing secret", "nothing secret"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(redact(ordered_json(c.in), secrets), ordered_json(c.out)) << c.in;
  }

  ordered_json doc = {
      {"admin", "key stays: admin"},
      {"big", 9007199254740993LL},
      {"max", 18446744073709551615ULL},
      {"min", INT64_MIN},
      {"fraction", 0.1},
      {"flag", true},
      {"nested", {{"list", {"p a/ss", 12, nullptr}}}},
  };
  ordered_json want = doc;
  want["admin"] = "key stays: [redacted]";
  want["nested"]["list"][0] = "[redacted]";
  ordered_json got = redact(doc, secrets);
  EXPECT_EQ(got, want);
  EXPECT_EQ(got.dump(),
            R"({"admin":"key stays: [redacted]","big":9007199254740993,"max":18446744073709551615,)"
            R"("min":-9223372036854775808,"fraction":0.1,"flag":true,"nested":{"list":["[redacted]",12,null]}})");
}

TEST(Redact, OverlappingSecretsLeaveNothingBehind) {
  EXPECT_EQ(redact(ordered_json("x-abcd-x ab"), {"ab", "bcd"}), ordered_json("x-[redacted]-x [redacted]"));
  EXPECT_EQ(redact(ordered_json("red"), {"red"}), ordered_json("[redacted]")) << "a marker is not searched again";
}

TEST(RedactingWriter, RepliesWithTheRedactedDocument) {
  http::testing::ServerThread server([](http::ResponseWriter& w, http::Request&) {
    JSON(w, 201, ordered_json{{"message", "tried " + kCamera + " as admin with p a/ss <now>"}}, {kCamera});
  });
  auto r = http::testing::roundTrip(server.network(), server.address(), http::testing::get("/"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->header("Content-Type"), "application/json");
  EXPECT_EQ(r->header("Cache-Control"), "no-store");
  EXPECT_EQ(r->body, R"({"message":"tried [URL redacted] as [redacted] with [redacted] \u003cnow\u003e"})" "\n");
}

}  // namespace
}  // namespace morvane::diagnostics
