#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "base/fd.h"
#include "base/mutex.h"

extern char** environ;

namespace morvane::base {

namespace {

using namespace std::chrono_literals;

// How long a cancelled child has between SIGINT and SIGKILL.
constexpr Clock::duration kKillDelay = 3s;

// Both ends of a new close-on-exec pipe.
Status makePipe(Fd& read, Fd& write) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return failErrno("pipe", errno);
  read.reset(p[0]);
  write.reset(p[1]);
  return {};
}

// ---------------------------------------------------------------------------
// The forked child.

// Everything the child needs, prepared by the parent, so that the child itself
// only makes async-signal-safe calls between fork and exec.
struct ChildPlan {
  const char* path;   // the file to execute
  char* const* argv;
  char* const* envp;
  const char* dir;    // nullptr: keep the working directory
  int fds[4];         // what becomes descriptors 0..3; fds[3] < 0: nothing
  pid_t parent;       // the recorder's pid, to detect a parent that died early
  int maxFd;          // bound for closing descriptors where close_range is missing
};

enum ChildStage : int { kSetup, kChdir, kExec };

// Written to the status pipe when the child fails before exec. A successful
// exec closes the pipe instead (it is close-on-exec), so the parent reads
// either this record or nothing.
struct ChildFailure {
  int stage;
  int err;
};

// Closes every descriptor from low upwards except keep.
void closeFrom(int low, int keep, int maxFd) {
  bool done = keep <= low || ::close_range(low, keep - 1, 0) == 0;
  done = done && ::close_range(std::max(low, keep + 1), ~0U, 0) == 0;
  if (done) return;
  // Kernels before 5.9 have no close_range.
  for (int fd = low; fd < maxFd; ++fd) {
    if (fd != keep) ::close(fd);
  }
}

[[noreturn]] void childFailed(int status, int stage) {
  ChildFailure f{stage, errno};
  [[maybe_unused]] ssize_t n = ::write(status, &f, sizeof f);
  ::_exit(127);
}

[[noreturn]] void execChild(const ChildPlan& plan, int statusPipe) {
  // The status pipe moves above the descriptors the child is given, so the
  // dup2 calls below cannot overwrite it.
  int status = ::fcntl(statusPipe, F_DUPFD_CLOEXEC, 4);
  if (status < 0) status = statusPipe;

  // Die with the recorder. The signal follows the thread that forked, which is
  // the spawner thread that lives as long as the process. If the recorder
  // died before prctl took effect, the signal was missed: leave at once.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) childFailed(status, kSetup);
  if (::getppid() != plan.parent) ::_exit(127);

  if (::setpgid(0, 0) != 0) childFailed(status, kSetup);

  // The spawner forks with every signal blocked, so none of the recorder's
  // handlers can run here (a SIGINT handler would otherwise write to the
  // recorder's own wake-up pipe). Reset dispositions, then unblock.
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    ::sigaction(sig, &sa, nullptr);  // fails harmlessly for reserved signals
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  // Move every source above 3 first: a source may itself be numbered 0..3.
  int moved[4];
  for (int i = 0; i < 4; ++i) {
    moved[i] = -1;
    if (plan.fds[i] < 0) continue;
    moved[i] = ::fcntl(plan.fds[i], F_DUPFD, 4);
    if (moved[i] < 0) childFailed(status, kSetup);
  }
  for (int i = 0; i < 4; ++i) {
    if (moved[i] >= 0 && ::dup2(moved[i], i) < 0) childFailed(status, kSetup);
  }
  closeFrom(plan.fds[3] >= 0 ? 4 : 3, status, plan.maxFd);

  if (plan.dir != nullptr && ::chdir(plan.dir) != 0) childFailed(status, kChdir);
  ::execve(plan.path, plan.argv, plan.envp);
  childFailed(status, kExec);
}

// Forks and execs; returns once the child has executed the program, or with
// the reason it could not. Runs on the spawner thread only.
Result<pid_t> forkChild(const ChildPlan& plan, const std::string& what) {
  int status[2];
  if (::pipe2(status, O_CLOEXEC) != 0) return wrapped(what, Error::fromErrno("status pipe", errno));
  pid_t pid = ::fork();
  if (pid == 0) execChild(plan, status[1]);
  int forkErr = errno;
  ::close(status[1]);
  if (pid < 0) {
    ::close(status[0]);
    return wrapped(what, Error::fromErrno("fork", forkErr));
  }

  ChildFailure f{};
  ssize_t n;
  do {
    n = ::read(status[0], &f, sizeof f);
  } while (n < 0 && errno == EINTR);
  int readErr = errno;
  ::close(status[0]);
  if (n == 0) return pid;

  // The child failed before exec and has exited (or is exiting): reap it.
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  if (n != static_cast<ssize_t>(sizeof f)) {
    return wrapped(what, Error::fromErrno("status pipe", n < 0 ? readErr : EIO));
  }
  if (f.stage == kChdir) return wrapped(what, Error::fromErrno(fmt::format("chdir {}", plan.dir), f.err));
  return fail(Error::fromErrno(what, f.err));
}

// ---------------------------------------------------------------------------
// The process group of one child, shared by its Process, the context's
// cancellation callback and the spawner's kill timer.
//
// The child's pid is also its group id. While the child is not reaped its pid
// (a zombie at worst) cannot be reused, so signalling the group is safe until
// then and never afterwards: reaped_ and every signal are under mu_.
class ProcessGroup {
 public:
  explicit ProcessGroup(pid_t pid) : pid_(pid) {}
  ProcessGroup(const ProcessGroup&) = delete;
  ProcessGroup& operator=(const ProcessGroup&) = delete;

