// Runs two real relay programs: a "camera" relay whose exec: sources are
// ffmpeg test patterns, and the relay under test, which reads the cameras
// by RTSP as it would read real ones. Readers are ffprobe, ffmpeg and the
// relay's own RTSP client.
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "base/process.h"
#include "relay/keyframe.h"
#include "relay/net.h"
#include "relay/relay_program.h"
#include "relay/rtsp_client.h"
#include "relay/rtsp_message.h"
#include "support/temp_dir.h"

namespace morvane::relay {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Polls done every 100 ms until limit passes, then checks once more, so a condition that turns
// true right at the deadline still counts.
bool waitUntil(base::Clock::duration limit, const std::function<bool()>& done) {
  auto deadline = base::Clock::now() + limit;
  while (base::Clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return done();
}

struct Probe {
  std::string video, audio;
  int width = 0;
};

// ffprobe of an RTSP or HTTP URL, as the recorder probes its streams.
Result<Probe> ffprobe(const std::string& url) {
  std::vector<std::string> args = {"-v", "error"};
  // TCP interleaving and a socket timeout apply to RTSP URLs only; HTTP URLs get neither option.
  if (url.starts_with("rtsp:")) args.insert(args.end(), {"-rtsp_transport", "tcp", "-timeout", "15000000"});
  args.insert(args.end(), {"-show_entries", "stream=codec_type,codec_name,width", "-of", "json", url});
  auto out = base::command(base::Context::background().withTimeout(30s), "ffprobe", args).output();
  if (!out) return fail(out.error());
  // Parsing without exceptions turns bad output into a discarded value, which has no "streams"
  // member and so fails below.
  json doc = json::parse(*out, nullptr, false);
  if (!doc.contains("streams")) return fail("no streams in ffprobe output");
  Probe p;
  for (auto& s : doc["streams"]) {
    // With several streams of one type, the last one listed wins.
    if (s["codec_type"] == "video") {
      p.video = s["codec_name"];
      p.width = s.value("width", 0);
    }
    if (s["codec_type"] == "audio") p.audio = s["codec_name"];
  }
  return p;
}

// One pid per start, whitespace-separated as the camera shells append them; a missing file yields
// an empty list.
std::vector<pid_t> pids(const fs::path& file) {
  std::vector<pid_t> out;
  std::ifstream in(file);
  for (pid_t p; in >> p;) out.push_back(p);
  return out;
}

class RelayMediaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    // Four cameras: H.264 and H.265, each with and without AAC audio.
    json cameras = {{"h264a", camera("h264a", "libx264", true)},
                    {"h264", camera("h264", "libx264", false)},
                    {"h265a", camera("h265a", "libx265", true)},
                    {"h265", camera("h265", "libx265", false)}};
    cameras_ = start("cameras", cameras);
    ASSERT_TRUE(cameras_);
    // The relay under test reads each camera over RTSP; the compat stream is an ffmpeg: source
    // naming another stream of this same relay and asking for H.264 video and AAC audio.
    json streams = {{"cam_h264a", cameras_->url("h264a")},
                    {"cam_h264", cameras_->url("h264")},
                    {"cam_h265a", cameras_->url("h265a")},
                    {"cam_h265", cameras_->url("h265")},
                    {"cam_h265a_compat", "ffmpeg:cam_h265a#video=h264#audio=aac"}};
    relay_ = start("relay", streams);
    ASSERT_TRUE(relay_);
  }

  // Both relays must end cleanly: exit status 0 after SIGINT, and no
  // sanitizer report on their standard error.
  void TearDown() override {
    // The relay under test is stopped before the camera relay.
    for (auto* r : {&relay_, &cameras_}) {
      if (!*r) continue;
      auto st = (*r)->stop();
      EXPECT_TRUE(st && st->success()) << (st ? st->text() : st.error().message());
      EXPECT_EQ((*r)->log().find("Sanitizer"), std::string::npos) << (*r)->log();
      EXPECT_EQ((*r)->log().find("runtime error"), std::string::npos) << (*r)->log();
      // Resetting here keeps the RelayProgram destructor from stopping the process a second time.
      r->reset();
    }
  }

  std::optional<RelayProgram> start(const std::string& name, const json& streams) {
    // The binary path comes from the MORVANE_BIN_DIR macro by string concatenation; no extra
    // arguments are passed.
    auto r = RelayProgram::start({MORVANE_BIN_DIR "/morvane-relay", dir_, name, streams, {}});
    EXPECT_TRUE(r) << r.error().message();
    if (!r) return std::nullopt;
    return std::move(*r);
  }

