// Camera::validate and validateURL: the configuration rules with their
// user-facing messages, checked in a fixed order so the first broken rule is
// the one reported.
#include <boost/url/parse.hpp>

#include <cctype>

#include "nvr/core/camera.h"

namespace morvane::nvr {

namespace {

namespace urls = boost::urls;

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

// Characters, not bytes: every byte that does not continue a UTF-8 sequence.
size_t countChars(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

bool oneOf(std::string_view v, std::initializer_list<std::string_view> set) {
  for (std::string_view s : set) {
    if (v == s) return true;
  }
  return false;
}

bool validDeviceURL(std::string_view address) {
  if (address.size() > 2048) return false;
  auto u = urls::parse_uri(address);
  if (!u) return false;
  bool http = equalFold(u->scheme(), "http") || equalFold(u->scheme(), "https");
  return http && !u->encoded_host().empty() && !u->has_userinfo() && !u->has_fragment();
}

// The main stream address must carry both a user name and a password, which
// the ONVIF client reuses for the device service.
bool streamHasCredentials(std::string_view address) {
  auto u = urls::parse_uri(address);
  return u && u->has_userinfo() && !u->encoded_user().empty() && u->has_password() &&
         !u->encoded_password().empty();
}

morvane::Status invalid(const char* message) { return fail(message, ErrorKind::Invalid); }

}  // namespace

bool validateURL(std::string_view address) {
  if (address.find_first_of("\r\n") != std::string_view::npos) return false;
  auto u = urls::parse_uri(address);
  if (!u) return false;
  bool rtsp = equalFold(u->scheme(), "rtsp") || equalFold(u->scheme(), "rtsps");
  return rtsp && !u->encoded_host().empty();
}

morvane::Status Camera::validate() const {
  Camera c = *this;
  c.motionDefaults();

  if (!oneOf(c.MotionEngine, {"difference", "mog2", "knn", "onvif"})) {
    return invalid("unknown motion detector");
  }
  if (!oneOf(c.MotionFallback, {"", "difference", "mog2", "knn"})) {
    return invalid("choose a local fallback detector or keep all footage");
  }
  if (c.MotionEngine == "onvif") {
    if (!validDeviceURL(c.ONVIFDeviceURL)) {
      return invalid("enter an HTTP(S) ONVIF device-service URL without embedded credentials");
    }
    std::string_view token = trimSpace(c.ONVIFSourceToken);
    if (token.empty() || token.size() > 128) return invalid("enter the ONVIF video source token");
    if (!streamHasCredentials(c.URL)) {
      return invalid("ONVIF uses the username and password in the RTSP URL");
    }
  }
  if (c.MotionMinArea < 0.05 || c.MotionMinArea > 25 || c.MotionConfirm < 1 ||
      c.MotionConfirm > 6) {
    return invalid("invalid motion area or confirmation frames");
  }
  std::string_view name = trimSpace(c.Name);
  if (name.empty() || countChars(name) > 80) {
    return invalid("camera name must contain 1\u201380 characters");
  }
  if (!validateURL(c.URL) || (!c.SubURL.empty() && !validateURL(c.SubURL))) {
    return invalid("enter a valid rtsp:// or rtsps:// URL");
  }
  if (!oneOf(c.Mode, {"continuous", "motion", "disabled"})) {
    return invalid("invalid recording mode");
  }
  if (!c.Motion && (c.Mode == "motion" || !c.ScheduleID.empty())) {
    return invalid("motion-only recording requires motion detection");
  }
  if (c.Pre < 0 || c.Pre > 60 || c.Post < 1 || c.Post > 120 || c.Sensitivity < 1 ||
      c.Sensitivity > 100 || c.Zones.size() != kZoneCells) {
    return invalid("invalid motion settings");
  }
  return {};
}

}  // namespace morvane::nvr
