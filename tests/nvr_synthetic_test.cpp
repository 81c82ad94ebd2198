// The recorder with its synthetic camera, run as a real process with our
// relay and ffmpeg: every start-up phase, the relay configuration it writes,
// a live stream through its relay proxy, and a second recorder refused.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/nvr_process.h"

namespace morvane {
namespace {

using namespace std::chrono_literals;

using testing::NvrProcess;

TEST(NvrSynthetic, StartsThroughEveryPhaseAndServesTheDemoStream) {
  NvrProcess nvr({"-synthetic"});
  ASSERT_EQ(nvr.waitForStart(), "ready") << nvr.log();
  auto snap = startup::Read(nvr.data() + "/recorder-startup.json");
  ASSERT_TRUE(snap);
  std::vector<std::string> phases;
  for (const auto& stage : snap->Stages) phases.push_back(stage.Phase);
  EXPECT_EQ(phases, (std::vector<std::string>{
                        "dependencies", "listener", "directories", "database-open", "database-schema",
                        "database-migrations", "authentication", "schedules", "motion-helper", "cameras",
                        "live-cleanup", "synthetic-source", "relay-config", "archive-recovery",
                        "fragment-recovery", "artifact-reconciliation", "relay-start", "initial-maintenance",
                        "storage-accounting", "retention-cleanup", "camera-workers", "http-serving"}));

  auto health = nvr.get("/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "{\"ok\":true}\n");

  auto config = nlohmann::json::parse(testing::readFile(nvr.data() + "/go2rtc.json"));
  EXPECT_EQ(config["api"]["listen"], nvr.relayHTTP());
  EXPECT_EQ(config["streams"]["demo_compat"], "ffmpeg:demo#video=h264#audio=aac");
  EXPECT_EQ(config["streams"]["synthetic"], "exec:ffmpeg -hide_banner -loglevel error -re -stream_loop -1 -i \"" +
                                                nvr.data() + "/synthetic.mp4\" -c copy -f mpegts -");
  EXPECT_EQ(config["streams"]["demo"].get<std::string>().substr(0, 7), "rtsp://");

  // The demo camera's stream, read by the relay from its own synthetic
  // stream, remuxed to MP4 and passed through the recorder's proxy.
  http::Client client;
  http::ClientRequest req;
  req.url = nvr.url("/relay/api/stream.mp4?src=demo");
  auto stream = client.open(base::Context::background().withTimeout(30s), req);
  ASSERT_TRUE(stream) << stream.error().message();
  EXPECT_EQ((*stream)->status(), 200);
  std::string head;
  char buf[4096];
  while (head.size() < 64) {
    auto n = (*stream)->read(buf, sizeof buf);
    ASSERT_TRUE(n) << n.error().message();
    ASSERT_GT(*n, 0u);
    head.append(buf, *n);
  }
  EXPECT_EQ(head.substr(4, 4), "ftyp");
  stream->reset();

  // A second recorder finds the relay address taken and stops at once.
  NvrProcess second({}, nvr.relayHTTP());
  EXPECT_EQ(second.exitCode(), 1);
  EXPECT_NE(second.log().find("port 1984 is already occupied by a relay; stop it before starting NVR"),
            std::string::npos)
      << second.log();

  EXPECT_EQ(nvr.stop(), 0) << nvr.log();
}

}  // namespace
}  // namespace morvane
