// Camera changes against a started service with the real relay: what a save
// does to the camera's worker (nothing, one motion update, or a restart), the
// refusals with their texts, and the waits that end on a stopping worker or
// recorder. A stand-in worker entry makes the hand-off to the worker visible.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/testing.h"
#include "nvr/core/service_testing.h"
#include "nvr/core/store_testing.h"
#include "support/fake_camera.h"

namespace morvane::nvr {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using nvr::testing::queryInt;
using nvr::testing::queryText;

bool eventually(base::Clock::duration limit, const std::function<bool()>& done) {
  for (auto deadline = base::Clock::now() + limit; base::Clock::now() < deadline;) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

// A camera whose stream address refuses connections at once, so its
// recorder fails quickly and retries without holding anything up.
Camera newCamera(const std::string& id) {
  Camera c;
  c.ID = id;
  c.Name = "Camera " + id;
  c.URL = "rtsp://127.0.0.1:9/" + id;
  return c;
}

// Stands in for a camera's worker in the worker map. Acknowledge applies
// each update after a pause, as a worker that waits for its motion
// detection; Hold takes updates and never applies them; Deaf takes none.
// Its done closes when its context ends, as a worker's does; its context is
// not the recorder's, so stopping the recorder leaves it running.
class FakeWorker {
 public:
  enum Behaviour { Acknowledge, Hold, Deaf };

  FakeWorker(Service& s, const std::string& cameraID, Behaviour behaviour)
      : worker_{base::Context::background().withCancel(), base::Context::background().withCancel(),
                std::make_shared<base::Handoff<MotionUpdate>>()} {
    ServiceProbe::putWorker(s, cameraID, worker_);
    thread_ = std::thread([this, behaviour] {
      while (behaviour != Deaf) {
        auto update = worker_.motionUpdates->receive(worker_.ctx);
        if (!update) break;
        lastSensitivity_ = update->camera.Sensitivity;
        ++received_;
        if (behaviour == Hold) continue;
        worker_.ctx.wait(100ms);
        ++applied_;
        update->done.cancel();
      }
      worker_.ctx.waitDone();
      worker_.done.cancel();
    });
  }
  ~FakeWorker() {
    worker_.ctx.cancel();
    thread_.join();
  }
  FakeWorker(const FakeWorker&) = delete;
  FakeWorker& operator=(const FakeWorker&) = delete;

  const Worker& worker() const { return worker_; }
  int received() const { return received_; }
  int applied() const { return applied_; }
  int lastSensitivity() const { return lastSensitivity_; }
  // The worker ends by itself, without taking anything.
  void end() { worker_.ctx.cancel(); }

 private:
  Worker worker_;
  std::atomic<int> received_{0}, applied_{0}, lastSensitivity_{0};
  std::thread thread_;
};

class CameraChanges : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(svc_.ok());
    auto st = svc_->Start();
    ASSERT_TRUE(st) << st.error().message();
  }

  // A stored camera in the map, as a previous save leaves it.
  Camera stored(const std::string& id) {
    Camera c = newCamera(id);
    EXPECT_TRUE(svc_->database().SaveCamera(c));
    ServiceProbe::putCamera(*svc_, c);
    return c;
  }
  std::string storedName(const std::string& id) {
    return json::parse(queryText(svc_->database(), "SELECT config FROM cameras WHERE id=?", id))["name"];
  }
  ino_t relayConfigInode() {
    struct stat st {};
    EXPECT_EQ(::stat(svc_.data("go2rtc.json").c_str(), &st), 0);
    return st.st_ino;
  }
  // A schedule route called over HTTP; the JSON reply.
  json schedules(const std::string& method, const std::string& target, const json& body) {
    if (!server_) server_ = std::make_unique<http::testing::ServerThread>(svc_->Handler());
    std::string text = body.dump();
    auto r = http::testing::roundTrip(
        server_->network(), server_->address(),
        fmt::format("{} {} HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                    "Content-Length: {}\r\n\r\n{}",
                    method, target, text.size(), text));
    EXPECT_TRUE(r);
    return r ? json::parse(r->body, nullptr, false) : json();
  }
  json relayStreams() {
    auto r = http::testing::roundTrip("tcp", svc_->options().RelayHTTP, http::testing::get("/api/streams"));
    EXPECT_TRUE(r && r->status == 200);
    return r ? json::parse(r->body, nullptr, false) : json();
  }

