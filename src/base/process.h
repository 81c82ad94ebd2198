// Child processes: Command prepares one run of an outside program (ffmpeg,
// ffprobe, the relay, the motion helper), Process is the started child.
// Command is not thread-safe. Process is not thread-safe and the caller
// serialises, except that pid(), interrupt(), kill(), renice() and exited()
// are safe from any thread, and stdin and stdout may be used from two threads.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace morvane::base {

// Finds a program the way a start does: a name without a slash is searched
// along PATH (empty entries are skipped); a name with a slash is taken as it
// is, relative to the working directory. Either way the result must be an
// executable regular file. Errors read "<name>: executable file not found in
// PATH" (NotFound) or "<name>: <reason>" ("Permission denied", "Is a
// directory", "No such file or directory").
Result<std::string> lookPath(const std::string& name);

// How a child ended.
struct ExitStatus {
  int code = 0;    // the exit code; -1 when a signal ended the child
  int signal = 0;  // the signal that ended the child; 0 when it exited

  bool success() const { return signal == 0 && code == 0; }
  // "exit status 3" or "signal SIGKILL".
  std::string text() const;
};

// Splits what a descriptor delivers into lines. A line is every byte before a
// '\n'; the last line is delivered even without one. A line longer than
// maxLine bytes is an error (TooLarge, "line longer than <maxLine> bytes")
// and ends the reading: every later call returns the same error, so a reader
// never silently resynchronises in the middle of a line. Not thread-safe.
class LineReader {
 public:
  LineReader(int fd, size_t maxLine) : fd_(fd), max_(maxLine) {}

  // True with the next line in *line; false at the end of the input.
  Result<bool> next(std::string* line);

 private:
  int fd_;  // not owned
  size_t max_;
  std::string buf_;    // bytes read but not yet delivered start at start_
  size_t start_ = 0;
  bool eof_ = false;
  std::optional<Error> failed_;
};

class Process;

// One run of a program, prepared and then started. Defaults: standard input
// is /dev/null, standard output and standard error are discarded, the
// environment is inherited, the working directory is the recorder's.
//
// Whatever the options, the child gets its own process group and a
// parent-death signal (it dies with the recorder), and receives no descriptor
// except those given here. When the context ends the group gets SIGINT, and
// SIGKILL if the child has not exited 3 s later; what is left of the group
// when the child is reaped after a cancellation is killed with it.
class Command {
 public:
  Command(Context ctx, std::string program, std::vector<std::string> args);

  // Runs the program through "nice" "-n" <niceness>.
  Command& nice(int niceness);
  Command& env(std::string name, std::string value);  // adds or replaces
  Command& dir(std::string path);

  Command& stdinPipe();        // the caller writes to Process::stdinFd()
  Command& stdinFrom(int fd);  // an open descriptor, still owned by the caller

  // Standard output collected whole and kept up to limit bytes (the rest is
  // read and dropped); Process::output() after wait().
  Command& stdoutCapture(size_t limit = std::numeric_limits<size_t>::max());
  // Standard output as a pipe read with Process::readLine() (lines of at most
  // maxLine bytes) or directly from Process::stdoutFd(); not both.
  Command& stdoutPipe(size_t maxLine = 64 * 1024);
  Command& stdoutTo(int fd);  // an open descriptor, still owned by the caller

  // Notes whether the child wrote anything to standard error and keeps the
  // first keep bytes; Process::stderrWritten(), stderrSample() after wait().
  Command& stderrCapture(size_t keep = 2048);
  // Standard error goes wherever standard output goes.
  Command& stderrToStdout();

  // The open file becomes the child's descriptor 3 ("/dev/fd/3"); the caller
  // still owns fd.
  Command& passFile(int fd);

  // Starts the child. Fails, with "start <program>: <reason>", when the
  // context has already ended, the program cannot be found or executed, or
  // the working directory cannot be entered; never with a running child.
  Result<Process> start();

  // Runs the program with standard output captured and returns it. A run that
  // ends with a status other than 0 fails with "<program>: exit status 1"
  // (or the signal); when the context ended first, with "<program>: " and the
  // context's error (so a time-out stays DeadlineExceeded).
  Result<std::string> output();

 private:
  enum class In { Null, Pipe, Fd };
  enum class Out { Discard, Capture, Pipe, Fd };
  enum class Err { Discard, Capture, ToStdout };

  Context ctx_;
  std::string program_;
  std::vector<std::string> args_;
  std::optional<int> niceness_;
  std::vector<std::pair<std::string, std::string>> env_;
  std::string dir_;
  In in_ = In::Null;
  int inFd_ = -1;
  Out out_ = Out::Discard;
  int outFd_ = -1;
  size_t outLimit_ = 0;  // Capture: bytes kept; Pipe: longest line
  Err err_ = Err::Discard;
  size_t errKeep_ = 0;
  int file3_ = -1;
};

inline Command command(Context ctx, std::string program, std::vector<std::string> args) {
  return Command(std::move(ctx), std::move(program), std::move(args));
}

// A started child. Destroying a Process that was not waited for kills the
// child's group with SIGKILL and reaps the child, so no run outlives its
// owner and no zombie is left.
class Process {
 public:
  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  ~Process();

  pid_t pid() const;

  // The write end of standard input (-1 unless stdinPipe). Writing after the
  // child has gone raises SIGPIPE unless the program ignores it.
  int stdinFd() const;
  void closeStdin();

  // The read end of standard output (-1 unless stdoutPipe).
  int stdoutFd() const;
  // The next line of standard output, as LineReader::next.
  Result<bool> readLine(std::string* line);

  // Signals to the child's whole group; nothing happens once it is reaped.
  void interrupt();  // SIGINT
  void kill();       // SIGKILL
  // Sets the child's niceness (the child alone, not its group).
  Status renice(int niceness);

  // True once the child has exited, without reaping it.
  bool exited() const;

  // Closes standard input, waits until captured output has reached its end
  // and the child has exited, then reaps it. A piped standard output is not
  // drained: read it to its end, or cancel, before waiting. Calling it again
  // returns the same status.
  Result<ExitStatus> wait();

  // After wait(): the captured standard output, and standard error's note.
  const std::string& output() const;
  bool stderrWritten() const;
  const std::string& stderrSample() const;

  struct Impl;

 private:
  friend class Command;
  explicit Process(std::unique_ptr<Impl> impl);

  std::unique_ptr<Impl> impl_;
};

}  // namespace morvane::base