  pid_t pid() const { return pid_; }

  void signal(int sig) {
    MutexLock lock(mu_);
    if (!reaped_) ::kill(-pid_, sig);
  }

  // The run's context ended.
  void cancel() {
    MutexLock lock(mu_);
    cancelled_ = true;
    if (!reaped_) ::kill(-pid_, SIGINT);
  }

  Status renice(int niceness) {
    MutexLock lock(mu_);
    if (reaped_) return fail("renice: the process has ended");
    if (::setpriority(PRIO_PROCESS, pid_, niceness) != 0) return failErrno("renice", errno);
    return {};
  }

  bool exited() {
    MutexLock lock(mu_);
    if (reaped_) return true;
    siginfo_t info{};
    if (::waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT) != 0) return true;
    return info.si_pid != 0;
  }

  // Waits for the child to exit and reaps it; returns the raw wait status.
  // After a cancellation, what is left of the group dies with the child: a
  // member that ignored SIGINT has outlived its run, and once the child is
  // reaped the group can no longer be signalled safely.
  Result<int> waitAndReap() {
    siginfo_t info{};
    int rc;
    do {
      rc = ::waitid(P_PID, pid_, &info, WEXITED | WNOWAIT);
    } while (rc != 0 && errno == EINTR);
    int waitErr = errno;

    MutexLock lock(mu_);
    if (rc != 0) {
      // Someone else reaped our child; its pid may already be reused.
      reaped_ = true;
      return failErrno("wait", waitErr);
    }
    if (cancelled_) ::kill(-pid_, SIGKILL);
    int status = 0;
    pid_t got;
    do {
      got = ::waitpid(pid_, &status, 0);
    } while (got < 0 && errno == EINTR);
    reaped_ = true;
    if (got < 0) return failErrno("wait", errno);
    return status;
  }

 private:
  const pid_t pid_;
  Mutex mu_;
  bool cancelled_ GUARDED_BY(mu_) = false;
  bool reaped_ GUARDED_BY(mu_) = false;
};

// ---------------------------------------------------------------------------
// The spawner: one thread, alive as long as the process, performs every fork
// and sends every delayed SIGKILL.
//
// Why one thread: PR_SET_PDEATHSIG fires when the thread that forked the
// child exits, not when the process does. Forking from the caller's thread
// would kill a child as soon as, say, the request thread that started it
// ended. The spawner thread never ends, so the signal tracks the process.
//
// Lock rule: mu_ is never held while forking or signalling.
class Spawner {
 public:
  static Spawner& instance() {
    static Spawner* spawner = new Spawner();  // lives until exit, like its thread
    return *spawner;
  }

  Result<pid_t> spawn(const ChildPlan& plan, const std::string& what) {
    Request req{&plan, &what, std::nullopt};
    std::unique_lock lock(mu_);
    queue_.push_back(&req);
    wake_.notify_one();
    done_.wait(lock, [&] { return req.result.has_value(); });
    return std::move(*req.result);
  }

  // Sends SIGKILL to the group at when, unless it is gone by then.
  void killAt(Clock::time_point when, std::weak_ptr<ProcessGroup> group) {
    std::lock_guard lock(mu_);
    kills_.emplace(when, std::move(group));
    wake_.notify_one();
  }

 private:
  struct Request {
    const ChildPlan* plan;
    const std::string* what;
    std::optional<Result<pid_t>> result;
  };

  Spawner() {
    std::thread([this] { run(); }).detach();
  }

  void run() {
    // Children are forked with every signal blocked; see execChild.
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, nullptr);