  testing::ServiceFixture svc_{[](Options& o) {
    o.RelayBinary = MORVANE_BIN_DIR "/morvane-relay";
    o.MotionBinary = o.Data + "/no-motion-helper";  // the OpenCV engines are unavailable
  }};
  std::unique_ptr<http::testing::ServerThread> server_;
};

TEST_F(CameraChanges, EachChangeStoresUpdatesOrRestartsAsItsFieldsRequire) {
  enum Outcome { Stored, MotionUpdate, Restart };
  struct Case {
    const char* name;
    std::function<void(Camera&)> change;
    Outcome outcome;
  };
  const std::vector<Case> cases = {
      {"name", [](Camera& c) { c.Name = "Porch"; }, Stored},
      {"probed format", [](Camera& c) { c.VideoCodec = "hevc", c.Width = 1920, c.Height = 1080; }, Stored},
      {"sensitivity", [](Camera& c) { c.Sensitivity = 85; }, MotionUpdate},
      {"one zone cell", [](Camera& c) { c.Zones[47] = false; }, MotionUpdate},
      {"post-roll", [](Camera& c) { c.Post = 30; }, MotionUpdate},
      {"main stream", [](Camera& c) { c.URL += "-hd"; }, Restart},
      {"second stream", [](Camera& c) { c.SubURL = "rtsp://127.0.0.1:9/sub"; }, Restart},
      {"mode", [](Camera& c) { c.Mode = "motion"; }, Restart},
      {"audio", [](Camera& c) { c.Audio = false; }, Restart},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = fmt::format("cam{}", n++);
    Camera cam = stored(id);
    FakeWorker fake(*svc_, id, FakeWorker::Acknowledge);
    const ino_t config = relayConfigInode();
    c.change(cam);

    auto st = svc_->Save(cam);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(svc_->recordingCamera(id)->Name, cam.Name);
    EXPECT_EQ(storedName(id), cam.Name);
    auto entry = ServiceProbe::workerOf(*svc_, id);
    ASSERT_TRUE(entry);
    const bool sameWorker = entry->motionUpdates == fake.worker().motionUpdates;
    switch (c.outcome) {
      case Stored:
        EXPECT_TRUE(sameWorker);
        EXPECT_EQ(fake.received(), 0);
        EXPECT_FALSE(fake.worker().ctx.done());
        EXPECT_EQ(relayConfigInode(), config);
        break;
      case MotionUpdate:
        EXPECT_TRUE(sameWorker);
        EXPECT_EQ(fake.received(), 1);
        EXPECT_EQ(fake.applied(), 1);  // Save returned only once it was applied
        EXPECT_EQ(fake.lastSensitivity(), cam.Sensitivity);
        EXPECT_FALSE(fake.worker().ctx.done());
        EXPECT_EQ(relayConfigInode(), config);
        break;
      case Restart:
        EXPECT_FALSE(sameWorker);
        EXPECT_EQ(fake.received(), 0);
        EXPECT_TRUE(fake.worker().done.done());  // the old worker ended first
        EXPECT_FALSE(entry->done.done());
        EXPECT_NE(relayConfigInode(), config);  // rewritten through a new file
        std::string file = morvane::testing::readFile(svc_.data("go2rtc.json"));
        EXPECT_NE(file.find(json(cam.URL).dump()), std::string::npos);
        json streams = relayStreams();
        EXPECT_TRUE(streams.contains(id) && streams.contains(id + "_compat")) << streams.dump();
        EXPECT_EQ(streams.contains(id + "_sub"), !cam.SubURL.empty()) << streams.dump();
        break;
    }
  }
}

// With real workers: a new camera gets one, a rename keeps it, a stream
// change replaces it only after the old one has ended.
TEST_F(CameraChanges, RealWorkersAreKeptOrReplaced) {
  Camera cam = newCamera("porch");
  ASSERT_TRUE(svc_->Save(cam));
  auto first = ServiceProbe::workerOf(*svc_, "porch");
  ASSERT_TRUE(first);
  EXPECT_EQ(ServiceProbe::statusOf(*svc_, "porch").MotionState, "starting");

  cam.Name = "Porch";
  ASSERT_TRUE(svc_->Save(cam));
  cam.Sensitivity = 90;
  ASSERT_TRUE(svc_->Save(cam));  // applied by the worker and its motion supervisor
  EXPECT_EQ(ServiceProbe::workerOf(*svc_, "porch")->motionUpdates, first->motionUpdates);
  EXPECT_FALSE(first->done.done());

  cam.URL = "rtsp://127.0.0.1:9/porch-hd";
  ASSERT_TRUE(svc_->Save(cam));
  EXPECT_TRUE(first->done.done());
  auto second = ServiceProbe::workerOf(*svc_, "porch");
  ASSERT_TRUE(second);
  EXPECT_NE(second->motionUpdates, first->motionUpdates);
  EXPECT_FALSE(second->done.done());
}

