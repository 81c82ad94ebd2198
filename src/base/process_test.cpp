#include "base/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

namespace morvane::base {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// With this variable set, the test binary plays the recorder in
// ChildDiesWithItsParent instead of running tests: it starts a child through
// the layer, prints the child's pid and waits to be killed.
constexpr char kParentRole[] = "MORVANE_PROCESS_TEST_PARENT";
// Runs during static initialization, before the test runner's main. With the variable set, the
// binary never reaches the tests: it exits with 2 if the start fails, otherwise it blocks in
// pause() until it is killed.
[[maybe_unused]] const int parentRole = [] {
  if (std::getenv(kParentRole) == nullptr) return 0;
  Result<Process> child = command(Context::background(), "sleep", {"1000"}).start();
  if (!child) std::_Exit(2);
  // Standard output is a pipe here, so it is fully buffered. Because pause() never returns, the
  // pid would never leave the buffer without this flush, and the test's readLine would block.
  std::printf("%d\n", child->pid());
  std::fflush(stdout);
  for (;;) ::pause();
}();

// A fresh unique directory that is removed with all its contents when the object is destroyed. Its
// path is canonical, with symlinks resolved, so it compares equal to what pwd prints inside it.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "process-test-XXXXXX").string();
    path_ = fs::canonical(::mkdtemp(tmpl.data()));
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The temporary ofstream is closed at the end of its statement, before the permissions change, so
// a read-only mode such as owner_read does not stop the write.
void writeFile(const fs::path& path, const std::string& content, fs::perms perms) {
  std::ofstream(path) << content;
  fs::permissions(path, perms);
}

// Polls cond every 10 ms until it holds or timeout passes.
bool eventually(std::function<bool()> cond, Clock::duration timeout = 10s) {
  // The condition is checked before each deadline test, so it is always evaluated at least once.
  // The result is false only when it still fails after the timeout.
  auto deadline = Clock::now() + timeout;
  while (!cond()) {
    if (Clock::now() > deadline) return false;
    Context::background().wait(10ms);
  }
  return true;
}

// Makes this test process the new parent of orphaned descendants, so that how
// they ended can be read. Each test runs in its own process.
void adoptOrphans() { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }

// Reaps n adopted orphans and counts the signals that ended them (0: exited).
// Call only after the layer has reaped its own children.
std::map<int, int> reapOrphans(int n) {
  // waitpid(-1) reaps any child. If fewer than n orphans end within eventually's 10 s, the partial
  // counts are returned and the caller's check fails instead of hanging. Example: one sleep ended
  // by SIGKILL gives bySignal[SIGKILL] == 1.
  std::map<int, int> bySignal;
  eventually([&] {
    int status;
    while (n > 0 && ::waitpid(-1, &status, WNOHANG) > 0) {
      ++bySignal[WIFSIGNALED(status) ? WTERMSIG(status) : 0];
      --n;
    }
    return n == 0;
  });
  return bySignal;
}

// Uses EXPECT, not ASSERT, so the test goes on. At end of output or on an error it records a
// failure and returns whatever line holds.
std::string readLineOrDie(Process& p) {
  std::string line;
  Result<bool> got = p.readLine(&line);
  EXPECT_TRUE(got.has_value() && *got) << (got ? "end of output" : got.error().message());
  return line;
}

TEST(Process, CancelInterruptsTheWholeGroup) {
  adoptOrphans();
  Context ctx = Context::background().withCancel();
  // The leader shell runs a second shell that reports the interrupt and owns a
  // background sleep (a non-interactive shell makes it ignore SIGINT).
  Result<Process> p =
      command(ctx, "sh",
              {"-c", "sh -c 'trap \"echo interrupted; exit\" INT; sleep 1000 & echo ready; wait'; echo not reached"})
          .stdoutPipe()
          .start();
  ASSERT_TRUE(p) << p.error().message();
  // Waiting for "ready" ensures the trap is installed and the sleep is running before the
  // interrupt is sent.
  EXPECT_EQ(readLineOrDie(*p), "ready");

  ctx.cancel();
  EXPECT_EQ(readLineOrDie(*p), "interrupted");
  Result<ExitStatus> st = p->wait();
  ASSERT_TRUE(st);
  // The leader shell itself was ended by the SIGINT, which is why "not reached" is never printed.
  EXPECT_EQ(st->signal, SIGINT);
  // The sleep that ignored the interrupt was killed as the leader was reaped
  // rather than left behind.
  std::map<int, int> orphans = reapOrphans(1);
  EXPECT_EQ(orphans[SIGKILL], 1);
}

// trap '' INT sets SIGINT to ignored, and an ignored signal stays ignored across exec, so the
// sleep survives the interrupt. Only the SIGKILL sent after the 3 s grace ends it, and the elapsed
// time is measured from just before cancel().
TEST(Process, ChildIgnoringInterruptIsKilledAfterGrace) {
  Context ctx = Context::background().withCancel();
  Result<Process> p =
      command(ctx, "sh", {"-c", "trap '' INT; echo ready; exec sleep 1000"}).stdoutPipe().start();
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(readLineOrDie(*p), "ready");

  auto cancelled = Clock::now();
  ctx.cancel();
  Result<ExitStatus> st = p->wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal, SIGKILL);
  EXPECT_GE(Clock::now() - cancelled, 3s);
}