  // A small live test pattern, published through a shell that notes the pid
  // of each start.
  std::string camera(const std::string& name, const std::string& codec, bool audio) {
    // $$ is the shell's pid, and exec replaces the shell with ffmpeg under that same pid, so each
    // recorded pid is the running ffmpeg that a test can kill.
    std::string cmd = "echo $$ >> " + (dir_ / (name + ".pids")).string() +
                      "; exec ffmpeg -hide_banner -loglevel error -re -f lavfi -i testsrc2=size=320x240:rate=25";
    if (audio) cmd += " -f lavfi -i sine=frequency=440:sample_rate=16000";
    // A GOP of 25 at 25 frames per second puts a keyframe every second.
    cmd += " -c:v " + codec + " -preset ultrafast -g 25";
    cmd += codec == "libx265" ? " -x265-params log-level=error" : " -tune zerolatency";
    if (audio) cmd += " -c:a aac";
    // MPEG-TS is written to standard output.
    cmd += " -flush_packets 1 -f mpegts -";
    return "exec:sh -c \"" + cmd + "\"";
  }
  std::vector<pid_t> starts(const std::string& camera) { return pids(dir_ / (camera + ".pids")); }

  testing::TempDir tmp_;
  fs::path dir_;
  std::optional<RelayProgram> cameras_;
  std::optional<RelayProgram> relay_;
};

TEST_F(RelayMediaTest, ReadersSeeTheCamerasCodecs) {
  struct Case {
    std::string stream, video, audio;
  };
  const std::vector<Case> cases = {
      {"cam_h264a", "h264", "aac"}, {"cam_h264", "h264", ""}, {"cam_h265a", "hevc", "aac"}, {"cam_h265", "hevc", ""}};
  // Each slot starts as a failure, so a probe that never stores its result is reported as not run.
  std::vector<Result<Probe>> got(cases.size(), fail("not run"));
  std::vector<std::thread> probes;
  // All four probes run in parallel, each thread writing only its own slot.
  for (size_t i = 0; i < cases.size(); i++) probes.emplace_back([&, i] { got[i] = ffprobe(relay_->url(cases[i].stream)); });
  for (auto& t : probes) t.join();
  for (size_t i = 0; i < cases.size(); i++) {
    ASSERT_TRUE(got[i]) << cases[i].stream << ": " << got[i].error().message();
    EXPECT_EQ(got[i]->video, cases[i].video) << cases[i].stream;
    EXPECT_EQ(got[i]->audio, cases[i].audio) << cases[i].stream;
    // 320 is the width of the testsrc2 pattern the cameras generate.
    EXPECT_EQ(got[i]->width, 320) << cases[i].stream;
  }
}

TEST_F(RelayMediaTest, TheCompatTranscodeIsH264AndAAC) {
  auto p = ffprobe(relay_->url("cam_h265a_compat"));
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->video, "h264");
  EXPECT_EQ(p->audio, "aac");
}

// True when the first video packet belongs to an access unit that holds a
// keyframe, looking at the packets that share its timestamp.
bool startsAtKeyframe(const std::vector<std::vector<uint8_t>>& video) {
  if (video.empty()) return false;
  // The first packet's timestamp marks its access unit; the loop stops at the first packet with a
  // different timestamp or one that fails to parse.
  uint32_t first = parseRtp(video[0])->timestamp;
  for (const auto& p : video) {
    auto rtp = parseRtp(p);
    if (!rtp || rtp->timestamp != first) break;
    // H.264 is checked because the test reads only the cam_h264a stream.
    if (payloadHasKeyframe(VideoCodec::H264, rtp->payload)) return true;
  }
  return false;
}

