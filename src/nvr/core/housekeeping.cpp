// The five-second housekeeping tick and the CPU figures it samples.
#include <cstdlib>
#include <map>
#include <sstream>

#include "base/process.h"
#include "nvr/core/service.h"

namespace morvane::nvr {

using namespace std::chrono_literals;

void Service::housekeepingLoop() {
  while (ctx.wait(5s)) {
    maintenance();
    maintainLive();
    measureCPU();
    maintainActivity();
    if (relayReady()) resolveActivity("relay", "Stream relay recovered.");
  }
}

namespace {

// "pid %cpu" lines of ps; a line of any other shape is skipped.
std::map<int, double> parseCPU(const std::string& out) {
  std::map<int, double> cpu;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string w; fields >> w;) f.push_back(w);
    if (f.size() != 2) continue;
    char* end = nullptr;
    long pid = std::strtol(f[0].c_str(), &end, 10);
    if (end == f[0].c_str() || *end != '\0') continue;
    double pct = std::strtod(f[1].c_str(), &end);
    if (end == f[1].c_str() || *end != '\0') continue;
    cpu[static_cast<int>(pid)] = pct;
  }
  return cpu;
}

}  // namespace

void Service::measureCPU() {
  struct Pids {
    int motion;
    int detector;
  };
  std::map<std::string, Pids> seen;
  {
    base::ReaderLock lock(mu);
    for (const auto& [id, st] : statuses) {
      if (st.MotionPID > 0 || st.MotionDetectorPID > 0) seen[id] = {st.MotionPID, st.MotionDetectorPID};
    }
  }
  if (seen.empty()) return;

  std::string list;
  for (const auto& [id, p] : seen) {
    for (int pid : {p.motion, p.detector}) {
      if (pid <= 0) continue;
      if (!list.empty()) list += ',';
      list += std::to_string(pid);
    }
  }
  // A failed or slow ps leaves the output empty, so the figures become 0.
  auto out = base::command(ctx.withTimeout(1s), "ps", {"-p", list, "-o", "pid=,%cpu="})
                 .stdoutCapture(64 * 1024)
                 .output();
  auto cpu = parseCPU(out ? *out : "");
  auto of = [&cpu](int pid) {
    auto it = cpu.find(pid);
    return it == cpu.end() ? 0.0 : it->second;
  };

  for (const auto& [id, p] : seen) {
    status(id, [&, p = p](nvr::Status& st) {
      // The processes may have been replaced since they were collected.
      if (st.MotionPID != p.motion || st.MotionDetectorPID != p.detector) return;
      st.MotionDecodeCPU = of(p.motion);
      st.MotionDetectorCPU = of(p.detector);
      st.MotionCPU = st.MotionDecodeCPU + st.MotionDetectorCPU;
    });
  }
}

}  // namespace morvane::nvr
