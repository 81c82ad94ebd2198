// Service: the recorder's central object, one per process. It owns the store,
// the camera and status maps, the camera workers, the relay supervisor, the
// background tasks and the small limits on heavy media work, and offers every
// subsystem the shared operations (status changes, camera copies, the activity
// log, relay calls). Created by New, started by Start, stopped by Close, all
// from the entry's main routine; every other operation is safe for concurrent
// use.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth/gate.h"
#include "base/context.h"
#include "base/error.h"
#include "base/handoff.h"
#include "base/mutex.h"
#include "base/slots.h"
#include "base/task_group.h"
#include "http/handler.h"
#include "nvr/core/camera.h"
#include "nvr/core/options.h"
#include "nvr/core/store.h"
#include "nvr/pipeline/schedule.h"

namespace morvane::http {
class Client;
class ReverseProxy;
class Request;
class Router;
class ResponseWriter;
}  // namespace morvane::http

namespace morvane::nvr {

class RecordingPolicy;

// Wall-clock time as Unix milliseconds, the unit of every time the recorder
// stores or reports.
int64_t unixMillis();

// A change of motion settings handed to a running camera worker. The worker
// cancels `done` once it has applied the camera.
struct MotionUpdate {
  Camera camera;
  base::Context done;
};

// A running camera worker as the service tracks it.
struct Worker {
  base::Context ctx;   // the worker's own context; cancelling it stops the worker
  base::Context done;  // cancelled when the worker task has returned
  std::shared_ptr<base::Handoff<MotionUpdate>> motionUpdates;
};

// Writes a JSON reply; the activity list is served through the plain writer
// and, by diagnostics, through a redacting one.
using ReplyWriter = std::function<void(http::ResponseWriter&, int, const nlohmann::ordered_json&)>;

class Service {
 public:
  // Lock ranks. A lock may be taken only while every lock already held has a
  // lower rank, so the order is:
  //   changeMu < tieringMu < storageMu < mediaMu < liveMu < retentionUsageMu < mu
  // mu is innermost and held only for short reads and writes of its fields,
  // never across I/O, a database call or a wait. The store's connection lock
  // is innermost of all: it may be taken while holding changeMu, storageMu
  // or mediaMu (never mu), and no service lock is taken while it is held.
  // archiveProbeMu is only ever tried, so it is unranked.
  enum LockRank {
    kChangeRank = 10,
    kTieringRank = 20,
    kStorageRank = 30,
    kMediaRank = 40,
    kLiveRank = 50,
    kRetentionUsageRank = 60,
    kMuRank = 70,
  };

  // Completes the options, lays out the data directory, opens the store and
  // loads the cameras. ctx is the process root context: every worker and
  // background task ends when it is cancelled.
  static Result<std::unique_ptr<Service>> New(const base::Context& ctx, Options opt);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Runs the start-up phases in order and starts the relay, the camera
  // workers and the background tasks. On failure the caller cancels the root
  // context and calls Close.
  morvane::Status Start();
  // Stops the workers, waits for every task and closes the store. The root
  // context must already be cancelled.
  void Close();
  // The whole HTTP front: guard, router and static files.
  http::Handler Handler();

  const Options& options() const { return opt; }
  Store& database() { return *store; }

  // ---- shared state ----

  // Applies change to the camera's runtime status (ignored for a removed
  // camera) and reports a change of State to the activity log.
  void status(const std::string& cameraID, const std::function<void(nvr::Status&)>& change)
      EXCLUDES(mu);
  // A copy of the camera, removed ones included; nothing when unknown.
  std::optional<Camera> recordingCamera(const std::string& cameraID) EXCLUDES(mu);
  // The API form of every camera, in no defined order.
  std::vector<CameraView> cameraViews(bool includeRemoved) EXCLUDES(mu);
  // Registers a file being written under key; an empty path removes the key.
  void active(const std::string& key, const std::string& path) EXCLUDES(mu);
  // Why recording is paused; empty when it may run.
  std::string blockedReason() EXCLUDES(mu);
  // Samples the CPU use of every camera's motion processes into their status.
  void measureCPU() EXCLUDES(mu);
  // Deletes or records the files in cache/ and thumbnails/ left by an earlier run.
  void reconcileArtifacts();
  // Generates synthetic.mp4 unless it exists.
  morvane::Status makeSynthetic();
  // A fresh 24-character identifier.
  static std::string id();

