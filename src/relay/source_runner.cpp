#include "relay/source_runner.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "base/process.h"
#include "base/task_group.h"
#include "relay/log.h"
#include "relay/net.h"

namespace morvane::relay {

using namespace std::chrono_literals;

std::string relayURL(const RelayOptions& options, std::string_view name) {
  return "rtsp://" + options.publishAddress + "/" + std::string(name);
}

std::vector<std::string> publisherArgs(const Source& source, const RelayOptions& options,
                                       std::string_view publishURL) {
  std::vector<std::string> a = {"-hide_banner", "-loglevel", "error", "-nostdin"};
  auto append = [&a](const std::vector<std::string>& more) { a.insert(a.end(), more.begin(), more.end()); };
  switch (source.kind) {
    case SourceKind::Rtsp:
    case SourceKind::Rtsps:
      append({"-rtsp_transport", "tcp", "-timeout", "10000000", "-i", source.url,
              "-map", "0:v?", "-map", "0:a?", "-c", "copy"});
      break;
    case SourceKind::Exec:
      // A pipe has no session description to learn the streams from, so
      // ffmpeg analyses the first packets; one second of them is enough and
      // keeps a reader's first DESCRIBE short. Audio is encoded again: in
      // MPEG-TS, AAC travels with ADTS headers and no codec configuration,
      // which ffmpeg's RTP muxer cannot announce without re-encoding.
      append({"-analyzeduration", "1000000", "-i", "pipe:0", "-map", "0:v?", "-map", "0:a?",
              "-c:v", "copy", "-c:a", "aac"});
      break;
    case SourceKind::FFmpeg:
      append({"-rtsp_transport", "tcp", "-timeout", "10000000", "-i", relayURL(options, source.input)});
      if (source.video) {
        append({"-map", "0:v:0"});
        append(options.h264);
      } else {
        a.push_back("-vn");
      }
      if (source.audio) {
        append({"-map", "0:a:0?"});
        append(options.aac);
      } else {
        a.push_back("-an");
      }
      break;
  }
  append({"-f", "rtsp", "-rtsp_transport", "tcp", std::string(publishURL)});
  return a;
}

namespace {

// The processes of one run: the publisher, and for "exec:" sources the
// command whose standard output feeds it.
struct Run {
  std::vector<base::Process> processes;
  std::vector<std::string> names;
};

Result<Run> startRun(const base::Context& ctx, const Source& source, const RelayOptions& options,
                     const std::string& publishURL) {
  Run run;
  auto args = publisherArgs(source, options, publishURL);
  if (source.kind != SourceKind::Exec) {
    auto p = base::command(ctx, options.ffmpeg, args).stderrCapture().start();
    if (!p) return fail(p.error());
    run.processes.push_back(std::move(*p));
    run.names.push_back("ffmpeg");
    return run;
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return failErrno("pipe", errno);
  Fd readEnd(fds[0]), writeEnd(fds[1]);
  const auto& argv = source.argv;
  auto feeder = base::command(ctx, argv[0], {argv.begin() + 1, argv.end()})
                    .stdoutTo(writeEnd.get())
                    .stderrCapture()
                    .start();
  if (!feeder) return fail(feeder.error());
  auto publisher = base::command(ctx, options.ffmpeg, args).stdinFrom(readEnd.get()).stderrCapture().start();
  if (!publisher) return fail(publisher.error());  // the feeder dies with its Process
  run.processes.push_back(std::move(*feeder));
  run.names.push_back(argv[0]);
  run.processes.push_back(std::move(*publisher));
  run.names.push_back("ffmpeg");
  return run;
}

// The last line a process wrote to standard error, safe to log.
std::string lastErrorLine(const base::Process& p) {
  std::string_view s = p.stderrSample();
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  size_t nl = s.find_last_of('\n');
  if (nl != std::string_view::npos) s.remove_prefix(nl + 1);
  return redactCredentials(s);
}

}  // namespace

void runSource(const base::Context& ctx, std::shared_ptr<Stream> stream, const RelayOptions& options,
               const std::string& secret) {
  const std::string& name = stream->name();
  base::Clock::duration delay = 1s;
  for (uint64_t runNumber = 1;; runNumber++) {
    // The key names this run, so a publisher left over from an earlier run
    // (or an earlier source of a replaced stream) is refused.
    std::string key = secret + "-" + std::to_string(runNumber);
    stream->beginRun(key);
    base::Context runCtx = ctx.withCancel();
    std::string why;
    Stream::RunEnd end = Stream::RunEnd::Ended;
    auto run = startRun(runCtx, stream->source(), options, relayURL(options, key + "/" + name));
    if (!run) {
      why = redactCredentials(run.error().message());
    } else {
      std::vector<Result<base::ExitStatus>> statuses(run->processes.size());
      {
        base::TaskGroup waiters;
        for (size_t i = 0; i < run->processes.size(); i++) {
          waiters.go([&, i] {
            statuses[i] = run->processes[i].wait();
            stream->runExited();
          });
        }
        end = stream->waitRunEnd();
        runCtx.cancel();
        waiters.wait();
      }
      for (size_t i = 0; i < run->processes.size(); i++) {
        if (!why.empty()) why += "; ";
        why += run->names[i] + ": " + (statuses[i] ? statuses[i]->text() : statuses[i].error().message());
        std::string line = lastErrorLine(run->processes[i]);
        if (!line.empty()) why += " (" + line + ")";
      }
    }
    bool published = stream->endRun();
    if (end != Stream::RunEnd::Ended) {
      logAt(LogLevel::Info, "stream {}: source stopped", name);
      if (stream->finishRunner()) return;
      delay = 1s;
      continue;  // a reader came back while the source was stopping
    }
    if (published) delay = 1s;
    logAt(LogLevel::Error, "stream {}: source ended ({}); restarting in {}s", name, why,
          std::chrono::duration_cast<std::chrono::seconds>(delay).count());
    if (!stream->waitRestart(delay) && stream->finishRunner()) return;
    delay = std::min<base::Clock::duration>(delay * 2, 15s);
  }
}

}  // namespace morvane::relay