TEST_F(CameraChanges, RefusalsLeaveTheStoredConfigurationAlone) {
  ServiceProbe::putCamera(*svc_, [] {
    Camera c = newCamera("gone");
    c.Removed = true;
    return c;
  }());
  struct Case {
    const char* name;
    Camera camera;
    std::string error;
  };
  auto with = [](const std::string& id, const std::function<void(Camera&)>& change) {
    Camera c = newCamera(id);
    change(c);
    return c;
  };
  const std::vector<Case> cases = {
      {"invalid", with("a", [](Camera& c) { c.Name = " "; }), "camera name must contain 1–80 characters"},
      {"missing schedule", with("b", [](Camera& c) { c.ScheduleID = "0123456789abcdef01234567"; }),
       "schedule not found"},
      {"OpenCV engine without the helper", with("c", [](Camera& c) { c.MotionEngine = "knn"; }),
       "OpenCV detectors are unavailable; install the motion helper and restart Morvane"},
      {"OpenCV fallback without the helper",
       with("d",
            [](Camera& c) {
              c.URL = "rtsp://user:pass@127.0.0.1:9/d";
              c.MotionEngine = "onvif";
              c.MotionFallback = "mog2";
              c.ONVIFDeviceURL = "http://127.0.0.1:9/onvif/device_service";
              c.ONVIFSourceToken = "src";
            }),
       "OpenCV detectors are unavailable; install the motion helper and restart Morvane"},
      {"stored camera removed", newCamera("gone"), "camera was removed"},
      {"incoming camera removed", with("e", [](Camera& c) { c.Removed = true; }), "camera was removed"},
  };
  for (const Case& c : cases) {
    auto st = svc_->Save(c.camera);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), c.error) << c.name;
    EXPECT_EQ(queryInt(svc_->database(), "SELECT COUNT(*) FROM cameras WHERE id=?", c.camera.ID), 0) << c.name;
    EXPECT_FALSE(ServiceProbe::workerOf(*svc_, c.camera.ID)) << c.name;
  }

  // The helper is needed only by a camera that can record.
  Camera idle = with("idle", [](Camera& c) {
    c.MotionEngine = "knn";
    c.Mode = "disabled";
  });
  auto st = svc_->Save(idle);
  EXPECT_TRUE(st) << st.error().message();
  EXPECT_TRUE(ServiceProbe::workerOf(*svc_, "idle"));
}

TEST_F(CameraChanges, AWorkerThatEndsBeforeTakingTheUpdateFailsTheSave) {
  Camera cam = stored("porch");
  FakeWorker fake(*svc_, "porch", FakeWorker::Deaf);
  std::thread ender([&] {
    std::this_thread::sleep_for(100ms);
    fake.end();
  });
  cam.Sensitivity = 10;
  auto st = svc_->Save(cam);
  ender.join();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "camera worker stopped");
}

// Shutdown ends a save that waits for the worker to take the update or to
// apply it.
TEST(CameraChangesStopping, ASaveWaitingForItsWorkerEndsWhenTheRecorderStops) {
  for (FakeWorker::Behaviour behaviour : {FakeWorker::Deaf, FakeWorker::Hold}) {
    testing::ServiceFixture svc;
    ASSERT_TRUE(svc.ok());
    Camera cam = newCamera("porch");
    ASSERT_TRUE(svc->database().SaveCamera(cam));
    ServiceProbe::putCamera(*svc, cam);
    FakeWorker fake(*svc, "porch", behaviour);
    std::thread stopper([&] {
      if (behaviour == FakeWorker::Hold) {
        eventually(10s, [&] { return fake.received() == 1; });
      } else {
        std::this_thread::sleep_for(100ms);  // most likely sending by now; either way it must stop
      }
      ServiceProbe::root(*svc).cancel();
    });
    cam.Sensitivity = 10;
    auto st = svc->Save(cam);
    stopper.join();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "recorder is stopping");
  }
}