  // ---- activity log ----

  // Writes or updates an entry; an open entry with the same non-empty key
  // gains an occurrence. Callers ignore the error.
  morvane::Status activity(const std::string& key, const std::string& level,
                           const std::string& category, const std::string& cameraID,
                           const std::string& segmentID, const std::string& message);
  // Resolves the open entry with key, if any.
  void resolveActivity(const std::string& key, const std::string& resolution);
  // Unread warnings and errors that are not archived; 0 on error.
  int64_t unreadActivity();
  // Upkeep: resolves entries of removed segments and deletes old entries.
  void maintainActivity();
  // GET /api/logs, written through reply.
  void listActivity(http::ResponseWriter& w, http::Request& r, const ReplyWriter& reply)
      EXCLUDES(mu);
  // PUT /api/logs/{id}/read and POST /api/logs/read.
  void activityRead(http::ResponseWriter& w, http::Request& r);
  // PUT /api/logs/{id}/archive.
  void activityArchive(http::ResponseWriter& w, http::Request& r);

  // ---- stream relay ----

  // Rewrites go2rtc.json from the camera map.
  morvane::Status writeRelayConfig() EXCLUDES(mu);
  // The relay answers GET /api with 200 within a second.
  bool relayReady();
  // Adds or replaces one stream on the running relay.
  morvane::Status registerStream(const std::string& name, const std::string& source);
  // Registers the camera's main, second and compatibility streams.
  morvane::Status registerCamera(const Camera& camera);
  // Removes one stream from the running relay; an unknown stream counts as removed.
  morvane::Status unregisterStream(const std::string& name);
  // Removes the camera's three streams, trying all of them.
  morvane::Status unregister(const std::string& cameraID);

  // ---- HTTP front ----

  // The request's host may be served: a loopback name or an allowed host.
  bool allowedHost(const std::string& host) const;
  // GET /healthz: 200 once the relay answers, 503 "Starting" before.
  void healthz(http::ResponseWriter& w, http::Request& r);
  // "/relay/": the narrow reverse proxy to the relay's viewer paths.
  void relayProxy(http::ResponseWriter& w, http::Request& r);

  // ---- camera changes and camera workers ----

  // Stores a camera configuration and restarts, updates or leaves its worker
  // as the change requires. Save takes changeMu; saveLocked expects it held.
  morvane::Status Save(Camera camera) EXCLUDES(changeMu, mu);
  morvane::Status saveLocked(Camera camera) REQUIRES(changeMu) EXCLUDES(mu);
  // Starts the camera's worker task, replacing its entry in the worker map.
  void startWorker(const Camera& camera) EXCLUDES(mu);
  // The worker task: the recorder, the motion supervisor and the once-a-second
  // re-evaluation of the recording mode. Returns when ctx is cancelled.
  void runCameraWorker(base::Context ctx, std::shared_ptr<base::Handoff<MotionUpdate>> updates,
                       Camera camera);
  // The motion supervisor task of one camera: runs its detection and applies
  // each update received, cancelling the update's done once applied.
  void superviseMotion(base::Context ctx, std::shared_ptr<base::Handoff<MotionUpdate>> updates,
                       Camera camera);
  // The OpenCV helper must exist for a camera that would use it.
  morvane::Status motionHelperRequirement(const Camera& camera) const;

  // ---- recording schedules ----

  // Loads the schedule settings rows; any row that does not decode and
  // validate fails the start.
  morvane::Status loadSchedules() EXCLUDES(mu);
  // The stored camera with this id (or camera itself) for time t.
  Camera effectiveCamera(int64_t t, const Camera& camera) EXCLUDES(mu);
  // The camera as configured for time t (its schedule's mode applied).
  Camera effectiveCameraLocked(int64_t t, const Camera& camera) REQUIRES_SHARED(mu);
  // The name of a schedule; empty when there is none.
  std::string scheduleNameLocked(const std::string& scheduleID) REQUIRES_SHARED(mu);
  // Registers GET, POST, PUT and DELETE /api/schedules.
  void scheduleRoutes(http::Router& router);
  void listSchedules(http::ResponseWriter& w, http::Request& r) EXCLUDES(mu);
  void saveSchedule(http::ResponseWriter& w, http::Request& r) EXCLUDES(changeMu, mu);
  void deleteSchedule(http::ResponseWriter& w, http::Request& r) EXCLUDES(changeMu, mu);

