// Runs the built recorder as a real process: socket handling, the start-up
// tracker file, the dependency check and shutdown on SIGTERM.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/process.h"
#include "startup/tracker.h"
#include "support/free_port.h"
#include "support/temp_dir.h"

namespace morvane {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// Path of the built recorder binary.
const std::string kNvr = std::string(MORVANE_BIN_DIR) + "/nvr";

// Waits until the tracker file reports a state other than "starting".
std::string waitForEnd(const std::string& path, std::chrono::seconds limit = 20s) {
  // Polls every 20 ms. A missing or unreadable tracker file just keeps the loop going, and
  // "timeout" is returned if no final state appears within the limit.
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (auto snap = startup::Read(path); snap && snap->State != "starting") return snap->State;
    std::this_thread::sleep_for(20ms);
  }
  return "timeout";
}

// A unix socket file left behind by an earlier run.
void makeStaleSocket(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  // bind creates the socket file; closing the descriptor without unlinking it leaves a file with
  // no listener behind it.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);  // the file stays
}

// A socket client's request "GET /healthz"; returns the status line.
std::string healthz(const std::string& socketPath) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socketPath.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "connect failed";
  }
  // "Connection: close" makes the server end the connection after replying, so the read loop stops
  // at end of file.
  std::string req = "GET /healthz HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  [[maybe_unused]] ssize_t n = ::write(fd, req.data(), req.size());
  std::string reply;
  char buf[4096];
  while ((n = ::read(fd, buf, sizeof buf)) > 0) reply.append(buf, static_cast<size_t>(n));
  ::close(fd);
  // The whole raw reply is returned, not only the status line, and callers search it for "200 OK".
  return reply;
}

base::Command nvr(const TempDir& dir, std::vector<std::string> args) {
  // Each relay listener gets its own free address so parallel runs do not collide; the test's own
  // arguments are appended after these.
  std::vector<std::string> all = {"-data", dir.file("data"), "-go2rtc", std::string(MORVANE_BIN_DIR) + "/go2rtc",
                                  "-relay-http", testing::freeAddress(), "-relay-rtsp", testing::freeAddress(),
                                  "-relay-webrtc", testing::freeAddress()};
  all.insert(all.end(), args.begin(), args.end());
  return base::command(base::Context::background().withTimeout(60s), kNvr, all)
      .stderrCapture(4096);
}

TEST(NvrStart, UnixSocketReplacesStaleSocketReachesReadyAndStopsOnSigterm) {
  TempDir dir;
  // With a unix socket under run/, the tracker file is expected beside the socket rather than in
  // data/, as checked below.
  std::string sock = dir.file("run/recorder.sock");
  std::filesystem::create_directories(dir.file("run"));
  makeStaleSocket(sock);

  auto proc = nvr(dir, {"-listen", "unix:" + sock}).start();
  ASSERT_TRUE(proc) << proc.error().message();
  std::string tracker = dir.file("run/recorder-startup.json");
  ASSERT_EQ(waitForEnd(tracker), "ready");
  EXPECT_FALSE(std::filesystem::exists(dir.file("data/recorder-startup.json")));
  EXPECT_NE(healthz(sock).find("200 OK"), std::string::npos);
  struct stat st;
  ASSERT_EQ(::stat(sock.c_str(), &st), 0);
  // No group or other permission bits may be set on the socket.
  EXPECT_EQ(st.st_mode & 077, 0u) << "the socket must carry no group or other bits";
  ASSERT_EQ(::stat(dir.file("data/recordings").c_str(), &st), 0);
  // The recordings directory must be owner-only, 0700.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  ::kill(proc->pid(), SIGTERM);
  // After SIGTERM the process must exit successfully, and its stderr must show that it had
  // reported ready.
  auto status = proc->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success()) << status->text() << "\n" << proc->stderrSample();
  EXPECT_NE(proc->stderrSample().find("NVR ready at http://unix:" + sock), std::string::npos);
  auto snap = startup::Read(tracker);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->State, "ready");
  EXPECT_EQ(snap->Stages.back().Phase, "http-serving");
}

TEST(NvrStart, RegularFileAtSocketPathFailsTheStart) {
  TempDir dir;
  std::string sock = dir.file("recorder.sock");
  // A regular file at the socket path must not be replaced: the start fails with code 1, the
  // file's contents stay as they were, and the listener stage is left incomplete.
  testing::writeFile(sock, "not a socket");
  auto proc = nvr(dir, {"-listen", "unix:" + sock}).start();
  ASSERT_TRUE(proc);
  auto status = proc->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 1);
  EXPECT_EQ(testing::readFile(sock), "not a socket");
  auto snap = startup::Read(dir.file("recorder-startup.json"));
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->State, "failed");
  EXPECT_EQ(snap->Stages.back().Phase, "listener");
  EXPECT_FALSE(snap->Stages.back().Complete);
}

TEST(NvrStart, MissingFfmpegIsAFatalDependencyError) {
  TempDir dir;
  std::filesystem::create_directories(dir.file("empty"));
  // PATH points at an empty directory, so ffmpeg cannot be found. With a TCP listen address the
  // tracker file is written in data/.
  auto proc = nvr(dir, {"-listen", "127.0.0.1:0"}).env("PATH", dir.file("empty")).start();
  ASSERT_TRUE(proc);
  auto status = proc->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 1);
  EXPECT_NE(proc->stderrSample().find("Missing dependency: ffmpeg"), std::string::npos)
      << proc->stderrSample();
  auto snap = startup::Read(dir.file("data/recorder-startup.json"));
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->State, "failed");
  EXPECT_EQ(snap->Stages.back().Phase, "dependencies");
}

TEST(NvrStart, BadFlagExitsWithStatusTwo) {
  TempDir dir;
  // An unknown flag ends the process with status 2 and prints the usage text.
  auto proc = nvr(dir, {"-no-such-flag"}).start();
  ASSERT_TRUE(proc);
  auto status = proc->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 2);
  EXPECT_NE(proc->stderrSample().find("Usage of nvr"), std::string::npos);
}

}  // namespace
}  // namespace morvane
