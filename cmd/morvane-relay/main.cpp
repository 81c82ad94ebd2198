// morvane-relay -config <file>: the stream relay. Reads the configuration,
// serves RTSP and the HTTP API until SIGINT or SIGTERM, then stops every
// source and connection.
#include <signal.h>

#include <thread>

#include "base/flags.h"
#include "base/log.h"
#include "base/signals.h"
#include "http/listener.h"
#include "http/router.h"
#include "http/server.h"
#include "relay/api.h"
#include "relay/config.h"
#include "relay/log.h"
#include "relay/net.h"
#include "relay/relay.h"
#include "relay/rtsp_server.h"

using namespace morvane;

// Builds a relay from the loaded configuration, then runs the RTSP server and the HTTP API on
// their own threads while the main thread waits for the signal context to end. Both listeners are
// opened before any stream is set, so a bind failure ends the process before a source is added.
// Shutdown goes API first, then RTSP, then the relay, so neither server still uses the streams
// when they close.
int main(int argc, char** argv) {
  std::string configPath;
  bool noCache = false;
  base::FlagSet flags("morvane-relay");
  flags.addString("config", &configPath, "the relay configuration file (JSON)");
  flags.addBool("no-keyframe-cache", &noCache, "start new readers at live packets (for measurements)");
  flags.parseOrExit(argc, argv);
  if (configPath.empty()) base::fatal("morvane-relay: -config <file> is required");

  auto config = relay::loadConfig(configPath);
  if (!config) base::fatal("morvane-relay: " + config.error().message());
  relay::setLogLevel(config->logLevel);
  // Problems found in the configuration are logged but do not stop start-up; credentials are
  // redacted from each before it reaches the log.
  for (const std::string& problem : config->problems) {
    relay::logAt(relay::LogLevel::Error, "configuration: {}", relay::redactCredentials(problem));
  }

  // Peers that vanish must show up as write errors, not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  base::SignalContext signals(base::Context::background());

  auto rtspListener = relay::listenTCP(config->rtspListen);
  if (!rtspListener) base::fatal("morvane-relay: RTSP: " + rtspListener.error().message());
  // Read back from the open socket rather than the configured text; the log, the API routes and
  // the publish address all use this value.
  std::string rtspAddress = relay::localAddress(rtspListener->get());
  auto apiListener = http::listen("tcp", config->apiListen);
  if (!apiListener) base::fatal("morvane-relay: API: " + apiListener.error().message());

  relay::RelayOptions options;
  options.publishAddress = relay::loopbackAddress(rtspAddress);
  options.h264 = config->h264;
  options.aac = config->aac;
  // The -no-keyframe-cache flag turns the cache off; by default it is on.
  options.limits.keyframeCache = !noCache;
  relay::Relay streams(signals.context(), options);
  for (auto& [name, source] : config->streams) streams.setStream(name, source);

  relay::RtspServer rtsp(streams, std::move(*rtspListener));
  // The thread holds rtsp by reference, so it must be joined before rtsp goes out of scope.
  std::thread rtspThread([&rtsp] { rtsp.run(); });

  http::Router router;
  relay::addAPIRoutes(router, streams, rtspAddress);
  http::Server api(router);
  std::thread apiThread([&] {
    auto st = api.serve(**apiListener);
    // After api.shutdown, serve returns a server-closed status, which is the normal end; any other
    // error is fatal.
    if (!st && !http::isServerClosed(st)) base::fatal("morvane-relay: API: " + st.error().message());
  });
  relay::logAt(relay::LogLevel::Info, "relay serving RTSP on {} and the API on {}", rtspAddress,
               (*apiListener)->address());

  signals.context().waitDone();
  // The shutdown result is ignored; serve returns once it is called, so the join below can finish.
  [[maybe_unused]] auto st = api.shutdown(std::chrono::seconds(2));
  apiThread.join();
  rtsp.stop();
  rtspThread.join();
  // Runs only after both server threads are joined.
  streams.close();
  return 0;
}