  // ---- recording: recorder, indexing, recovery ----

  // The recorder task of one camera run of the worker. Returns when ctx is
  // cancelled or the camera directory cannot be made.
  void recordLoop(base::Context ctx, std::shared_ptr<RecordingPolicy> policy, Camera camera);
  // Flushes the file, then inserts the segment row under storageMu; a row
  // already holding the same segment counts as success.
  morvane::Status indexRecording(const std::function<morvane::Status(const std::string&)>& flush,
                                 const Segment& segment) EXCLUDES(storageMu);
  // indexRecording until it succeeds, every 5 s; the file is never given up.
  // Returns ctx's error when cancelled first.
  morvane::Status publishRecording(const base::Context& ctx,
                                   const std::function<morvane::Status(const std::string&)>& flush,
                                   const std::function<void()>& retry, const Segment& segment);
  // Indexes the segment files an earlier run left without rows.
  void recoverSegments();

  // ---- stream probing ----

  struct StreamFormat {
    std::string VideoCodec;
    std::string AudioCodec;
    int Width = 0;
    int Height = 0;
  };
  // Reads the camera's stream through the relay and fills in its codecs and
  // picture size.
  Result<Camera> Probe(const base::Context& ctx, Camera camera) EXCLUDES(mu);
  // The format of a running camera's relay stream; stores changed values.
  Result<StreamFormat> liveFormat(const base::Context& ctx, const Camera& camera);
  void updateStreamFormat(const StreamFormat& format, const Camera& camera) EXCLUDES(changeMu, mu);

  // ---- camera and settings API ----

  // Registers the camera, recording and settings routes.
  void cameraRoutes(http::Router& router);
  // GET /api/status, GET /api/motion/engines, PUT /api/retention.
  void statusSummary(http::ResponseWriter& w, http::Request& r) EXCLUDES(mu);
  void motionEngines(http::ResponseWriter& w, http::Request& r);
  void saveRetention(http::ResponseWriter& w, http::Request& r);
  // GET /api/cameras, POST /api/cameras, PUT /api/cameras/{id},
  // POST /api/cameras/{id}/probe, GET /api/cameras/{id}/preview.jpg.
  void listCameras(http::ResponseWriter& w, http::Request& r) EXCLUDES(mu);
  void createCamera(http::ResponseWriter& w, http::Request& r) EXCLUDES(changeMu, mu);
  void changeCamera(http::ResponseWriter& w, http::Request& r) EXCLUDES(changeMu, mu);
  void reprobeCamera(http::ResponseWriter& w, http::Request& r) EXCLUDES(changeMu, mu);
  void cameraPreview(http::ResponseWriter& w, http::Request& r);
  // GET /api/cameras/{id}/recordings, timeline, recording-periods, events.
  void listRecordings(http::ResponseWriter& w, http::Request& r);
  void listTimeline(http::ResponseWriter& w, http::Request& r);
  void listRecordingPeriods(http::ResponseWriter& w, http::Request& r);
  void listEvents(http::ResponseWriter& w, http::Request& r);
  // GET /api/recordings/{id}, PUT .../protection, GET .../original, GET .../thumbnail.
  void getRecording(http::ResponseWriter& w, http::Request& r);
  void protectRecording(http::ResponseWriter& w, http::Request& r) EXCLUDES(mediaMu);
  void downloadOriginal(http::ResponseWriter& w, http::Request& r) EXCLUDES(mediaMu);
  void recordingThumbnail(http::ResponseWriter& w, http::Request& r);

  // Figures of the status summary owned by subsystems built later; each
  // answers its empty form until its subsystem replaces it.
  nlohmann::ordered_json tieringSettings();       // the cold-storage settings record
  int64_t coldBytes();                            // bytes of archives on cold storage
  int64_t hotUsage() EXCLUDES(mu);                // storage use less coldBytes, at least 0
  nlohmann::ordered_json archiveStorageStatus();  // null without an archive location

  // ---- authentication and diagnostics ----