    std::unique_lock lock(mu_);
    for (;;) {
      std::vector<std::shared_ptr<ProcessGroup>> due;
      while (!kills_.empty() && kills_.begin()->first <= Clock::now()) {
        if (auto group = kills_.begin()->second.lock()) due.push_back(std::move(group));
        kills_.erase(kills_.begin());
      }
      if (!due.empty()) {
        lock.unlock();
        for (auto& group : due) group->signal(SIGKILL);
        due.clear();
        lock.lock();
        continue;
      }
      if (!queue_.empty()) {
        Request* req = queue_.front();
        queue_.pop_front();
        lock.unlock();
        Result<pid_t> result = forkChild(*req->plan, *req->what);
        lock.lock();
        req->result = std::move(result);
        done_.notify_all();
        continue;
      }
      if (kills_.empty()) {
        wake_.wait(lock);
      } else {
        wake_.wait_until(lock, kills_.begin()->first);
      }
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;  // work for the spawner thread
  std::condition_variable done_;  // a request has its result
  std::deque<Request*> queue_;
  std::multimap<Clock::time_point, std::weak_ptr<ProcessGroup>> kills_;
};

// ---------------------------------------------------------------------------
// Output collected while the child runs.

struct Capture {
  int fd = -1;  // read end, owned by Process::Impl
  size_t limit = 0;
  bool wrote = false;
  std::string kept;

  void take(const char* data, size_t n) {
    wrote = true;
    if (kept.size() < limit) kept.append(data, std::min(n, limit - kept.size()));
  }
};

// Reads the captures to their end. It runs on its own thread so that a child
// never blocks on a full pipe while the caller feeds its input or reads its
// other output.
void drain(Capture* a, Capture* b) {
  Capture* caps[2] = {a, b};
  bool open[2] = {a->fd >= 0, b->fd >= 0};
  char buf[16384];
  while (open[0] || open[1]) {
    pollfd fds[2];
    int which[2];
    int n = 0;
    for (int i = 0; i < 2; ++i) {
      if (!open[i]) continue;
      fds[n] = {caps[i]->fd, POLLIN, 0};
      which[n++] = i;
    }
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int k = 0; k < n; ++k) {
      if (fds[k].revents == 0) continue;
      ssize_t got = ::read(fds[k].fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        open[which[k]] = false;
      } else {
        caps[which[k]]->take(buf, static_cast<size_t>(got));
      }
    }
  }
}

int checkExecutable(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (!S_ISREG(st.st_mode)) return EACCES;
  if (::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) != 0) return errno;
  return 0;
}

// The recorder's environment with the additions applied.
std::vector<std::string> childEnvironment(const std::vector<std::pair<std::string, std::string>>& add) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [key, value] : add) replaced = replaced || key == name;
    if (!replaced) env.emplace_back(entry);
  }
  for (const auto& [key, value] : add) env.push_back(key + "=" + value);
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------

Result<std::string> lookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    if (int err = checkExecutable(name)) return failErrno(name, err);
    return name;
  }
  const char* path = ::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "";
  while (!name.empty() && !rest.empty()) {
    std::string_view dir = rest.substr(0, rest.find(':'));
    rest.remove_prefix(std::min(rest.size(), dir.size() + 1));
    if (dir.empty()) continue;
    std::string candidate = std::string(dir) + "/" + name;
    if (checkExecutable(candidate) == 0) return candidate;
  }
  return fail(name + ": executable file not found in PATH", ErrorKind::NotFound);
}

std::string ExitStatus::text() const {
  if (signal == 0) return fmt::format("exit status {}", code);
  const char* abbrev = ::sigabbrev_np(signal);
  if (abbrev == nullptr) return fmt::format("signal {}", signal);
  return fmt::format("signal SIG{}", abbrev);
}

Result<bool> LineReader::next(std::string* line) {
  if (failed_) return fail(*failed_);
  for (;;) {
    size_t nl = buf_.find('\n', start_);
    size_t end = nl == std::string::npos ? buf_.size() : nl;
    if (end - start_ > max_) {
      failed_ = Error(fmt::format("line longer than {} bytes", max_), ErrorKind::TooLarge);
      return fail(*failed_);
    }
    if (nl != std::string::npos) {
      line->assign(buf_, start_, nl - start_);
      start_ = nl + 1;
      return true;
    }
    if (eof_) {
      if (start_ == buf_.size()) return false;
      line->assign(buf_, start_);
      start_ = buf_.size();
      return true;
    }
    buf_.erase(0, start_);
    start_ = 0;
    char chunk[4096];
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      failed_ = Error::fromErrno("read", errno);
      return fail(*failed_);
    }
    if (n == 0) {
      eof_ = true;
    } else {
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }
}