TEST(Process, ChildDiesWithItsParent) {
  adoptOrphans();
  Context ctx = Context::background().withTimeout(60s);
  // Starts this same binary with the role variable, so it acts as a parent that reports its own
  // sleep child's pid. The 60 s timeout bounds the run if that parent hangs.
  Result<Process> parent = command(ctx, fs::read_symlink("/proc/self/exe").string(), {})
                               .env(kParentRole, "1")
                               .stdoutPipe()
                               .start();
  ASSERT_TRUE(parent) << parent.error().message();
  pid_t child = std::stoi(readLineOrDie(*parent));

  // SIGKILL gives the parent no chance to clean up, so only the parent-death signal can end the
  // sleep. Because this process is the subreaper, the orphaned sleep is reparented here, and
  // waitpid on its pid can observe how it ended.
  parent->kill();
  Result<ExitStatus> st = parent->wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal, SIGKILL);
  int status = 0;
  EXPECT_TRUE(eventually([&] { return ::waitpid(child, &status, WNOHANG) == child; }));
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

TEST(Process, ChildOutlivesTheThreadThatStartedIt) {
  ::signal(SIGPIPE, SIG_IGN);  // a killed cat must fail the test, not end it
  std::optional<Process> cat;
  std::thread([&] {
    Result<Process> p = command(Context::background(), "cat", {}).stdinPipe().stdoutPipe().start();
    ASSERT_TRUE(p) << p.error().message();
    cat.emplace(std::move(*p));
  }).join();
  ASSERT_TRUE(cat);

  // 11 is the length of "still here\n". cat copies the line back to its piped standard output.
  ASSERT_EQ(::write(cat->stdinFd(), "still here\n", 11), 11);
  EXPECT_EQ(readLineOrDie(*cat), "still here");
  // wait() closes standard input, so cat reaches end of file and exits with 0.
  Result<ExitStatus> st = cat->wait();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->success()) << st->text();
}

// The socket and file are inherited by default. $$ is the shell's own pid, so ls lists the shell's
// descriptors rather than its own. The expected 0 to 3 show that both leaked descriptors are gone
// and that the passed file arrives as 3, even though it was opened close-on-exec.
TEST(Process, OnlyGivenDescriptorsReachTheChild) {
  TempDir dir;
  // Deliberately not close-on-exec: the layer must close them anyway.
  int leakedSocket = ::socket(AF_INET, SOCK_STREAM, 0);
  int leakedFile = ::open((dir.path() / "leak").c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(leakedSocket, 3);
  ASSERT_GE(leakedFile, 3);
  writeFile(dir.path() / "passed", "passed content\n", fs::perms::owner_read);
  int passed = ::open((dir.path() / "passed").c_str(), O_RDONLY | O_CLOEXEC);

  Result<std::string> out = command(Context::background(), "sh", {"-c", "cat /dev/fd/3; ls /proc/$$/fd"})
                                .passFile(passed)
                                .output();
  ::close(leakedSocket);
  ::close(leakedFile);
  ::close(passed);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "passed content\n0\n1\n2\n3\n");
}

