// "/relay/": the browser's live player talks to the relay's own viewer paths
// through this route. Only a fixed set of paths passes, and every query is
// rebuilt, so nothing but the expected parameters ever reaches the relay.
#include <charconv>
#include <optional>

#include "auth/reply.h"
#include "http/reverse_proxy.h"
#include "nvr/core/service.h"
#include "nvr/web/front.h"

namespace morvane::nvr {

namespace {

bool hlsID(std::string_view id) {
  if (id.size() != 8) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

std::optional<uint32_t> parseUint32(std::string_view text) {
  uint32_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

void Service::relayProxy(http::ResponseWriter& w, http::Request& r) {
  std::string_view path = r.path();
  if (r.method() != "GET" || !path.starts_with("/relay/")) {
    http::notFound(w);
    return;
  }
  path.remove_prefix(std::string_view("/relay").size());

  std::string target(path);
  bool compat = false;
  if (path == "/api/ws" || path == "/api/stream.mp4" || path == "/api/stream.m3u8") {
    const std::string src = r.query("src");
    std::string camera = src;
    if (camera.ends_with("_compat")) {
      compat = true;
      camera.resize(camera.size() - std::string_view("_compat").size());
    }
    auto cam = recordingCamera(camera);
    if (!cam || cam->Removed) {
      http::notFound(w);
      return;
    }
    target += "?src=" + queryEscape(src);
  } else if (path == "/video-rtc.js" || path == "/video-stream.js") {
    // the player scripts take no query
  } else if (path == "/api/hls/init.mp4" || path == "/api/hls/segment.ts" || path == "/api/hls/segment.m4s" ||
             path == "/api/hls/playlist.m3u8") {
    const std::string id = r.query("id");
    if (!hlsID(id)) {
      http::notFound(w);
      return;
    }
    target += "?id=" + id;
    if (auto n = parseUint32(r.query("n"))) target += "&n=" + std::to_string(*n);
  } else {
    http::notFound(w);
    return;
  }

  // A compatibility stream makes the relay transcode, which shares the one
  // conversion slot with live and playback conversions; the slot is held
  // until the proxied response has ended.
  if (compat && !blockedReason().empty()) {
    auth::Error(w, 503, "Compatibility paused while storage is full");
    return;
  }
  std::optional<base::Slot> slot = compat ? conversions.tryTake() : std::nullopt;
  if (compat && !slot) {
    auth::Error(w, 503, "One compatibility conversion is already running");
    return;
  }
  relayUpstream->serve(w, r, target);
}

// The relay's viewer paths; a relay that cannot be reached is reported as
// reconnecting, since the supervisor restarts it within seconds.
std::unique_ptr<http::ReverseProxy> Service::newRelayProxy(const std::string& relayHTTP) {
  http::ReverseProxyOptions o;
  o.network = "tcp";
  o.address = relayHTTP;
  o.rewrite = [](http::ClientRequest& up, const http::Request&) { up.headers.erase("Origin"); };
  o.onError = [](http::ResponseWriter& w, http::Request&, const Error&) {
    auth::Error(w, 502, "Stream relay reconnecting");
  };
  return std::make_unique<http::ReverseProxy>(std::move(o));
}

}  // namespace morvane::nvr
