// Recording schedules: validation and the hour slot of an instant in a zone
// (across daylight-saving changes), the schedule routes over real HTTP with
// their exact refusals and camera assignment, and loading at start.
#include "nvr/pipeline/schedule.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "auth/reply.h"
#include "http/testing.h"
#include "nvr/core/service_testing.h"
#include "nvr/core/store_testing.h"

namespace morvane::nvr {
namespace {

using namespace std::chrono;
using http::testing::Reply;
using nlohmann::json;
using nvr::testing::mustExec;
using nvr::testing::queryInt;
using nvr::testing::queryText;

int64_t utc(year_month_day day, int hour, int minute) {
  // Builds a UTC instant from a date, hour and minute, as Unix milliseconds; e.g. 2024-03-24 at
  // 23:30 UTC.
  return duration_cast<milliseconds>((sys_days(day) + hours(hour) + minutes(minute)).time_since_epoch()).count();
}

RecordingSchedule schedule(const std::string& zone, const std::string& fill = "motion") {
  RecordingSchedule s;
  s.Name = "Week";
  s.Timezone = zone;
  // All 168 slots get the same mode, and the schedule stays unvalidated until a test calls
  // validate.
  s.Hours.assign(kScheduleHours, fill);
  return s;
}

TEST(RecordingScheduleTest, ValidationReportsTheFirstBrokenRule) {
  struct Case {
    const char* name;
    std::function<void(RecordingSchedule&)> change;
    const char* want;  // empty: valid
  };
  // Each case changes one thing in a valid Berlin schedule; an empty want means validate must
  // succeed and load the zone.
  const std::vector<Case> cases = {
      {"valid", [](RecordingSchedule&) {}, ""},
      {"80-byte name", [](RecordingSchedule& s) { s.Name = std::string(80, 'n'); }, ""},
      {"81 bytes after trimming", [](RecordingSchedule& s) { s.Name = " " + std::string(81, 'n') + " "; },
       "use a schedule name of 1–80 characters"},
      {"blank name", [](RecordingSchedule& s) { s.Name = " \t "; }, "use a schedule name of 1–80 characters"},
      {"name is checked before the zone",
       [](RecordingSchedule& s) {
         // Both the name and the zone are broken here, and the name's message wins, which pins
         // down the order of the checks.
         s.Name = "";
         s.Timezone = "";
       },
       "use a schedule name of 1–80 characters"},
      {"empty zone", [](RecordingSchedule& s) { s.Timezone = ""; }, "choose a named timezone"},
      {"Local", [](RecordingSchedule& s) { s.Timezone = "Local"; }, "choose a named timezone"},
      {"unknown zone", [](RecordingSchedule& s) { s.Timezone = "Mars/Olympus_Mons"; }, "unknown timezone"},
      {"a path is not a zone", [](RecordingSchedule& s) { s.Timezone = "../../etc/passwd"; }, "unknown timezone"},
      {"167 hours", [](RecordingSchedule& s) { s.Hours.pop_back(); }, "a schedule needs 168 hourly blocks"},
      {"169 hours", [](RecordingSchedule& s) { s.Hours.push_back("motion"); }, "a schedule needs 168 hourly blocks"},
      {"unknown mode", [](RecordingSchedule& s) { s.Hours[100] = "Motion"; }, "unknown recording mode"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingSchedule s = schedule("Europe/Berlin");
    c.change(s);
    auto st = s.validate();
    // An empty want string marks a case that must validate.
    if (*c.want == '\0') {
      EXPECT_TRUE(st) << st.error().message();
      EXPECT_NE(s.location, nullptr);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.want);
    }
  }
  RecordingSchedule trimmed = schedule("UTC");
  trimmed.Name = "  Weekdays\n";
  ASSERT_TRUE(trimmed.validate());
  // validate writes the trimmed name back into the schedule.
  EXPECT_EQ(trimmed.Name, "Weekdays");
}

// Each row marks only the expected slot, so any other slot answers "disabled".
TEST(RecordingScheduleTest, ModeAtUsesTheLocalHourOfTheWeekInTheSchedulesZone) {
  struct Case {
    const char* zone;
    int64_t at;
    int slot;
    const char* what;
  };
  // Berlin is UTC+1 before 31 March, so 23:30 UTC on Sunday the 24th is 00:30 on Monday, slot 0;
  // in UTC the same instant is 6 * 24 + 23 = 167.
  const Case cases[] = {
      {"Europe/Berlin", utc(2024y / March / 24, 23, 30), 0, "Monday 00:30 CET"},
      {"UTC", utc(2024y / March / 24, 23, 30), 167, "the same instant is Sunday 23:30 in UTC"},
      {"Europe/Berlin", utc(2024y / March / 24, 22, 59), 167, "Sunday 23:59 CET"},
      {"Europe/Berlin", utc(2024y / March / 31, 0, 59), 6 * 24 + 1, "01:59 CET, just before spring forward"},
      {"Europe/Berlin", utc(2024y / March / 31, 1, 0), 6 * 24 + 3, "03:00 CEST: hour 2 never happens"},
      {"America/New_York", utc(2024y / March / 10, 6, 59), 6 * 24 + 1, "01:59 EST"},
      {"America/New_York", utc(2024y / March / 10, 7, 0), 6 * 24 + 3, "03:00 EDT"},
      {"America/New_York", utc(2024y / November / 3, 5, 30), 6 * 24 + 1, "01:30 EDT"},
      {"America/New_York", utc(2024y / November / 3, 6, 30), 6 * 24 + 1, "01:30 EST, the repeated hour"},
      {"America/New_York", utc(2024y / November / 3, 7, 30), 6 * 24 + 2, "02:30 EST"},
      {"America/New_York", utc(2024y / November / 4, 5, 30), 0, "Monday 00:30 EST"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every other slot is disabled, so "motion" can only come from the expected slot.
    RecordingSchedule s = schedule(c.zone, "disabled");
    s.Hours[c.slot] = "motion";
    ASSERT_TRUE(s.validate());
    EXPECT_EQ(s.modeAt(c.at), "motion");
  }
}

TEST(RecordingScheduleTest, JSONFormAndStrictReading) {
  RecordingSchedule s = schedule("UTC");
  s.ID = "abc";
  s.Revision = 3;
  ASSERT_TRUE(s.validate());
  json j = json::parse(nlohmann::ordered_json(s).dump());
  // ordered_json keeps insertion order, so the dump starts with id, name and timezone; only the
  // first 48 characters are compared.
  EXPECT_EQ(nlohmann::ordered_json(s).dump().substr(0, 48), R"({"id":"abc","name":"Week","timezone":"UTC","hour)");
  RecordingSchedule back;
  ASSERT_TRUE(auth::readJSONValue(j, back));
  EXPECT_EQ(back.ID, "abc");
  EXPECT_EQ(back.Hours, s.Hours);
  EXPECT_EQ(back.Revision, 3);
  EXPECT_EQ(back.location, nullptr);  // loaded by validate only

  // Refused in turn: an unknown key, hours that are not an array, a non-integer revision, and an
  // hour that is not a string.
  for (const char* bad : {R"({"name":"x","colour":"red"})", R"({"hours":"motion"})", R"({"revision":1.5})",
                          R"({"hours":[1]})"}) {
    RecordingSchedule r;
    EXPECT_FALSE(auth::readJSONValue(json::parse(bad), r)) << bad;
  }
}

// ---- the routes ----

std::string hoursJSON(const std::string& fill) {
  // A JSON array holding 168 copies of the given mode.
  return json(std::vector<std::string>(kScheduleHours, fill)).dump();
}

class ScheduleRoutes : public ::testing::Test {
 protected:
  // svc_ is declared before server_, so the service exists when the server thread is given its
  // handler.
  ScheduleRoutes() : server_(std::make_unique<http::testing::ServerThread>(svc_->Handler())) {}

  Reply send(const std::string& method, const std::string& target, const std::string& body = "") {
    std::string raw = fmt::format("{} {} HTTP/1.1\r\nHost: localhost\r\n", method, target);
    if (method == "POST" || method == "PUT") {
      // Content headers go only on POST and PUT, so GET and DELETE are sent without a body length.
      raw += fmt::format("Content-Type: application/json\r\nContent-Length: {}\r\n", body.size());
    }
    raw += "\r\n" + body;
    auto r = http::testing::roundTrip(server_->network(), server_->address(), raw);
    EXPECT_TRUE(r) << r.error().message();
    // After a transport failure is recorded, an empty Reply is returned so the calling test can
    // carry on.
    return r ? *r : Reply{};
  }
  json sendJSON(const std::string& method, const std::string& target, const std::string& body, int want) {
    Reply r = send(method, target, body);
    EXPECT_EQ(r.status, want) << method << " " << target << ": " << r.body;
    // Parsing without exceptions yields a discarded value instead of throwing when a body is not
    // JSON.
    return json::parse(r.body, nullptr, false);
  }
  json create(const std::string& name, const std::string& fill = "motion", const std::string& extra = "") {
    return sendJSON("POST", "/api/schedules",
                    fmt::format(R"({{"name":"{}","timezone":"UTC","hours":{}{}}})", name, hoursJSON(fill), extra),
                    201);
  }

  // A camera stored and in the map, without a worker.
  Camera addCamera(const std::string& id, const std::function<void(Camera&)>& change = {}) {
    Camera c;
    c.ID = id;
    c.Name = "Camera " + id;
    c.URL = "rtsp://192.0.2.1/" + id;
    if (change) change(c);
    EXPECT_TRUE(svc_->database().SaveCamera(c));
    ServiceProbe::putCamera(*svc_, c);
    return c;
  }
  // The camera as the map and the database hold it; they must agree.
  Camera camera(const std::string& id) {
    auto inMap = svc_->recordingCamera(id);
    EXPECT_TRUE(inMap);
    Camera stored;
    EXPECT_TRUE(fromJSON(nlohmann::ordered_json::parse(
                             queryText(svc_->database(), "SELECT config FROM cameras WHERE id=?", id)),
                         stored));
    // The map entry and the stored config are compared as JSON, so any field that differs between
    // the two fails the test.
    if (inMap) EXPECT_EQ(nlohmann::ordered_json(*inMap), nlohmann::ordered_json(stored)) << id;
    return stored;
  }
  std::string settingsRow(const std::string& id) {
    // The key is the schedule setting prefix followed by the id; queryText gives "<no row>" when
    // no such row exists.
    return queryText(svc_->database(), "SELECT value FROM settings WHERE id=?", "recording-schedule:" + id);
  }

  // Without the motion helper, so the OpenCV engines are refused.
  testing::ServiceFixture svc_{[](Options& o) { o.MotionBinary = o.Data + "/no-motion-helper"; }};
  std::unique_ptr<http::testing::ServerThread> server_;
};

TEST_F(ScheduleRoutes, RefusalsCarryTheirStatusAndTextAndChangeNothing) {
  json week = create("Week");
  const std::string id = week["id"];
  addCamera("a");
  // gone is removed, knn uses an OpenCV engine that this service refuses, and held is assigned,
  // which makes deleting the schedule fail.
  addCamera("gone", [](Camera& c) { c.Removed = true; });
  addCamera("knn", [](Camera& c) {
    c.Mode = "disabled";
    c.MotionEngine = "knn";
  });
  addCamera("held", [&](Camera& c) { c.ScheduleID = id; });
  // The listing is captured first so the test can prove the refusals left it unchanged.
  const std::string before = send("GET", "/api/schedules").body;

  auto body = [](const std::string& name, const std::string& zone, const std::string& hours,
                 const std::string& extra = "") {
    return fmt::format(R"({{"name":"{}","timezone":"{}","hours":{}{}}})", name, zone, hours, extra);
  };
  const std::string hours = hoursJSON("motion");
  struct Case {
    std::string method, target, body;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"POST", "/api/schedules", body(" ", "UTC", hours), 400, "use a schedule name of 1–80 characters"},
      {"POST", "/api/schedules", body(std::string(81, 'x'), "UTC", hours), 400,
       "use a schedule name of 1–80 characters"},
      {"POST", "/api/schedules", body("n", "Local", hours), 400, "choose a named timezone"},
      {"POST", "/api/schedules", body("n", "Nowhere/City", hours), 400, "unknown timezone"},
      {"POST", "/api/schedules", body("n", "UTC", "[\"motion\"]"), 400, "a schedule needs 168 hourly blocks"},
      {"POST", "/api/schedules", body("n", "UTC", hoursJSON("always")), 400, "unknown recording mode"},
      {"POST", "/api/schedules", "{", 400, "Invalid request body"},
      {"POST", "/api/schedules", body("n", "UTC", hours, R"(,"colour":"red")"), 400, "Invalid request body"},
      {"POST", "/api/schedules", body("n", "UTC", hours) + " {}", 400, "Unexpected trailing content"},
      {"POST", "/api/schedules", body("n", "UTC", hours, R"(,"cameraIds":["a","missing"])"), 400,
       "One of the selected cameras no longer exists"},
      {"POST", "/api/schedules", body("n", "UTC", hours, R"(,"cameraIds":["gone"])"), 400,
       "One of the selected cameras no longer exists"},
      {"POST", "/api/schedules", body("n", "UTC", hours, R"(,"cameraIds":["knn"])"), 400,
       "Camera knn: OpenCV detectors are unavailable; install the motion helper and restart Morvane"},
      {"PUT", "/api/schedules/0123456789abcdef01234567", body("n", "UTC", hours, R"(,"revision":1)"), 404,
       "Schedule not found"},
      {"PUT", "/api/schedules/" + id, body("n", "UTC", hours, R"(,"revision":2)"), 409,
       "Schedule changed elsewhere. Reload before saving."},
      {"PUT", "/api/schedules/" + id, body("n", "UTC", hours), 409,
       "Schedule changed elsewhere. Reload before saving."},
      {"DELETE", "/api/schedules/0123456789abcdef01234567", "", 404, "Schedule not found"},
      {"DELETE", "/api/schedules/" + id, "", 409, "Unassign this schedule from its cameras before deleting it."},
  };
  for (const Case& c : cases) {
    Reply r = send(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.body;
    // Each error body is a single JSON object with an error key, followed by a newline.
    EXPECT_EQ(r.body, (json{{"error", c.error}}.dump() + "\n")) << c.method << " " << c.body;
  }
  EXPECT_EQ(send("GET", "/api/schedules").body, before);
  // GLOB counts only schedule rows; just the one created at the start exists.
  EXPECT_EQ(queryInt(svc_->database(), "SELECT COUNT(*) FROM settings WHERE id GLOB 'recording-schedule:*'"), 1);
  EXPECT_EQ(json::parse(settingsRow(id))["revision"], 1);
  EXPECT_EQ(camera("a").ScheduleID, "");
  EXPECT_EQ(camera("knn").ScheduleID, "");
}

TEST_F(ScheduleRoutes, CreateUpdateListAndDelete) {
  json made = sendJSON("POST", "/api/schedules",
                       R"({"id":"ignored","name":"  nights ","timezone":"Europe/Berlin","hours":)" +
                           hoursJSON("continuous") + R"(,"revision":9})",
                       201);
  const std::string id = made["id"];
  EXPECT_TRUE(id.size() == 24 && id.find_first_not_of("0123456789abcdef") == std::string::npos) << id;
  EXPECT_EQ(made["name"], "nights");
  EXPECT_EQ(made["revision"], 1);
  EXPECT_EQ(json::parse(settingsRow(id)), made);

  // The revision sent must match the stored one; a successful update bumps it to 2 and stores the
  // new row.
  json changed = sendJSON("PUT", "/api/schedules/" + id,
                          R"({"name":"Nights","timezone":"UTC","revision":1,"hours":)" + hoursJSON("motion") + "}",
                          200);
  EXPECT_EQ(changed["id"], id);
  EXPECT_EQ(changed["revision"], 2);
  EXPECT_EQ(changed["timezone"], "UTC");
  EXPECT_EQ(json::parse(settingsRow(id)), changed);

  create("b");
  create("Zoo");
  json list = sendJSON("GET", "/api/schedules", "", 200);
  std::vector<std::string> names;
  for (const json& s : list) names.push_back(s["name"]);
  // Names are sorted by byte, so the uppercase "Nights" and "Zoo" come before the lowercase "b".
  EXPECT_EQ(names, (std::vector<std::string>{"Nights", "Zoo", "b"}));  // byte order

  EXPECT_EQ(sendJSON("DELETE", "/api/schedules/" + id, "", 200), (json{{"ok", true}}));
  EXPECT_EQ(settingsRow(id), "<no row>");
  EXPECT_EQ(sendJSON("GET", "/api/schedules", "", 200).size(), 2u);
  // A second delete finds nothing, so it answers 404.
  EXPECT_EQ(send("DELETE", "/api/schedules/" + id).status, 404);
}

TEST_F(ScheduleRoutes, CameraIdsAssignUnassignOrLeaveCameras) {
  json week = create("Week");
  json other = create("Other");
  const std::string id = week["id"];
  addCamera("off", [](Camera& c) { c.Motion = false; });
  addCamera("held", [&](Camera& c) { c.ScheduleID = id; });
  addCamera("elsewhere", [&](Camera& c) { c.ScheduleID = other["id"]; });
  addCamera("bystander");

  auto put = [&](int revision, const std::string& cameraIds) {
    std::string extra = cameraIds.empty() ? "" : R"(,"cameraIds":)" + cameraIds;
    sendJSON("PUT", "/api/schedules/" + id,
             fmt::format(R"({{"name":"Week","timezone":"UTC","revision":{},"hours":{}{}}})", revision,
                         hoursJSON("motion"), extra),
             200);
  };
  // Listed cameras are assigned even if another schedule held them, held loses this schedule
  // because it is not listed, and bystander is never touched.
  put(1, R"(["off","elsewhere"])");
  EXPECT_EQ(camera("off").ScheduleID, id);
  EXPECT_TRUE(camera("off").Motion);  // assigning switches motion on
  EXPECT_EQ(camera("elsewhere").ScheduleID, id);
  EXPECT_EQ(camera("held").ScheduleID, "");  // not listed any more
  EXPECT_EQ(camera("bystander").ScheduleID, "");

  put(2, "");  // cameraIds absent: assignments stay
  EXPECT_EQ(camera("off").ScheduleID, id);
  EXPECT_EQ(camera("elsewhere").ScheduleID, id);

  // An empty list is not the same as an absent key: it clears the schedule from every camera, but
  // motion stays on.
  put(3, "[]");  // an empty list unassigns every camera of the schedule
  for (const char* c : {"off", "elsewhere", "held", "bystander"}) EXPECT_EQ(camera(c).ScheduleID, "") << c;
  EXPECT_TRUE(camera("off").Motion);
}

TEST_F(ScheduleRoutes, AtMostSixtyFourSchedules) {
  // s00 through s63 fill the limit, so the 65th create is refused.
  for (int i = 0; i < 64; ++i) create(fmt::format("s{:02d}", i));
  Reply r = send("POST", "/api/schedules", R"({"name":"one more","timezone":"UTC","hours":)" + hoursJSON("motion") + "}");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "{\"error\":\"Limit of 64 schedules reached\"}\n");
}

// The camera list shows the mode in force now: the schedule's hour, or
// "continuous" for a schedule that no longer exists.
TEST_F(ScheduleRoutes, EffectiveModeFollowsTheScheduleOrFallsBackToContinuous) {
  // Every slot of this schedule is disabled, so the scheduled camera's own motion mode is
  // overridden at any hour.
  json off = create("Off hours", "disabled");
  addCamera("scheduled", [&](Camera& c) {
    c.ScheduleID = off["id"];
    c.Mode = "motion";
  });
  // This id matches no schedule, so the camera falls back to continuous and shows no schedule
  // name.
  addCamera("dangling", [](Camera& c) { c.ScheduleID = "0123456789abcdef01234567"; });
  addCamera("plain", [](Camera& c) { c.Mode = "motion"; });
  std::map<std::string, std::pair<std::string, std::string>> got;
  for (const CameraView& v : svc_->cameraViews(false)) got[v.ID] = {v.EffectiveMode, v.ScheduleName};
  EXPECT_EQ(got["scheduled"], std::make_pair(std::string("disabled"), std::string("Off hours")));
  EXPECT_EQ(got["dangling"], std::make_pair(std::string("continuous"), std::string()));
  EXPECT_EQ(got["plain"], std::make_pair(std::string("motion"), std::string()));
}

// ---- loading at start ----

TEST(LoadSchedules, StoredSchedulesAreLoadedAndABrokenOneStopsTheStart) {
  morvane::testing::TempDir dir;
  const std::string data = dir.file("data");
  // Each call opens a new service on the same data directory, so it reads whatever rows are stored
  // at that moment.
  auto open = [&]() {
    Options opt;
    opt.Data = data;
    return Service::New(base::Context::background().withCancel(), opt);
  };
  auto row = [&](const std::string& id, const std::string& value) {
    auto store = nvr::testing::mustOpen(data);
    ASSERT_TRUE(store);
    mustExec(*store, "INSERT OR REPLACE INTO settings VALUES(?,?)", "recording-schedule:" + id, value);
    // The store is closed before the service opens the same database.
    ASSERT_TRUE(store->Close());
  };
  auto doc = [](const std::string& zone, const std::string& fill) {
    return fmt::format(R"({{"id":"s1","name":"Week","timezone":"{}","hours":{},"revision":4}})", zone,
                       hoursJSON(fill));
  };

  row("s1", doc("UTC", "disabled"));
  {
    auto s = open();
    ASSERT_TRUE(s) << s.error().message();
    Camera c;
    c.ID = "cam";
    c.ScheduleID = "s1";
    // Time 0 falls in a slot that is disabled, as every slot is, so the mode comes from the
    // schedule and not from the camera.
    EXPECT_EQ((*s)->effectiveCamera(0, c).Mode, "disabled");
    (*s)->Close();
  }
  // Each broken row must stop the start: two fail validation and one cannot be parsed as JSON.
  const std::pair<std::string, std::string> broken[] = {
      {doc("Local", "motion"), "choose a named timezone"},
      {doc("UTC", "sometimes"), "unknown recording mode"},
      {"{not json", "cannot be read"},
  };
  for (const auto& [value, want] : broken) {
    row("s1", value);
    auto s = open();
    ASSERT_FALSE(s) << value;
    // The start error only has to contain the expected text, so wording around it does not break
    // the test.
    EXPECT_NE(s.error().message().find(want), std::string::npos) << s.error().message();
  }
}

}  // namespace
}  // namespace morvane::nvr
