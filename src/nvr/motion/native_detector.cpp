#include "nvr/motion/native_detector.h"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <optional>
#include <string_view>

namespace morvane::nvr {

namespace {

using namespace std::chrono_literals;

// Every exchange with the helper, the handshake included, ends within this.
constexpr auto kExchangeDeadline = 2s;
// A reply is a few dozen bytes; anything longer is not one.
constexpr size_t kLongestReply = 256;
constexpr std::string_view kProtocolTag = "morvane-motion-v1 ";
constexpr int kHelperNiceness = 10;

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  constexpr std::string_view kBlank = " \t\r\n\v\f";
  for (size_t at = line.find_first_not_of(kBlank); at != std::string_view::npos;
       at = line.find_first_not_of(kBlank, at)) {
    size_t end = std::min(line.find_first_of(kBlank, at), line.size());
    out.push_back(line.substr(at, end - at));
    at = end;
  }
  return out;
}

// A number filling the whole field.
template <class T>
bool parseWhole(std::string_view field, T* value) {
  const char* end = field.data() + field.size();
  auto [ptr, ec] = std::from_chars(field.data(), end, *value);
  return ec == std::errc() && ptr == end;
}

// "<score> <active> <ready> <microseconds> <left> <top> <width> <height>",
// accepted only with every value in its range and the box inside the picture.
std::optional<MotionSample> parseReply(std::string_view line) {
  std::vector<std::string_view> w = fields(line);
  if (w.size() != 8) return std::nullopt;
  double score = 0;
  int64_t v[7];
  if (!parseWhole(w[0], &score)) return std::nullopt;
  for (int i = 0; i < 7; i++) {
    if (!parseWhole(w[i + 1], &v[i])) return std::nullopt;
  }
  const auto [active, ready, micros, left, top, width, height] = std::to_array(v);
  if (!std::isfinite(score) || score < 0 || score > 100) return std::nullopt;
  if ((active != 0 && active != 1) || (ready != 0 && ready != 1)) return std::nullopt;
  if (micros < 0 || micros > 2'000'000) return std::nullopt;
  if (left < 0 || top < 0 || width < 0 || height < 0) return std::nullopt;
  // Written so that no sum of two huge values can overflow.
  if (left > kPictureWidth - width || top > kPictureHeight - height) return std::nullopt;
  MotionSample s;
  s.Score = score;
  s.Active = active == 1;
  s.Ready = ready == 1;
  s.ProcessMS = double(micros) / 1000;
  s.Box = {int(left), int(top), int(width), int(height)};
  return s;
}

}  // namespace

std::vector<std::string> motionHelperArguments(const Camera& camera) {
  char area[64];
  auto end = std::to_chars(area, area + sizeof area, camera.MotionMinArea, std::chars_format::fixed).ptr;
  std::string zones(kZoneCells, '0');
  for (size_t i = 0; i < zones.size() && i < camera.Zones.size(); i++) {
    if (camera.Zones[i]) zones[i] = '1';
  }
  return {camera.MotionEngine, std::to_string(camera.Sensitivity), std::string(area, end), zones};
}

NativeDetector::NativeDetector(base::Context session, base::Process cmd)
    : cancel_(std::move(session)),
      cmd_(std::move(cmd)),
      pid_(cmd_->pid()),
      scanner_(cmd_->stdoutFd(), kLongestReply) {}

Result<std::unique_ptr<NativeDetector>> NativeDetector::start(const base::Context& ctx, const std::string& helper,
                                                              const Camera& camera) {
  if (helper.empty()) return fail("OpenCV motion helper is unavailable");
  Camera c = camera;
  c.motionDefaults();
  base::Context session = ctx.withCancel();
  Result<base::Process> proc =
      base::command(session, helper, motionHelperArguments(c)).stdinPipe().stdoutPipe(kLongestReply).start();
  if (!proc) {
    session.cancel();
    return fail("OpenCV motion helper could not start");
  }
  std::unique_ptr<NativeDetector> d(new NativeDetector(session, std::move(*proc)));

  // Writes must be able to give up at their deadline.
  int input = d->cmd_->stdinFd();
  int flags = ::fcntl(input, F_GETFL);
  if (flags < 0 || ::fcntl(input, F_SETFL, flags | O_NONBLOCK) < 0) {
    Error e = Error::fromErrno("motion engine input", errno);
    d->Close();
    return fail(std::move(e));
  }

  Result<std::string> hello = d->scanner_.next(base::Clock::now() + kExchangeDeadline);
  if (!hello || !hello->starts_with(kProtocolTag)) {
    d->Close();
    return fail("OpenCV motion helper handshake failed");
  }
  // Lowered only now: starting the helper costs about a hundred times the
  // CPU of one picture, and at niceness 10 on a busy machine that start-up
  // alone overran the 2-second handshake again and again.
  (void)d->cmd_->renice(kHelperNiceness);
  return d;
}

void NativeDetector::Close() {
  if (!cmd_) return;
  cancel_.cancel();
  cmd_->closeStdin();
  (void)cmd_->wait();  // the status says nothing the session needs
  cmd_.reset();        // closes the output pipe
}

Result<MotionSample> NativeDetector::Step(Picture picture) {
  if (picture.size() != kPictureBytes) return fail("invalid motion frame");
  if (!cmd_) return fail("motion engine input failed");
  const auto deadline = base::Clock::now() + kExchangeDeadline;
  if (!writeBefore(cmd_->stdinFd(), picture, deadline)) return fail("motion engine input failed");
  Result<std::string> line = scanner_.next(deadline);
  if (!line) return fail("motion engine did not respond");
  std::optional<MotionSample> sample = parseReply(*line);
  if (!sample) return fail("invalid motion engine response");
  return *sample;
}

}  // namespace morvane::nvr
