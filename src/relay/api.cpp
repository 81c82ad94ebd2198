/*
 * Registers the relay's HTTP handlers and implements them over one shared Relay. Status and
 * listing read relay.list(). PUT checks the name and source before relay.setStream, and DELETE
 * calls relay.removeStream. The MP4 handler starts ffmpeg with mp4Args and copies its standard
 * output to the client in 64 KiB reads. Every closure holds the relay by reference, so it must
 * outlive the router, while rtspListen is copied into the status closure.
 */
#include "relay/api.h"

#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "auth/reply.h"
#include "base/process.h"
#include "http/request.h"
#include "http/response.h"
#include "relay/log.h"
#include "relay/source_runner.h"

namespace morvane::relay {

using nlohmann::ordered_json;

// Reads the stream back from the relay's own RTSP endpoint over TCP. A "?" after each map makes
// video and audio optional, and the streams are copied without re-encoding. Fragmented MP4 with an
// empty moov can be written to a pipe, which cannot be seeked back into.
std::vector<std::string> mp4Args(const RelayOptions& options, const std::string& name) {
  return {"-hide_banner", "-loglevel", "error", "-nostdin",
          "-rtsp_transport", "tcp", "-timeout", "10000000", "-i", relayURL(options, name),
          "-map", "0:v?", "-map", "0:a?", "-c", "copy",
          "-f", "mp4", "-movflags", "frag_keyframe+empty_moov+default_base_moof", "pipe:1"};
}

namespace {

// "streams" is only the number of entries relay.list() returns; the listen text is shown as
// configured.
void status(http::ResponseWriter& w, Relay& relay, const std::string& rtspListen) {
  ordered_json body = {{"service", "morvane-relay"},
                       {"rtsp", {{"listen", rtspListen}}},
                       {"streams", relay.list().size()}};
  auth::JSON(w, 200, body);
}

// One member per stream, keyed by its name; ordered_json keeps the order in which relay.list()
// yields them.
void listStreams(http::ResponseWriter& w, Relay& relay) {
  ordered_json body = ordered_json::object();
  for (auto& [name, info] : relay.list()) {
    body[name] = {{"kind", kindName(info.kind)},
                  {"state", stateName(info.state)},
                  {"readers", info.readers},
                  {"playing", info.playing}};
  }
  auth::JSON(w, 200, body);
}

void putStream(http::ResponseWriter& w, http::Request& r, Relay& relay) {
  std::string name = r.query("name");
  if (!validStreamName(name)) return auth::Error(w, 400, "invalid stream name");
  auto source = parseSource(r.query("src"), Origin::API);
  if (!source) return auth::Error(w, 400, source.error().message());
  // A transcoding source reads another relay stream, so its input must already exist and must not
  // be the stream itself; name "cam" with input "cam" is refused.
  if (source->kind == SourceKind::FFmpeg && (source->input == name || !relay.find(source->input))) {
    return auth::Error(w, 400, "transcode input stream does not exist");
  }
  // Replaces any stream of the same name; success is a 200 with an empty body.
  relay.setStream(name, std::move(*source));
  w.writeHeader(200);
}

void deleteStream(http::ResponseWriter& w, http::Request& r, Relay& relay) {
  if (!relay.removeStream(r.query("src"))) return auth::Error(w, 404, "stream not found");
  w.writeHeader(200);
}

// Streams ffmpeg's output to the client until either side ends. The client
// leaving ends the request's context, which stops ffmpeg.
void streamMP4(http::ResponseWriter& w, http::Request& r, Relay& relay) {
  std::string name = r.query("src");
  if (!relay.find(name)) return auth::Error(w, 404, "stream not found");
  // When ffmpeg cannot start, nothing has been written yet, so the failure can still be logged and
  // answered with 500.
  auto p = base::command(r.context(), relay.options().ffmpeg, mp4Args(relay.options(), name)).stdoutPipe().start();
  if (!p) {
    logAt(LogLevel::Error, "stream {}: mp4 remux could not start: {}", name, p.error().message());
    return auth::Error(w, 500, "remux could not start");
  }
  std::string buf(64 * 1024, '\0');
  bool sent = false;
  for (;;) {
    ssize_t n = ::read(p->stdoutFd(), buf.data(), buf.size());
    // EINTR retries the read; end of file (0) or any other error ends the copy.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Headers wait for the first chunk, so a source that yields nothing still gets the 503 below
    // rather than an empty 200.
    if (!sent) {
      w.headers().set("Content-Type", "video/mp4");
      w.headers().set("Cache-Control", "no-store");
      w.writeHeader(200);
      sent = true;
    }
    // A failed write or flush means the client is gone; interrupting ffmpeg lets it exit instead
    // of writing into a pipe nobody reads.
    if (!w.write(std::string_view(buf.data(), static_cast<size_t>(n))) || !w.flush()) {
      p->interrupt();
      break;
    }
  }
  // Reading stopped: either ffmpeg ended, or the client did and the context
  // (or the interrupt) is stopping ffmpeg. Drain what is left so wait()
  // cannot block on a full pipe.
  while (::read(p->stdoutFd(), buf.data(), buf.size()) > 0) {
  }
  // Reaps the child; its exit status does not change the response.
  [[maybe_unused]] auto st = p->wait();
  if (!sent) auth::Error(w, 503, "stream unavailable");
}

}  // namespace

void addAPIRoutes(http::Router& router, Relay& relay, std::string rtspListen) {
  router.handle("GET /api", [&relay, rtspListen](http::ResponseWriter& w, http::Request&) {
    status(w, relay, rtspListen);
  });
  router.handle("GET /api/streams", [&relay](http::ResponseWriter& w, http::Request&) { listStreams(w, relay); });
  router.handle("PUT /api/streams", [&relay](http::ResponseWriter& w, http::Request& r) { putStream(w, r, relay); });
  router.handle("DELETE /api/streams",
                [&relay](http::ResponseWriter& w, http::Request& r) { deleteStream(w, r, relay); });
  router.handle("GET /api/stream.mp4",
                [&relay](http::ResponseWriter& w, http::Request& r) { streamMP4(w, r, relay); });
}

}  // namespace morvane::relay
