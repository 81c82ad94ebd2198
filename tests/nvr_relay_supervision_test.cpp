// The recorder's relay supervision, run as real processes: a relay that dies
// is restarted, its outage is logged and written to the activity log, and the
// next housekeeping tick resolves the entry.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include "support/nvr_process.h"

namespace morvane {
namespace {

using namespace std::chrono_literals;

using testing::eventually;
using testing::NvrProcess;

// The activity entry of the relay outage, or null.
nlohmann::json relayEntry(const NvrProcess& nvr) {
  auto list = nlohmann::json::parse(nvr.get("/api/logs").body, nullptr, false);
  if (list.is_discarded()) return nullptr;
  for (const auto& item : list["items"]) {
    if (item["message"] == "Stream relay stopped; restarting automatically.") return item;
  }
  return nullptr;
}

TEST(NvrRelay, KilledRelayIsRestartedAndItsOutageResolved) {
  NvrProcess nvr;
  ASSERT_EQ(nvr.waitForStart(), "ready") << nvr.log();
  auto config = nlohmann::json::parse(testing::readFile(nvr.data() + "/go2rtc.json"));
  EXPECT_EQ(config["streams"], nlohmann::json::object()) << "no cameras: an empty streams object";

  pid_t relay = nvr.relayPid();
  ASSERT_GT(relay, 0);
  ASSERT_EQ(::kill(relay, SIGKILL), 0);
  EXPECT_TRUE(eventually(5s, [&] { return nvr.get("/healthz").body == "{\"error\":\"Starting\"}\n"; }));
  EXPECT_TRUE(eventually(15s, [&] { return nvr.get("/healthz").status == 200; })) << nvr.log();
  EXPECT_NE(nvr.relayPid(), relay);
  EXPECT_NE(nvr.log().find("relay exited (signal SIGKILL); restarting"), std::string::npos) << nvr.log();

  auto entry = relayEntry(nvr);
  ASSERT_FALSE(entry.is_null());
  EXPECT_EQ(entry["level"], "error");
  EXPECT_EQ(entry["category"], "Recorder");
  // The five-second tick sees the relay answering and resolves the entry.
  EXPECT_TRUE(eventually(15s, [&] { return relayEntry(nvr)["resolution"] == "Stream relay recovered."; }));

  relay = nvr.relayPid();
  EXPECT_EQ(nvr.stop(), 0) << nvr.log();
  EXPECT_TRUE(eventually(5s, [&] { return ::kill(relay, 0) != 0; })) << "the relay ends with the recorder";
}

}  // namespace
}  // namespace morvane