TEST(Process, LinesAreSplitAndLimited) {
  struct Case {
    std::string output;
    std::vector<std::string> lines;
    bool tooLong;
  };
  // printf "%s" prints each case verbatim, and the line limit is 8 bytes. In the fourth case "ok"
  // is delivered, "123456789" (9 bytes) fails with TooLarge, and "next" is never delivered.
  // "12345678" passes, so exactly 8 bytes is allowed.
  const Case cases[] = {
      {"", {}, false},
      {"a\n\nb", {"a", "", "b"}, false},          // the last line needs no newline
      {"12345678\n", {"12345678"}, false},        // exactly the limit
      {"ok\n123456789\nnext\n", {"ok"}, true},    // one over ends the reading
      {"ok\n123456789", {"ok"}, true},            // also as an unfinished last line
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    Result<Process> p = command(Context::background(), "printf", {"%s", c.output}).stdoutPipe(8).start();
    ASSERT_TRUE(p) << p.error().message();
    std::vector<std::string> lines;
    std::string line;
    Result<bool> got;
    while ((got = p->readLine(&line)) && *got) lines.push_back(line);
    EXPECT_EQ(lines, c.lines);
    if (c.tooLong) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), "line longer than 8 bytes");
      EXPECT_TRUE(got.error().is(ErrorKind::TooLarge));
      EXPECT_FALSE(p->readLine(&line));  // the reader stays failed
    } else {
      EXPECT_TRUE(got) << got.error().message();
    }
    p->kill();  // the runs that failed reading are not read to their end
    EXPECT_TRUE(p->wait());
  }
}

// "read go" blocks until the test writes a newline, so "tw" and "o\n" arrive in separate reads.
// The reader must keep "tw" buffered and join the two parts. "three" has no newline and is
// delivered at end of file.
TEST(Process, LineSplitAcrossWritesIsJoined) {
  // The child writes "tw", then waits for us before writing "o": the line
  // cannot arrive in one read.
  Result<Process> p =
      command(Context::background(), "sh", {"-c", "printf 'one\\ntw'; read go; printf 'o\\nthree'"})
          .stdinPipe()
          .stdoutPipe()
          .start();
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(readLineOrDie(*p), "one");
  ASSERT_EQ(::write(p->stdinFd(), "\n", 1), 1);
  EXPECT_EQ(readLineOrDie(*p), "two");
  EXPECT_EQ(readLineOrDie(*p), "three");
  std::string line;
  Result<bool> end = p->readLine(&line);
  EXPECT_TRUE(end && !*end);
  EXPECT_TRUE(p->wait()->success());
}

// $1 is the argument after "sh", which is $0. The pipeline writes that many 'x' bytes to standard
// error. Example: 100000 bytes keep only the first 2048 (the default keep), and the rest must be
// read and dropped so that "echo done" still runs.
TEST(Process, StderrCaptureKeepsItsFirstBytes) {
  struct Case {
    int written;
    bool wrote;
    size_t kept;
  };
  // 100000 bytes is more than a pipe holds: the child must not block on it.
  for (Case c : {Case{0, false, 0}, Case{5, true, 5}, Case{100000, true, 2048}}) {
    SCOPED_TRACE(c.written);
    Result<Process> p = command(Context::background(), "sh",
                                {"-c", "head -c $1 /dev/zero | tr '\\0' x >&2; echo done", "sh",
                                 std::to_string(c.written)})
                            .stdoutCapture()
                            .stderrCapture()
                            .start();
    ASSERT_TRUE(p) << p.error().message();
    ASSERT_TRUE(p->wait()->success());
    EXPECT_EQ(p->output(), "done\n");
    EXPECT_EQ(p->stderrWritten(), c.wrote);
    EXPECT_EQ(p->stderrSample(), std::string(c.kept, 'x'));
  }
}