// ---------------------------------------------------------------------------

struct Process::Impl {
  Impl(std::string program, pid_t pid)
      : program(std::move(program)), group(std::make_shared<ProcessGroup>(pid)) {}
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  ~Impl() {
    if (!status) {
      group->signal(SIGKILL);
      closeStdin();
      if (drainer.joinable()) drainer.join();
      (void)group->waitAndReap();
    }
    onCancel.reset();
    if (stdoutFd >= 0) ::close(stdoutFd);
    if (out.fd >= 0) ::close(out.fd);
    if (err.fd >= 0) ::close(err.fd);
  }

  void closeStdin() {
    if (stdinFd >= 0) ::close(stdinFd);
    stdinFd = -1;
  }

  std::string program;
  std::shared_ptr<ProcessGroup> group;
  int stdinFd = -1;   // write end of the stdin pipe
  int stdoutFd = -1;  // read end of the stdout pipe (not a capture)
  std::optional<LineReader> lines;
  Capture out, err;
  std::thread drainer;
  std::unique_ptr<OnCancel> onCancel;
  std::optional<ExitStatus> status;
};

Process::Process(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&&) noexcept = default;
Process::~Process() = default;

pid_t Process::pid() const { return impl_->group->pid(); }
int Process::stdinFd() const { return impl_->stdinFd; }
void Process::closeStdin() { impl_->closeStdin(); }
int Process::stdoutFd() const { return impl_->stdoutFd; }

Result<bool> Process::readLine(std::string* line) {
  if (!impl_->lines) return fail("standard output is not a pipe", ErrorKind::Invalid);
  return impl_->lines->next(line);
}

void Process::interrupt() { impl_->group->signal(SIGINT); }
void Process::kill() { impl_->group->signal(SIGKILL); }
Status Process::renice(int niceness) { return impl_->group->renice(niceness); }
bool Process::exited() const { return impl_->group->exited(); }

Result<ExitStatus> Process::wait() {
  Impl& m = *impl_;
  if (m.status) return *m.status;
  m.closeStdin();
  if (m.drainer.joinable()) m.drainer.join();
  Result<int> raw = m.group->waitAndReap();
  m.onCancel.reset();
  if (!raw) return wrapped(m.program, raw.error());
  ExitStatus st;
  if (WIFSIGNALED(*raw)) {
    st.code = -1;
    st.signal = WTERMSIG(*raw);
  } else {
    st.code = WEXITSTATUS(*raw);
  }
  m.status = st;
  return st;
}

const std::string& Process::output() const { return impl_->out.kept; }
bool Process::stderrWritten() const { return impl_->err.wrote; }
const std::string& Process::stderrSample() const { return impl_->err.kept; }

// ---------------------------------------------------------------------------

Command::Command(Context ctx, std::string program, std::vector<std::string> args)
    : ctx_(std::move(ctx)), program_(std::move(program)), args_(std::move(args)) {}

Command& Command::nice(int niceness) {
  niceness_ = niceness;
  return *this;
}
Command& Command::env(std::string name, std::string value) {
  env_.emplace_back(std::move(name), std::move(value));
  return *this;
}
Command& Command::dir(std::string path) {
  dir_ = std::move(path);
  return *this;
}
Command& Command::stdinPipe() {
  in_ = In::Pipe;
  return *this;
}
Command& Command::stdinFrom(int fd) {
  in_ = In::Fd;
  inFd_ = fd;
  return *this;
}
Command& Command::stdoutCapture(size_t limit) {
  out_ = Out::Capture;
  outLimit_ = limit;
  return *this;
}
Command& Command::stdoutPipe(size_t maxLine) {
  out_ = Out::Pipe;
  outLimit_ = maxLine;
  return *this;
}
Command& Command::stdoutTo(int fd) {
  out_ = Out::Fd;
  outFd_ = fd;
  return *this;
}
Command& Command::stderrCapture(size_t keep) {
  err_ = Err::Capture;
  errKeep_ = keep;
  return *this;
}
Command& Command::stderrToStdout() {
  err_ = Err::ToStdout;
  return *this;
}
Command& Command::passFile(int fd) {
  file3_ = fd;
  return *this;
}

