/*
 * Runs the relay binary as a child process for tests: start() picks two free addresses, writes a
 * JSON configuration beside the test's files, launches the binary with -config and polls GET /api
 * until it answers 200. request(), get() and stream() each make a single HTTP round trip to the
 * API address. stop() cancels ctx_, to which the child is bound, and waits for its exit status;
 * the destructor does the same unless stop() already ran.
 */
#include "relay/relay_program.h"

#include <fstream>
#include <thread>

#include "support/free_port.h"

namespace morvane::relay {

using namespace std::chrono_literals;

Result<RelayProgram> RelayProgram::start(const Options& o) {
  RelayProgram r;
  r.rtsp_ = testing::freeAddress();
  r.api_ = testing::freeAddress();
  // An empty origin, port 0 for WebRTC and error-level logging keep the configuration minimal.
  nlohmann::json config = {{"api", {{"listen", r.api_}, {"origin", ""}}},
                           {"rtsp", {{"listen", r.rtsp_}}},
                           {"webrtc", {{"listen", "127.0.0.1:0"}, {"candidates", {"127.0.0.1:0"}}}},
                           {"log", {{"level", "error"}}},
                           {"streams", o.streams}};
  std::string path = (o.dir / (o.name + ".json")).string();
  // The temporary stream is flushed and closed at the end of this statement, before the program
  // starts reading the file.
  std::ofstream(path) << config.dump();
  std::vector<std::string> args = {"-config", path};
  args.insert(args.end(), o.args.begin(), o.args.end());
  // The child is bound to ctx_, so cancelling it ends the process; up to 8192 bytes of standard
  // error are kept for log().
  auto p = base::command(r.ctx_, o.binary, args).stderrCapture(8192).start();
  if (!p) return fail(p.error());
  r.process_ = std::make_unique<base::Process>(std::move(*p));
  auto deadline = base::Clock::now() + 10s;
  // Polls every 50 ms for up to 10 s, failing early if the child has already exited.
  while (r.get("/api").status != 200) {
    if (base::Clock::now() > deadline || r.process_->exited()) return fail(o.name + " did not start");
    std::this_thread::sleep_for(50ms);
  }
  return r;
}

RelayProgram::~RelayProgram() {
  // A moved-from object has a null process_ and is skipped.
  if (process_ && !stopped_) [[maybe_unused]] auto st = stop();
}

Result<base::ExitStatus> RelayProgram::stop() {
  stopped_ = true;
  ctx_.cancel();
  return process_->wait();
}

http::testing::Reply RelayProgram::request(const std::string& method, const std::string& target) const {
  auto r = http::testing::roundTrip(
      "tcp", api_, method + " " + target + " HTTP/1.1\r\nHost: relay\r\nContent-Length: 0\r\n\r\n");
  // A failed round trip yields a default Reply, whose status is 0.
  return r ? *r : http::testing::Reply{};
}

nlohmann::json RelayProgram::stream(const std::string& name) const {
  nlohmann::json all = nlohmann::json::parse(get("/api/streams").body, nullptr, false);
  // Non-throwing parsing makes a bad body a non-object, which returns null just like an unknown
  // name.
  return all.is_object() && all.contains(name) ? all[name] : nlohmann::json();
}

}  // namespace morvane::relay