// "out\n" and "err\n" are exactly the 8 kept bytes. The 100000 bytes that follow are read and
// dropped; if they were not, head would block on a full pipe and output() would never return.
TEST(Process, CombinedOutputIsCappedButDrained) {
  Result<std::string> out = command(Context::background(), "sh",
                                    {"-c", "echo out; echo err >&2; head -c 100000 /dev/zero"})
                                .stdoutCapture(8)
                                .stderrToStdout()
                                .output();
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "out\nerr\n");
}

// A failing run returns only the error, so the "partial" output is lost. kill -TERM $$ ends the
// shell itself, which shows up as "signal SIGTERM".
TEST(Process, OutputReportsHowARunEnded) {
  struct Case {
    std::string script;
    std::string result;  // the output, or the error
    bool ok;
  };
  const Case cases[] = {
      {"echo hi", "hi\n", true},
      {"echo partial; exit 3", "sh: exit status 3", false},
      {"kill -TERM $$", "sh: signal SIGTERM", false},
  };
  for (const Case& c : cases) {
    Result<std::string> out = command(Context::background(), "sh", {"-c", c.script}).output();
    ASSERT_EQ(out.has_value(), c.ok) << c.script;
    EXPECT_EQ(c.ok ? *out : out.error().message(), c.result);
  }

  // When the deadline passes, the error reports the context's error and kind, not the signal that
  // ended the sleep.
  Context ctx = Context::background().withTimeout(200ms);
  Result<std::string> out = command(ctx, "sleep", {"1000"}).output();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "sleep: context deadline exceeded");
  EXPECT_TRUE(out.error().is(ErrorKind::DeadlineExceeded));
}

// The script is an executable regular file, so the search accepts it. It has no interpreter line,
// so executing it fails with "Exec format error", and that reason is reported by start(). With
// nice(10) the message still names the program, so the program is looked up before the run is
// wrapped in "nice".
TEST(Process, StartFailsWithTheReason) {
  TempDir dir;
  writeFile(dir.path() / "script", "echo no interpreter line\n", fs::perms::owner_all);
  std::string script = (dir.path() / "script").string();
  Context cancelled = Context::background().withCancel();
  cancelled.cancel();

  struct Case {
    Command cmd;
    std::string message;
  };
  Case cases[] = {
      {command(Context::background(), "morvane-no-such-tool", {}),
       "start morvane-no-such-tool: executable file not found in PATH"},
      {command(Context::background(), "morvane-no-such-tool", {}).nice(10),
       "start morvane-no-such-tool: executable file not found in PATH"},
      {command(Context::background(), script, {}), "start " + script + ": Exec format error"},
      {command(Context::background(), "true", {}).dir("/nonexistent-dir"),
       "start true: chdir /nonexistent-dir: No such file or directory"},
      {command(cancelled, "true", {}), "start true: context canceled"},
  };
  for (Case& c : cases) {
    Result<Process> p = c.cmd.start();
    ASSERT_FALSE(p) << c.message;
    EXPECT_EQ(p.error().message(), c.message);
  }
}

// nice with no arguments prints the current niceness, so "15" shows the wrapper took effect. HOME
// is inherited and then replaced. pwd matches because TempDir's path is canonical.
TEST(Process, NicenessEnvironmentAndDirectoryReachTheChild) {
  TempDir dir;
  Result<std::string> out = command(Context::background(), "sh", {"-c", "nice; echo \"$MORVANE_X $HOME\"; pwd"})
                                .nice(15)
                                .env("MORVANE_X", "added")
                                .env("HOME", "/replaced")
                                .dir(dir.path().string())
                                .output();
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "15\nadded /replaced\n" + dir.path().string() + "\n");
}