TEST_F(RelayMediaTest, ConcurrentReadersShareOneCameraConnection) {
  constexpr int kReaders = 3;
  std::vector<std::vector<std::vector<uint8_t>>> video(kReaders);
  std::vector<std::string> errors(kReaders);
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; i++) {
    readers.emplace_back([&, i] {
      auto c = RtspClient::connect(relay_->url("cam_h264a"));
      if (!c || !c->play()) {
        errors[i] = "could not play";
        return;
      }
      auto until = base::Clock::now() + 3s;
      while (base::Clock::now() < until) {
        auto f = c->next();
        if (!f) {
          errors[i] = f.error().message();
          return;
        }
        // Channel 0 is the RTP channel of the first track, from play()'s interleaved=0-1 for track
        // 0.
        if (f->channel == 0) video[i].emplace_back(f->data.begin(), f->data.end());
      }
    });
  }
  // While they read, the camera relay has exactly one reader: ours.
  EXPECT_TRUE(waitUntil(15s, [&] { return relay_->stream("cam_h264a").value("playing", 0) == kReaders; }));
  // The relay's three readers reach the camera relay as a single reader.
  EXPECT_EQ(cameras_->stream("h264a").value("readers", -1), 1);
  for (auto& t : readers) t.join();

  // Starts from reader 0's packets and narrows to the packets every reader received.
  std::set<std::vector<uint8_t>> common(video[0].begin(), video[0].end());
  for (int i = 0; i < kReaders; i++) {
    ASSERT_EQ(errors[i], "") << "reader " << i;
    // Three seconds at 25 frames per second is at least 75 frames, so more than 50 packets leaves
    // room for a slow start.
    EXPECT_GT(video[i].size(), 50u) << "reader " << i;
    EXPECT_TRUE(startsAtKeyframe(video[i])) << "reader " << i;
    std::set<std::vector<uint8_t>> mine(video[i].begin(), video[i].end());
    std::set<std::vector<uint8_t>> both;
    std::set_intersection(common.begin(), common.end(), mine.begin(), mine.end(), std::inserter(both, both.end()));
    common.swap(both);
  }
  // The same packets, byte for byte, reached every reader.
  EXPECT_GT(common.size(), 50u);
  // One line in the pids file means the camera's shell started once for all three readers.
  EXPECT_EQ(starts("h264a").size(), 1u);
}

TEST_F(RelayMediaTest, StreamsAreAddedReplacedAndRemovedThroughTheAPI) {
  auto put = [&](const std::string& name, const std::string& src) {
    // name and src go into the query unescaped, so callers pass them percent-encoded.
    return relay_->request("PUT", "/api/streams?name=" + name + "&src=" + src).status;
  };
  std::string camera = cameras_->url("h264");
  EXPECT_EQ(put("added", camera), 200);
  // Identical source text makes setStream return early, and the request still answers 200.
  EXPECT_EQ(put("added", camera), 200);  // the same again changes nothing
  EXPECT_EQ(put("added_compat", "ffmpeg%3Aadded%23video%3Dh264%23audio%3Daac"), 200);
  EXPECT_EQ(put("secret", "rtsp%3A%2F%2Fadmin%3Ahunter2%40127.0.0.1%3A1%2Fx"), 200);
  // Each is rejected with 400: an exec: source, a name containing a space, an ffmpeg: source
  // naming a stream that does not exist, an http: source, and an empty name.
  for (auto [name, src] : std::vector<std::pair<std::string, std::string>>{
           {"runs", "exec%3Atouch%20%2Ftmp%2Fpwned"},
           {"bad%20name", camera},
           {"x", "ffmpeg%3Amissing%23video%3Dh264%23audio%3Daac"},
           {"x", "http%3A%2F%2Fexample.com%2F"},
           {"", camera}}) {
    EXPECT_EQ(put(name, src), 400) << name << " " << src;
  }
  auto list = relay_->get("/api/streams");
  EXPECT_EQ(list.status, 200);
  // The password embedded in the "secret" stream's URL must not appear in the listing.
  EXPECT_EQ(list.body.find("hunter2"), std::string::npos);
  EXPECT_EQ(relay_->stream("added").value("kind", ""), "rtsp");
  EXPECT_EQ(relay_->stream("added_compat").value("kind", ""), "ffmpeg");
  // A rejected stream is absent from the list, so stream() returns null.
  EXPECT_TRUE(relay_->stream("runs").is_null());

  auto p = ffprobe(relay_->url("added"));
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->video, "h264");

  // The DELETE names the stream through its src parameter; the second call answers 404 because the
  // stream is gone.
  EXPECT_EQ(relay_->request("DELETE", "/api/streams?src=added").status, 200);
  EXPECT_EQ(relay_->request("DELETE", "/api/streams?src=added").status, 404);
  EXPECT_FALSE(ffprobe(relay_->url("added")));
  // Each of these paths must answer 404.
  for (const char* path : {"/api/ws?src=cam_h264", "/api/stream.m3u8?src=cam_h264", "/video-rtc.js",
                           "/api/hls/playlist.m3u8?id=abcdefgh"}) {
    EXPECT_EQ(relay_->get(path).status, 404) << path;
  }
}