  // The two diagnostics documents, GET /api/diagnostics/status and
  // GET /api/diagnostics/logs, for the gate to serve to a session or a
  // diagnostics token.
  http::Handler diagnosticHandler();
  // Writes value through the redacting writer, with the stream and ONVIF
  // addresses of every camera (removed ones included) as the secrets.
  void diagnosticReply(http::ResponseWriter& w, int status, const nlohmann::ordered_json& value) EXCLUDES(mu);
  // GET /api/diagnostics/status.
  void diagnosticStatus(http::ResponseWriter& w, http::Request& r) EXCLUDES(mu);
  // The camera's stored ONVIF motion notifications in the window the request
  // asks for ("from", "to"), or the object's "error" when it cannot be answered.
  nlohmann::ordered_json diagnosticMotionHistory(http::Request& r, const std::string& cameraID) EXCLUDES(mu);

 private:
  std::unique_ptr<auth::Gate> gate;  // opened by New, wrapped around the router by Handler

 public:
  // ---- the work of later subsystems, called by start-up and the tick ----

  void recoverArchives();   // filled in by archive assembly and commit
  void discoverMotion();    // filled in by the motion detector engines
  void archiveLoop();       // filled in by the archive builder
  void tieringLoop();       // filled in by cold storage tiering

  // ---- live view ----

  // One camera and profile's packager and memory buffer
  // (nvr/viewing/live_session.h).
  struct LiveSession;

  // Registers GET /api/cameras/{id}/live/{profile}/{file}.
  void liveRoutes(http::Router& router);
  // The viewer route: the session's playlist and files from memory.
  void liveHLS(http::ResponseWriter& w, http::Request& r) EXCLUDES(liveMu, mu);
  // The camera records now, so its native live session is kept running.
  bool warmCamera(const Camera& camera) EXCLUDES(mu);
  // Finds the session of the camera and profile or starts one; warm marks
  // it as kept running without viewers.
  Result<std::shared_ptr<LiveSession>> ensureLive(const std::string& profile, bool warm, const Camera& camera)
      EXCLUDES(liveMu, mu);
  // The 5-second tick: exactly the native sessions of warm cameras are warm.
  void maintainLive() EXCLUDES(liveMu, mu);
  // Cancels every live session; called by Close.
  void stopLiveSessions() EXCLUDES(liveMu);
  // Ends the camera's live-view sessions after its streams changed.
  void cancelLiveSessions(const std::string& cameraID) EXCLUDES(liveMu, mu);
  // The live sessions' buffers, as the status and diagnostics report them.
  nlohmann::ordered_json liveBufferStatus() EXCLUDES(liveMu);

  // ---- playback and thumbnails ----

  // Registers the playback playlist and the four segment routes.
  void playbackRoutes(http::Router& router);
  // The routes that serve one segment from its prepared copy in cache/.
  enum class PlaybackRoute { InitMP4, StreamM4S, Play, StreamTS };
  // GET /api/cameras/{id}/playback.m3u8.
  void playbackPlaylist(http::ResponseWriter& w, http::Request& r);
  // GET /api/recordings/{id}/init.mp4, stream.m4s, play and stream.ts.
  void playbackSegment(http::ResponseWriter& w, http::Request& r, PlaybackRoute route) EXCLUDES(mediaMu);
  // Starts a background render; false when none was started.
  bool thumbnail(const Segment& segment);
  // Renders and registers one still.
  morvane::Status renderThumbnail(const Segment& segment);

  // ---- motion loop, motion events and retention reasons ----