TEST(Process, OneChildFeedsAnother) {
  int p[2];
  // The test closes its own copies of both ends right after the starts. Otherwise an open write
  // end would keep cat from ever seeing end of file, and reader->wait() would hang. The closes
  // also come before the ASSERT, so the descriptors are released even if a start failed.
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  Result<Process> writer = command(Context::background(), "printf", {"through the pipe"}).stdoutTo(p[1]).start();
  Result<Process> reader = command(Context::background(), "cat", {}).stdinFrom(p[0]).stdoutCapture().start();
  ::close(p[0]);
  ::close(p[1]);
  ASSERT_TRUE(writer && reader);
  EXPECT_TRUE(writer->wait()->success());
  EXPECT_TRUE(reader->wait()->success());
  EXPECT_EQ(reader->output(), "through the pipe");
}

// Field 2, the command name, is in parentheses and may itself contain spaces or ')', so parsing
// starts two bytes past the last ')', at field 3. The loop reads 17 fields and keeps the last one,
// field 19.
int niceness(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 19; ++i) fields >> field;  // field 19 is the niceness
  return std::stoi(field);
}

TEST(Process, PollReniceKillAndDrop) {
  Result<Process> p = command(Context::background(), "sleep", {"1000"}).start();
  ASSERT_TRUE(p) << p.error().message();
  // exited() reports the state without reaping, so wait() afterwards still gets the status. renice
  // fails after the reap because the pid no longer belongs to the child.
  EXPECT_FALSE(p->exited());
  ASSERT_TRUE(p->renice(10));
  EXPECT_EQ(niceness(p->pid()), 10);

  p->kill();
  EXPECT_TRUE(eventually([&] { return p->exited(); }));
  Result<ExitStatus> st = p->wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->text(), "signal SIGKILL");
  EXPECT_FALSE(p->renice(10));

  // A process dropped without wait() is killed and reaped, not left running.
  pid_t dropped;
  {
    Result<Process> q = command(Context::background(), "sleep", {"1000"}).start();
    ASSERT_TRUE(q);
    dropped = q->pid();
  }
  // kill with signal 0 still succeeds on a zombie, so a failure here shows that the dropped child
  // was reaped as well as killed.
  EXPECT_NE(::kill(dropped, 0), 0);
}

// 4 threads times 8 runs make 32 runs, each echoing a distinct number from 0 to 31. Output crossed
// between concurrent runs would fail the exact match and lower the count.
TEST(Process, ManyThreadsStartAtOnce) {
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 8; ++i) {
        Result<std::string> out = command(Context::background(), "echo", {std::to_string(t * 8 + i)}).output();
        if (out && *out == std::to_string(t * 8 + i) + "\n") ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 32);
}

// tool has execute permission, plain lacks it, and sub is a directory. rel is relative to the
// working directory and ends in '/', so every name but the last contains a slash and is not
// searched along PATH. A found name is returned exactly as given, not made absolute.
TEST(LookPath, FindsExecutableFilesOnly) {
  TempDir dir;
  writeFile(dir.path() / "tool", "#!/bin/sh\n", fs::perms::owner_all);
  writeFile(dir.path() / "plain", "data\n", fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directory(dir.path() / "sub");
  // Names with a slash are relative to the working directory.
  std::string rel = fs::relative(dir.path()).string() + "/";

  struct Case {
    std::string name;
    std::string result;  // the path found, or the error
    bool ok;
  };
  const Case cases[] = {
      {rel + "tool", rel + "tool", true},
      {rel + "plain", rel + "plain: Permission denied", false},
      {rel + "sub", rel + "sub: Is a directory", false},
      {rel + "missing", rel + "missing: No such file or directory", false},
      {"morvane-no-such-tool", "morvane-no-such-tool: executable file not found in PATH", false},
  };
  for (const Case& c : cases) {
    Result<std::string> found = lookPath(c.name);
    ASSERT_EQ(found.has_value(), c.ok) << c.name;
    EXPECT_EQ(c.ok ? *found : found.error().message(), c.result);
  }

  // A bare name is searched along PATH, and the result must be a path to an executable file.
  Result<std::string> sh = lookPath("sh");
  ASSERT_TRUE(sh);
  EXPECT_TRUE(sh->ends_with("/sh"));
  EXPECT_EQ(::access(sh->c_str(), X_OK), 0);
}

}  // namespace
}  // namespace morvane::base