TEST_F(RelayMediaTest, AReaderThatStopsReadingIsDroppedWhileAnotherKeepsReceiving) {
  RtspClient::Options small;
  // A 4096-byte receive buffer fills quickly once this client stops reading, so the relay's
  // backlog for it builds up fast.
  small.receiveBuffer = 4096;
  auto stalled = RtspClient::connect(relay_->url("cam_h264a"), small);
  ASSERT_TRUE(stalled);
  ASSERT_TRUE(stalled->play());
  std::atomic<int> received{0};
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    auto c = RtspClient::connect(relay_->url("cam_h264a"));
    if (!c || !c->play()) return;
    while (!stop && c->next()) received++;
  });
  // Both readers must be counted as playing before the stall can be observed.
  ASSERT_TRUE(waitUntil(15s, [&] { return relay_->stream("cam_h264a").value("playing", 0) == 2; }));
  // The stalled reader never reads again; the relay lets it go.
  ASSERT_TRUE(waitUntil(60s, [&] { return relay_->stream("cam_h264a").value("playing", 0) == 1; }));
  // More than 25 further packets within 5 s shows that the remaining reader is still being fed.
  int before = received;
  EXPECT_TRUE(waitUntil(5s, [&] { return received > before + 25; }));
  // What the stalled reader finds is its connection's end.
  Result<RtspClient::Frame> f = fail("not read");
  // Drains whatever the kernel buffered until the read fails.
  do {
    f = stalled->next();
  } while (f);
  EXPECT_TRUE(f.error().is(ErrorKind::Closed)) << f.error().message();
  stop = true;
  reader.join();
}

TEST_F(RelayMediaTest, KillingTheSourceDisconnectsReadersAndItComesBackWhenTheyReconnect) {
  auto c = RtspClient::connect(relay_->url("cam_h264"));
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->play());
  // One frame proves the camera is running before its process is killed.
  ASSERT_TRUE(c->next());
  ASSERT_EQ(starts("h264").size(), 1u);
  // The recorded pid is ffmpeg's own (the shell exec'd it), so SIGKILL ends the camera output at
  // once.
  ASSERT_EQ(::kill(starts("h264")[0], SIGKILL), 0);
  Result<RtspClient::Frame> f = fail("not read");
  do {
    f = c->next();
  } while (f);
  EXPECT_TRUE(f.error().is(ErrorKind::Closed)) << f.error().message();

  // A reconnecting reader brings the camera back.
  EXPECT_TRUE(waitUntil(60s, [&] { return ffprobe(relay_->url("cam_h264")).has_value(); }));
  EXPECT_EQ(starts("h264").size(), 2u);
}

TEST_F(RelayMediaTest, TheSourceStopsAboutTenSecondsAfterTheLastReader) {
  ASSERT_TRUE(ffprobe(relay_->url("cam_h265")));
  // The moment ffprobe returns is when the last reader left.
  auto left = base::Clock::now();
  EXPECT_EQ(relay_->stream("cam_h265").value("state", ""), "running");
  ASSERT_TRUE(waitUntil(30s, [&] { return relay_->stream("cam_h265").value("state", "") == "idle"; }));
  // At least 9 s leaves tolerance around the ten-second delay.
  EXPECT_GE(base::Clock::now() - left, 9s);
  // The camera relay, whose only reader was ours, then stops the camera.
  pid_t camera = starts("h265").at(0);
  // Signal 0 only tests for existence; kill fails once the camera process has exited.
  EXPECT_TRUE(waitUntil(30s, [&] { return ::kill(camera, 0) != 0; }));
}

TEST_F(RelayMediaTest, StreamMP4PlaysWithFFprobe) {
  // Reads the stream as an MP4 remux over the HTTP API rather than over RTSP.
  auto p = ffprobe("http://" + relay_->apiAddress() + "/api/stream.mp4?src=cam_h264a");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->video, "h264");
  EXPECT_EQ(p->audio, "aac");
  // The remux ends with its client: nobody reads the stream afterwards.
  EXPECT_TRUE(waitUntil(15s, [&] { return relay_->stream("cam_h264a").value("readers", -1) == 0; }));
  EXPECT_EQ(relay_->get("/api/stream.mp4?src=nothing").status, 404);
}

