// RelayProgram: the relay program run as a child process with its own
// configuration file on free loopback ports, for the relay's integration
// tests and its benchmark. Not thread-safe, except that its request helpers
// may be called from several threads at once.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/process.h"
#include "http/testing.h"

namespace morvane::relay {

class RelayProgram {
 public:
  struct Options {
    std::string binary;             // the morvane-relay program
    std::filesystem::path dir;      // where the configuration file goes
    std::string name;               // names the configuration file
    nlohmann::json streams;         // the "streams" member
    std::vector<std::string> args;  // more command-line arguments
  };

  // Starts the program and waits until GET /api answers 200.
  static Result<RelayProgram> start(const Options& options);
  RelayProgram(RelayProgram&&) = default;
  RelayProgram& operator=(RelayProgram&&) = default;
  ~RelayProgram();

  // SIGINT, then waits for the exit. log() then holds its standard error.
  Result<base::ExitStatus> stop();
  const std::string& log() const { return process_->stderrSample(); }

  pid_t pid() const { return process_->pid(); }
  bool running() const { return !process_->exited(); }
  std::string url(const std::string& stream) const { return "rtsp://" + rtsp_ + "/" + stream; }
  const std::string& rtspAddress() const { return rtsp_; }
  const std::string& apiAddress() const { return api_; }

  // One HTTP request to the API; status 0 when it failed.
  http::testing::Reply request(const std::string& method, const std::string& target) const;
  http::testing::Reply get(const std::string& target) const { return request("GET", target); }
  // The stream's entry in GET /api/streams; null when it has none.
  nlohmann::json stream(const std::string& name) const;

 private:
  RelayProgram() = default;

  base::Context ctx_ = base::Context::background().withCancel();
  std::string rtsp_, api_;
  std::unique_ptr<base::Process> process_;  // null once moved from
  bool stopped_ = false;
};

}  // namespace morvane::relay
