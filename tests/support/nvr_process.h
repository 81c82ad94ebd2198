// NvrProcess: the built recorder run as a real process with our relay, on
// free ports and in its own data directory, with its log in a file the test
// can read while it runs; plus small HTTP and polling helpers. Not
// thread-safe; each test owns its process. Linked only into tests.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/process.h"
#include "http/client.h"
#include "startup/tracker.h"
#include "support/free_port.h"
#include "support/temp_dir.h"

namespace morvane::testing {

using namespace std::chrono_literals;

// Polls cond every 50 ms until it holds or limit passes.
inline bool eventually(std::chrono::milliseconds limit, const std::function<bool()>& cond) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(50ms);
  }
}

class NvrProcess {
 public:
  // relayHTTP: the relay address to use; a free one when empty.
  explicit NvrProcess(std::vector<std::string> extra = {}, std::string relayHTTP = "")
      : listen_(freeAddress()), relayHTTP_(relayHTTP.empty() ? freeAddress() : relayHTTP) {
    std::vector<std::string> args = {"-data", data(), "-listen", listen_, "-go2rtc",
                                     std::string(MORVANE_BIN_DIR) + "/go2rtc", "-web", dir_.file("web"),
                                     "-relay-http", relayHTTP_, "-relay-rtsp", freeAddress(), "-relay-webrtc",
                                     freeAddress()};
    args.insert(args.end(), extra.begin(), extra.end());
    logFd_ = ::open(dir_.file("nvr.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    auto p = base::command(base::Context::background().withTimeout(120s), std::string(MORVANE_BIN_DIR) + "/nvr", args)
                 .stdoutTo(logFd_)
                 .stderrToStdout()
                 .start();
    EXPECT_TRUE(p) << p.error().message();
    if (p) proc_.emplace(std::move(*p));
  }
  ~NvrProcess() {
    if (proc_) {
      proc_->kill();
      (void)proc_->wait();
    }
    ::close(logFd_);
  }
  NvrProcess(const NvrProcess&) = delete;
  NvrProcess& operator=(const NvrProcess&) = delete;

  std::string data() const { return dir_.file("data"); }
  const std::string& relayHTTP() const { return relayHTTP_; }
  std::string log() const { return readFile(dir_.file("nvr.log")); }
  pid_t pid() const { return proc_ ? proc_->pid() : -1; }

  // The start-up tracker's state once it is no longer "starting".
  std::string waitForStart(std::chrono::seconds limit = 60s) const {
    std::string state = "timeout";
    eventually(limit, [&] {
      auto snap = startup::Read(data() + "/recorder-startup.json");
      if (snap && snap->State != "starting") state = snap->State;
      return state != "timeout";
    });
    return state;
  }

  // Exit status after SIGTERM; -1 when it did not end.
  int stop() {
    if (!proc_) return -1;
    ::kill(proc_->pid(), SIGTERM);
    return exitCode();
  }
  int exitCode() {
    if (!proc_) return -1;
    auto st = proc_->wait();
    int code = st ? st->code : -1;
    proc_.reset();
    return code;
  }

  // The relay process the recorder runs (the child started with -config).
  pid_t relayPid() const {
    std::error_code ec;
    std::string tasks = "/proc/" + std::to_string(pid()) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
      std::ifstream children(task.path() / "children");
      for (pid_t child; children >> child;) {
        if (readFile("/proc/" + std::to_string(child) + "/cmdline").find("-config") != std::string::npos) {
          return child;
        }
      }
    }
    return -1;
  }

  http::ClientResponse get(const std::string& target) const {
    auto r = client_.get(base::Context::background().withTimeout(10s), "http://" + listen_ + target);
    return r ? *r : http::ClientResponse{};
  }
  // Sends a request with an optional JSON body; an empty response when it fails.
  http::ClientResponse send(const std::string& method, const std::string& target,
                            const nlohmann::json& body = nullptr) const {
    http::ClientRequest req;
    req.method = method;
    req.url = url(target);
    if (!body.is_null()) {
      req.body = body.dump();
      req.headers.set("Content-Type", "application/json");
    }
    auto r = client_.send(base::Context::background().withTimeout(30s), req);
    EXPECT_TRUE(r) << method << " " << target << ": " << r.error().message();
    return r ? *r : http::ClientResponse{};
  }
  std::string url(const std::string& target) const { return "http://" + listen_ + target; }

 private:
  TempDir dir_;
  std::string listen_;
  std::string relayHTTP_;
  int logFd_ = -1;
  std::optional<base::Process> proc_;
  http::Client client_;
};

}  // namespace morvane::testing
