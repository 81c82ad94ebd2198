// nvr: the recorder server. Reads the command line, tracks start-up progress,
// checks the outside programs, opens the listening socket, starts the service
// and serves HTTP until SIGINT or SIGTERM, then shuts down in order.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/flags.h"
#include "base/log.h"
#include "base/process.h"
#include "base/signals.h"
#include "http/listener.h"
#include "http/server.h"
#include "nvr/core/service.h"
#include "ready_listener.h"
#include "startup/tracker.h"

namespace morvane::nvr {
namespace {

using namespace std::chrono_literals;

std::string envOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : fallback;
}

std::vector<std::string> splitCommas(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    out.push_back(text.substr(start, comma - start));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

// Never returns: the process ends with status 0 after an orderly shutdown, or
// 1 through a fatal line.
[[noreturn]] void run(int argc, char** argv) {
  std::string data = "data", web = "web/dist", listen = "127.0.0.1:8090";
  bool auth = envOr("MORVANE_AUTH", "") == "1";
  std::string allowedHosts = envOr("MORVANE_ALLOWED_HOSTS", "");
  std::string relayBinary = "bin/go2rtc", motionHelper;
  bool synthetic = false;
  std::string relayHTTP = "127.0.0.1:1984", relayRTSP = "127.0.0.1:8554",
              relayWebRTC = "127.0.0.1:8555";

  base::FlagSet flags("nvr");
  flags.addString("data", &data, "private runtime directory");
  flags.addString("web", &web, "built React assets");
  flags.addString("listen", &listen, "HTTP listen address");
  flags.addBool("auth", &auth, "require administrator login (disabled for local development)");
  flags.addString("allowed-hosts", &allowedHosts,
                  "additional allowed HTTP hostnames/IPs, comma-separated (no ports)");
  flags.addString("go2rtc", &relayBinary, "go2rtc binary");
  flags.addString("motion-helper", &motionHelper,
                  "OpenCV motion helper (auto-discovered in bin/ or PATH)");
  flags.addBool("synthetic", &synthetic, "enable synthetic camera source and seed camera on first run");
  flags.addString("relay-http", &relayHTTP, "private relay API address");
  flags.addString("relay-rtsp", &relayRTSP, "private relay RTSP address");
  flags.addString("relay-webrtc", &relayWebRTC, "private WebRTC address");
  flags.parseOrExit(argc, argv);

  const bool onSocket = listen.starts_with("unix:");
  const std::string socketPath = onSocket ? listen.substr(5) : "";
  std::filesystem::path trackerDir =
      onSocket ? std::filesystem::path(socketPath).parent_path() : std::filesystem::path(data);
  auto tracker = startup::Start((trackerDir / "recorder-startup.json").string());
  auto die = [&](const std::string& message) {
    startup::End(tracker.get(), "failed");
    base::fatal(message);
  };

  for (const std::string& program : {std::string("ffmpeg"), std::string("ffprobe"), relayBinary}) {
    if (!base::lookPath(program)) die("Missing dependency: " + program);
  }

  ::umask(077);

  // A helper or peer that closes its pipe or socket early must show up as a
  // write error where it happened, not end the recorder. Children start with
  // default signal handling (base::command resets it).
  ::signal(SIGPIPE, SIG_IGN);
  base::SignalContext signals(base::Context::background());
  const base::Context& ctx = signals.context();
  std::thread signalWatcher([&] {
    ctx.waitDone();
    startup::End(tracker.get(), "interrupted");
  });

  startup::Begin(tracker.get(), "listener");
  if (onSocket) {
    struct stat st;
    if (::lstat(socketPath.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(socketPath.c_str());
  }
  auto listener = onSocket ? http::listen("unix", socketPath) : http::listen("tcp", listen);
  if (!listener) die(listener.error().message());

  Options opt;
  opt.Data = data;
  opt.Web = web;
  opt.RelayBinary = relayBinary;
  opt.RelayHTTP = relayHTTP;
  opt.RelayRTSP = relayRTSP;
  opt.RelayWebRTC = relayWebRTC;
  opt.Synthetic = synthetic;
  opt.AllowedHosts = splitCommas(allowedHosts);
  opt.RequireLogin = auth;
  opt.MotionBinary = motionHelper;
  opt.Startup = tracker;

  auto service = Service::New(ctx, opt);
  if (!service) die(service.error().message());
  if (auto st = (*service)->Start(); !st) {
    startup::End(tracker.get(), "failed");
    signals.stop();
    signalWatcher.join();
    (*service)->Close();
    base::fatal(st.error().message());
  }

  http::Server server((*service)->Handler());
  std::thread shutdownTask([&] {
    ctx.waitDone();
    server.shutdown(5s);
  });

  startup::Begin(tracker.get(), "http-serving");
  base::logf("NVR ready at http://{}", listen);
  ReadyListener ready(**listener, tracker);
  morvane::Status served = server.serve(ready);
  if (!served && !http::isServerClosed(served)) {
    base::logLine(served.error().message());
    signals.stop();
  }
  signals.stop();
  signalWatcher.join();
  (*service)->Close();
  // The tracker's last end: "interrupted" unless the start already ended
  // "ready" or "failed" (only the first end counts).
  // Requests still open now are cut off as the process ends: neither the
  // shutdown task nor the server's connections are waited for.
  startup::End(tracker.get(), "interrupted");
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace
}  // namespace morvane::nvr

int main(int argc, char** argv) { morvane::nvr::run(argc, argv); }