// Schedules reach a running worker without any notification: within about a
// second of the hour turning "disabled" it stops recording, and it records
// again once the hour allows, with the same worker throughout.
TEST_F(CameraChanges, ScheduleHoursStopAndRestartRecording) {
  ASSERT_TRUE(svc_->Save(newCamera("yard")));
  auto worker = ServiceProbe::workerOf(*svc_, "yard");
  ASSERT_TRUE(worker);
  json made = schedules("POST", "/api/schedules",
                        {{"name", "Closed"},
                         {"timezone", "UTC"},
                         {"hours", std::vector<std::string>(kScheduleHours, "disabled")},
                         {"cameraIds", {"yard"}}});
  ASSERT_TRUE(made.contains("id")) << made.dump();

  EXPECT_TRUE(eventually(5s, [&] {
    nvr::Status s = ServiceProbe::statusOf(*svc_, "yard");
    return s.State == "disabled" && s.Message == "Recording disabled" && s.RecorderPID == 0;
  })) << ServiceProbe::statusOf(*svc_, "yard").State;

  made["hours"] = std::vector<std::string>(kScheduleHours, "continuous");
  json changed = schedules("PUT", "/api/schedules/" + made["id"].get<std::string>(), made);
  ASSERT_EQ(changed["revision"], 2) << changed.dump();
  EXPECT_TRUE(eventually(5s, [&] { return ServiceProbe::statusOf(*svc_, "yard").State != "disabled"; }));
  EXPECT_EQ(ServiceProbe::workerOf(*svc_, "yard")->motionUpdates, worker->motionUpdates);
  EXPECT_FALSE(worker->done.done());
}

// A live camera recording in motion mode is switched to continuous by its
// schedule: the recorder run and its ffmpeg carry on, and each indexed
// segment is classified by the mode in force while it was recorded.
TEST_F(CameraChanges, AScheduledSwitchToContinuousKeepsTheRecorderRunning) {
  morvane::testing::FakeCamera camera({{"live", morvane::testing::testPattern()}});
  ASSERT_TRUE(camera.ok());
  Camera cam = newCamera("gate");
  cam.URL = camera.url("live");
  cam.Mode = "motion";
  ASSERT_TRUE(svc_->Save(cam));

  struct Row {
    int64_t start, end;
    std::string mode;
  };
  auto segments = [&] {
    std::vector<Row> rows;
    Store::Conn c(svc_->database());
    auto st = c->prepare(
        "SELECT s.start, s.end, m.mode FROM segments s JOIN segment_media m ON m.segment_id=s.id "
        "WHERE s.camera_id='gate' ORDER BY s.start");
    EXPECT_TRUE(st);
    while (st && st->step().value_or(false)) rows.push_back({st->int64(0), st->int64(1), st->text(2)});
    return rows;
  };
  ASSERT_TRUE(eventually(60s, [&] { return segments().size() >= 2; })) << ServiceProbe::statusOf(*svc_, "gate").Message;
  const int recorder = ServiceProbe::statusOf(*svc_, "gate").RecorderPID;
  EXPECT_GT(recorder, 0);

  const int64_t switched = unixMillis();
  json made = schedules("POST", "/api/schedules",
                        {{"name", "Always"},
                         {"timezone", "UTC"},
                         {"hours", std::vector<std::string>(kScheduleHours, "continuous")},
                         {"cameraIds", {"gate"}}});
  ASSERT_TRUE(made.contains("id")) << made.dump();
  // The worker applies the hour within about a second; segments that begin
  // well after that must all be continuous.
  const int64_t settled = switched + 3000;
  ASSERT_TRUE(eventually(60s, [&] {
    int after = 0;
    for (const Row& r : segments()) after += r.start >= settled;
    return after >= 2;
  }));
  EXPECT_EQ(ServiceProbe::statusOf(*svc_, "gate").RecorderPID, recorder);
  for (const Row& r : segments()) {
    if (r.end <= switched) EXPECT_EQ(r.mode, "motion") << r.start << "-" << r.end;
    if (r.end > settled) EXPECT_EQ(r.mode, "continuous") << r.start << "-" << r.end;
  }
}

}  // namespace
}  // namespace morvane::nvr