// Sends raw bytes on a new RTSP connection and returns the response's status,
// or 0 when the relay closed the connection without one.
int rawStatus(const std::string& address, const std::string& bytes) {
  // Returns -1 when the connection cannot be made.
  auto fd = connectTCP(address, 5s);
  if (!fd) return -1;
  ::send(fd->get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
  ::shutdown(fd->get(), SHUT_WR);  // nothing more comes: a partial request ends here
  std::string in;
  char buf[4096];
  for (;;) {
    RtspMessage m;
    size_t used = 0;
    // A response already buffered is returned before waiting for more data.
    if (parseResponse(in, m, used) == ParseResult::Done) return m.status;
    // waitFd returning 0 means 15 s passed with nothing to read; that is reported as -1.
    if (waitFd(fd->get(), POLLIN, 15s) == 0) return -1;
    ssize_t n = ::recv(fd->get(), buf, sizeof buf, 0);
    // Closed before a complete response arrived.
    if (n <= 0) return 0;
    in.append(buf, static_cast<size_t>(n));
  }
}

TEST_F(RelayMediaTest, MalformedRTSPCannotHurtTheRelay) {
  std::string rtsp = relay_->url("").substr(7);
  rtsp.pop_back();
  // A minimal one-track SDP, just enough for ANNOUNCE to carry a body.
  std::string sdp = "v=0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:streamid=0\r\n";
  std::string manyHeaders = "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n";
  // 100 extra headers on top of CSeq.
  for (int i = 0; i < 100; i++) manyHeaders += "X-" + std::to_string(i) + ": 1\r\n";
  struct Case {
    std::string what, bytes;
    int status;
  };
  // In "frame swallowing a request", the declared length of 9 takes "OPTIONS *" as frame payload,
  // leaving " RTSP/1.0..." as the next request, which fails with 400; "frame longer than what
  // follows" declares 65535 bytes but sends 3.
  const std::vector<Case> cases = {
      {"missing CSeq", "OPTIONS * RTSP/1.0\r\n\r\n", 400},
      {"bad CSeq", "OPTIONS * RTSP/1.0\r\nCSeq: one\r\n\r\n", 400},
      {"binary garbage", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11), 400},
      {"oversized header", "DESCRIBE rtsp://x/cam_h264 RTSP/1.0\r\nCSeq: 1\r\nX: " + std::string(20000, 'a'), 400},
      {"too many headers", manyHeaders + "\r\n", 400},
      {"huge body", "ANNOUNCE rtsp://x/a/b RTSP/1.0\r\nCSeq: 1\r\nContent-Length: 100000000\r\n\r\n", 400},
      {"HTTP", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"truncated request", "DESCRIBE rtsp://x/cam_h264 RTSP/1.0\r\nCSe", 0},
      {"frame longer than what follows", std::string("$\x00\xff\xff", 4) + "abc", 0},
      {"frame swallowing a request", std::string("$\x00\x00\x09", 4) + "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n", 400},
      {"unknown stream", "DESCRIBE rtsp://x/nothing RTSP/1.0\r\nCSeq: 1\r\n\r\n", 404},
      {"UDP transport",
       "SETUP rtsp://x/cam_h264/trackID=0 RTSP/1.0\r\nCSeq: 1\r\nTransport: RTP/AVP;unicast;client_port=5000-5001\r\n\r\n",
       461},
      {"publisher without the key",
       "ANNOUNCE rtsp://x/cam_h264 RTSP/1.0\r\nCSeq: 1\r\nContent-Type: application/sdp\r\nContent-Length: " +
           std::to_string(sdp.size()) + "\r\n\r\n" + sdp,
       403},
      {"publisher guessing a key",
       "ANNOUNCE rtsp://x/0000-1/cam_h264 RTSP/1.0\r\nCSeq: 1\r\nContent-Type: application/sdp\r\nContent-Length: " +
           std::to_string(sdp.size()) + "\r\n\r\n" + sdp,
       403},
      {"record without announce", "RECORD rtsp://x/cam_h264 RTSP/1.0\r\nCSeq: 1\r\n\r\n", 455},
      {"unknown method", "REDIRECT rtsp://x/cam_h264 RTSP/1.0\r\nCSeq: 1\r\n\r\n", 501},
  };
  // Each case gets its own fresh connection, one after another.
  for (const auto& c : cases) EXPECT_EQ(rawStatus(rtsp, c.bytes), c.status) << c.what;

  // Truncated and abandoned connections all at once, then a normal reader.
  std::vector<Fd> abandoned;
  // Half of each case's bytes is sent, and every connection stays open until all have been opened.
  for (const auto& c : cases) {
    auto fd = connectTCP(rtsp, 5s);
    ASSERT_TRUE(fd);
    ::send(fd->get(), c.bytes.data(), c.bytes.size() / 2, MSG_NOSIGNAL);
    abandoned.push_back(std::move(*fd));
  }
  // Closes every abandoned connection at the same moment.
  abandoned.clear();
  EXPECT_TRUE(relay_->running());
  // A normal reader must still be served after all of that.
  auto p = ffprobe(relay_->url("cam_h264"));
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->video, "h264");
  EXPECT_TRUE(relay_->running());
}

}  // namespace
}  // namespace morvane::relay
