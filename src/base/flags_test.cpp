#include "base/flags.h"

#include <gtest/gtest.h>

namespace morvane::base {
namespace {

struct Case {
  std::vector<std::string> args;
  FlagSet::Outcome outcome;
  std::string listen;
  bool auth;
  std::vector<std::string> rest;
};

TEST(FlagSet, ParsesTheUsualSyntax) {
  using O = FlagSet::Outcome;
  // The "-listen=" case shows that an empty value is accepted and that parsing stops at "x".
  const Case cases[] = {
      {{}, O::Parsed, "127.0.0.1:8090", false, {}},
      {{"-listen", "unix:/x.sock"}, O::Parsed, "unix:/x.sock", false, {}},
      {{"-listen=:9"}, O::Parsed, ":9", false, {}},
      {{"--listen", "a"}, O::Parsed, "a", false, {}},
      {{"-auth"}, O::Parsed, "127.0.0.1:8090", true, {}},
      {{"-auth=false"}, O::Parsed, "127.0.0.1:8090", false, {}},
      {{"-auth", "false"}, O::Parsed, "127.0.0.1:8090", true, {"false"}},  // booleans take no separate value
      {{"-auth=maybe"}, O::Bad, "127.0.0.1:8090", false, {}},
      {{"-nope"}, O::Bad, "127.0.0.1:8090", false, {}},
      {{"-listen"}, O::Bad, "127.0.0.1:8090", false, {}},
      {{"---listen=a"}, O::Bad, "127.0.0.1:8090", false, {}},
      {{"-h"}, O::Help, "127.0.0.1:8090", false, {}},
      {{"--", "-auth"}, O::Parsed, "127.0.0.1:8090", false, {"-auth"}},
      {{"-listen=", "x", "-auth"}, O::Parsed, "", false, {"x", "-auth"}},
  };
  for (const Case& c : cases) {
    std::string listen = "127.0.0.1:8090";
    bool auth = false;
    FlagSet flags("nvr");
    flags.addString("listen", &listen, "HTTP listen address");
    flags.addBool("auth", &auth, "require login");
    std::string shown;
    // shown joins the arguments so that a failing expectation names its case.
    for (auto& a : c.args) shown += a + " ";
    EXPECT_EQ(flags.parse(c.args), c.outcome) << shown;
    // For Bad cases only a non-empty error is checked, since targets may already hold values set
    // by earlier arguments.
    if (c.outcome == FlagSet::Outcome::Bad) {
      EXPECT_FALSE(flags.error().empty()) << shown;
      continue;
    }
    EXPECT_EQ(listen, c.listen) << shown;
    EXPECT_EQ(auth, c.auth) << shown;
    EXPECT_EQ(flags.rest(), c.rest) << shown;
  }
}

// Expects "string" after string flags only, a quoted default for the non-empty string, and no
// default note for a false boolean.
TEST(FlagSet, UsageListsFlagsInOrderWithDefaults) {
  std::string data = "data";
  bool synthetic = false;
  FlagSet flags("nvr");
  flags.addString("data", &data, "private runtime directory");
  flags.addBool("synthetic", &synthetic, "enable synthetic camera source");
  EXPECT_EQ(flags.usage(),
            "Usage of nvr:\n"
            "  -data string\n    \tprivate runtime directory (default \"data\")\n"
            "  -synthetic\n    \tenable synthetic camera source\n");
}

}  // namespace
}  // namespace morvane::base