  // "continuous", "motion", "outage" or "buffer" for a segment starting at
  // start (Unix ms) of the effective camera.
  std::string recordingRetentionReason(int64_t start, const Camera& camera) EXCLUDES(mu);
  // The local motion loop of one camera (or of a camera-event fallback, when
  // camera.localFallback is set): detector sessions over the relay's grey
  // picture stream, retried with back-off until ctx is cancelled.
  void motionLoop(const base::Context& ctx, Camera camera) EXCLUDES(mu, storageMu);
  // The camera-event session for engine "onvif"; runs until ctx is cancelled.
  void cameraEventLoop(const base::Context& ctx, const Camera& camera);
  // Records a detector outage: the state word, the uncertain moment, the
  // rescue of recent buffer footage and a warning entry with message.
  void motionUnavailable(const std::string& state, const std::string& message, const Camera& camera)
      EXCLUDES(mu, storageMu);
  // Applies change to the camera's status; for a fallback camera its
  // MotionState and MotionLastFrame land in the fallback members instead.
  void motionStatus(const Camera& camera, const std::function<void(nvr::Status&)>& change) EXCLUDES(mu);
  // Retains the camera's recent unretained buffer footage as "outage", from
  // 4 s before its last trustworthy picture and at most 2 minutes back.
  // Does nothing unless the camera's mode is "motion".
  morvane::Status promoteMotionBuffers(const Camera& camera) EXCLUDES(mu, storageMu);
  // Rewrites the camera-event problem entry to say whether the local
  // fallback is monitoring; nothing without a problem.
  void refreshFallbackActivity(bool monitoring, const Camera& camera) EXCLUDES(mu);

  // ---- storage: maintenance, retention, removal ----

  // Registers DELETE /api/cameras/{id} and the recording clean-up routes.
  void storageRoutes(http::Router& router);
  // One maintenance pass: file queue, cache, retention, storage-full decision.
  void maintenance() EXCLUDES(storageMu, mediaMu, mu);
  // Bytes the data directory holds: the index's running total, the files
  // being written and the database and relay files.
  int64_t diskUsage() EXCLUDES(mu);
  // Deletes one recording_files row (a segment or an archive with its
  // segments) in one transaction, queueing its file, then runs the collector.
  morvane::Status removeSegment(const Segment& row) REQUIRES(storageMu, mediaMu);
  // Deletes queued files that nothing holds any more; cold ones only when
  // includeCold and their cold folder is mounted.
  void collectTierFiles(bool includeCold) REQUIRES(storageMu, mediaMu);
  // The storage-by-reason breakdown task: a refresh at once, then every minute.
  void retentionUsageLoop();
  // One breakdown; returns at once when another is running.
  void refreshRetentionUsage() EXCLUDES(retentionUsageMu, mu);
  nlohmann::ordered_json retentionUsage() EXCLUDES(mu);        // null before the first breakdown
  nlohmann::ordered_json retentionUsageStatus() EXCLUDES(mu);  // the breakdown's health
  // Stops the camera and marks it removed, keeping its footage; NotFound
  // for an unknown id.
  morvane::Status RemoveCamera(const std::string& cameraID) EXCLUDES(changeMu, mu);
  // DELETE /api/cameras/{id}.
  void removeCameraHTTP(http::ResponseWriter& w, http::Request& r);
  // GET (preview) and DELETE /api/recordings/cleanup.
  void cleanupRecordings(http::ResponseWriter& w, http::Request& r);

 private:
  friend struct ServiceProbe;  // tests

  Service(base::Context ctx, Options opt, std::unique_ptr<Store> store);
  static std::unique_ptr<http::ReverseProxy> newRelayProxy(const std::string& relayHTTP);

  morvane::Status seedSyntheticCamera() EXCLUDES(mu);
  morvane::Status waitForRelay();
  void startBackgroundTasks();
  void housekeepingLoop();
  void relayLoop();
  void reportTransition(const std::string& cameraID, const nvr::Status& now);

  std::unique_ptr<Store> store;
  Options opt;  // read-only after New
  const base::Context ctx;

  base::SharedMutex mu{kMuRank, "mu"};
  std::map<std::string, Camera> cameras GUARDED_BY(mu);  // removed ones included
  std::map<std::string, nvr::Status> statuses GUARDED_BY(mu);
  std::map<std::string, Worker> workers GUARDED_BY(mu);
  std::map<std::string, RecordingSchedule> schedules GUARDED_BY(mu);
  std::map<std::string, std::string> activeFiles GUARDED_BY(mu);
  std::string blocked GUARDED_BY(mu);       // storage problem pausing recording
  std::string archiveError GUARDED_BY(mu);  // archive problem summary
  bool tieringRunning GUARDED_BY(mu) = false;
  int64_t bytes GUARDED_BY(mu) = 0;  // last measured storage use
  uint64_t free GUARDED_BY(mu) = 0;  // last measured free bytes