Result<Process> Command::start() {
  const std::string what = "start " + program_;
  if (Status done = ctx_.err(); !done) return wrapped(what, done.error());

  // Resolve here, so a missing program is an error now rather than an exit
  // status 127 later. Under nice, the tool is checked too, and nice is given
  // its name as written.
  Result<std::string> found = lookPath(program_);
  if (!found) return fail(Error("start " + found.error().message(), found.error().kind()));
  std::vector<std::string> argv;
  if (niceness_) {
    found = lookPath("nice");
    if (!found) return fail(Error(what + ": " + found.error().message(), found.error().kind()));
    argv = {"nice", "-n", std::to_string(*niceness_)};
  }
  argv.push_back(program_);
  argv.insert(argv.end(), args_.begin(), args_.end());
  std::string path = *found;
  if (path.front() != '/') {
    // The child may change directory before exec.
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return wrapped(what, Error::fromErrno("getcwd", errno));
    path = std::string(cwd) + "/" + path;
  }
  std::vector<std::string> env = childEnvironment(env_);
  std::vector<char*> argvPtrs = pointers(argv);
  std::vector<char*> envPtrs = pointers(env);

  // Our ends of the pipes, and the child's ends, closed here once it runs.
  Fd devNull, inRead, inWrite, outRead, outWrite, errRead, errWrite;
  if (in_ == In::Null || out_ == Out::Discard || err_ == Err::Discard) {
    devNull.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (devNull.get() < 0) return wrapped(what, Error::fromErrno("/dev/null", errno));
  }
  ChildPlan plan{};
  plan.path = path.c_str();
  plan.argv = argvPtrs.data();
  plan.envp = envPtrs.data();
  plan.dir = dir_.empty() ? nullptr : dir_.c_str();
  plan.parent = ::getpid();
  struct rlimit lim {};
  // Descriptors above a million are not expected; the bound only matters on
  // kernels without close_range.
  constexpr rlim_t kMaxFd = 1 << 20;
  plan.maxFd = static_cast<int>(::getrlimit(RLIMIT_NOFILE, &lim) == 0 ? std::min(lim.rlim_cur, kMaxFd) : kMaxFd);

  switch (in_) {
    case In::Null: plan.fds[0] = devNull.get(); break;
    case In::Fd: plan.fds[0] = inFd_; break;
    case In::Pipe:
      if (Status s = makePipe(inRead, inWrite); !s) return wrapped(what, s.error());
      plan.fds[0] = inRead.get();
      break;
  }
  switch (out_) {
    case Out::Discard: plan.fds[1] = devNull.get(); break;
    case Out::Fd: plan.fds[1] = outFd_; break;
    case Out::Capture:
    case Out::Pipe:
      if (Status s = makePipe(outRead, outWrite); !s) return wrapped(what, s.error());
      plan.fds[1] = outWrite.get();
      break;
  }
  switch (err_) {
    case Err::Discard: plan.fds[2] = devNull.get(); break;
    case Err::ToStdout: plan.fds[2] = plan.fds[1]; break;
    case Err::Capture:
      if (Status s = makePipe(errRead, errWrite); !s) return wrapped(what, s.error());
      plan.fds[2] = errWrite.get();
      break;
  }
  plan.fds[3] = file3_;

  Result<pid_t> pid = Spawner::instance().spawn(plan, what);
  if (!pid) return fail(pid.error());

  auto impl = std::make_unique<Process::Impl>(program_, *pid);
  impl->stdinFd = inWrite.release();
  if (out_ == Out::Pipe) {
    impl->stdoutFd = outRead.release();
    impl->lines.emplace(impl->stdoutFd, outLimit_);
  } else if (out_ == Out::Capture) {
    impl->out.fd = outRead.release();
    impl->out.limit = outLimit_;
  }
  if (err_ == Err::Capture) {
    impl->err.fd = errRead.release();
    impl->err.limit = errKeep_;
  }
  // The child holds its own copies now; ours must go, or the captures would
  // never reach their end.
  outWrite.reset();
  errWrite.reset();
  if (impl->out.fd >= 0 || impl->err.fd >= 0) {
    impl->drainer = std::thread(drain, &impl->out, &impl->err);
  }
  // Registered after the start: a context that ended meanwhile runs this at once.
  std::shared_ptr<ProcessGroup> group = impl->group;
  impl->onCancel = std::make_unique<OnCancel>(ctx_, [group] {
    group->cancel();
    Spawner::instance().killAt(Clock::now() + kKillDelay, group);
  });
  return Process(std::move(impl));
}

Result<std::string> Command::output() {
  if (out_ != Out::Capture) stdoutCapture();
  Result<Process> proc = start();
  if (!proc) return fail(proc.error());
  Result<ExitStatus> st = proc->wait();
  if (!st) return fail(st.error());
  if (!st->success()) {
    if (Status done = ctx_.err(); !done) return wrapped(program_, done.error());
    return fail(program_ + ": " + st->text());
  }
  return proc->output();
}

}  // namespace morvane::base