  base::Mutex changeMu{kChangeRank, "changeMu"};      // camera and schedule changes
  base::Mutex tieringMu{kTieringRank, "tieringMu"};   // tiering runs and settings
  base::Mutex storageMu{kStorageRank, "storageMu"};   // recording index vs. cleanup
  base::Mutex mediaMu{kMediaRank, "mediaMu"};         // media files vs. their removal
  base::Mutex liveMu{kLiveRank, "liveMu"};            // live sessions
  base::Mutex retentionUsageMu{kRetentionUsageRank, "retentionUsageMu"};
  base::Mutex archiveProbeMu;                         // only tried

  base::Slots background{1};   // thumbnails
  base::Slots conversions{1};  // compatibility conversions
  base::Slots remuxes{1};      // playback re-packaging
  base::Slots exports{1};      // clip exports
  base::Slots probes{2};       // stream probes
  base::Slots liveReads{16};   // live-view file reads

  std::unique_ptr<http::Client> http;  // the relay's HTTP API, 15 s per call
  std::unique_ptr<http::ReverseProxy> relayUpstream;  // the relay's viewer paths
  std::string motionVersion;           // set during New; empty without a helper

  base::TaskGroup wg;  // the relay supervisor and the background tasks

  // ---- live view state ----

  // The running session under key, if any; a cancelled one counts as gone.
  std::shared_ptr<LiveSession> liveSession(const std::string& key) EXCLUDES(liveMu);
  // The session's packager task: repackages the camera's relay stream into
  // the session's buffer until the session ends, then leaves the map.
  void runLiveSession(const std::shared_ptr<LiveSession>& session) EXCLUDES(liveMu, mu);
  void packageLive(LiveSession& session) EXCLUDES(liveMu, mu);
  // No viewer for a while and not warm, or storage blocked.
  bool liveShouldStop(const LiveSession& session) EXCLUDES(liveMu, mu);

  // Keys are camera id + "-" + profile. Entries are removed by their own
  // packager task, so a key may briefly hold a cancelled session.
  std::map<std::string, std::shared_ptr<LiveSession>> liveSessions GUARDED_BY(liveMu);

  // ---- playback state ----

  // Why a segment route could not be served: the status, the JSON error
  // (empty for the plain "404 page not found") and a Retry-After value.
  struct PlaybackRefusal {
    int status = 0;
    std::string error;
    std::string retryAfter;
  };
  // Opens the segment's copy for route, making it first when it is missing
  // (one remux and one conversion at a time, refused at once when busy), and
  // hands the open descriptor to serve; otherwise the refusal to send.
  std::optional<PlaybackRefusal> withPlaybackCache(const base::Context& ctx, const std::string& segmentID,
                                                   bool compatible, PlaybackRoute route,
                                                   const std::function<void(int fd)>& serve) EXCLUDES(mediaMu);

  // ---- motion state ----

  // How a motion session ended: the state word and outage message for
  // motionUnavailable.
  struct MotionSessionEnd {
    std::string state;
    std::string message;
  };
  // One detector session of motionLoop; a trustworthy picture resets retry
  // to its first value.
  MotionSessionEnd motionSession(const base::Context& loop, const Camera& camera, base::Clock::duration& retry)
      EXCLUDES(mu, storageMu);

  // ---- storage state ----

  struct RetentionUsageHealth {
    std::string State = "pending";  // "calculating", "ready" or "error" once a refresh ran
    std::string Error;              // "query_failed", "timeout" or "cancelled"
    int64_t AttemptedAt = 0;
    int64_t DurationMs = 0;
  };
  // Both are read by the status summary while a refresh may run for up to
  // its time-out, so they sit under mu, not under retentionUsageMu, which
  // only keeps refreshes apart.
  std::optional<Store::RetentionUsage> retentionUsageSample GUARDED_BY(mu);
  RetentionUsageHealth retentionUsageHealth GUARDED_BY(mu);
  std::chrono::milliseconds retentionUsageTimeout GUARDED_BY(mu) = std::chrono::seconds(30);

  void previewCleanup(http::ResponseWriter& w, int64_t before, const std::string& cameraID);
  void clearRecordings(http::ResponseWriter& w, const http::Request& r, int64_t before,
                       const std::string& cameraID) EXCLUDES(storageMu, mediaMu, mu);
};

}  // namespace morvane::nvr
