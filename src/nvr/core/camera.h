// The camera records shared by the whole recorder: Camera (the stored
// configuration), Status (the in-memory runtime condition), CameraView (the
// API form) and Retention (the global storage limits), with their JSON forms,
// motion defaults and validation. Plain values; thread-compatible.
#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace morvane::nvr {

// Within this namespace `Status` is the camera's runtime record below;
// morvane::Status (Result<void>) must be written in full.

inline constexpr int kZoneCells = 48;

struct Camera {
  bool Removed = false;
  std::string ID;
  std::string Name;
  std::string URL;
  std::string SubURL;
  std::string Mode = "continuous";
  std::string ScheduleID;
  bool Audio = true;
  bool Motion = true;
  std::string MotionEngine = "difference";
  std::string MotionFallback;
  bool localFallback = false;  // runtime flag of motion detection; never stored
  std::string ONVIFDeviceURL;
  std::string ONVIFSourceToken;
  double MotionMinArea = 0.15;
  int MotionConfirm = 2;
  int Sensitivity = 60;
  std::vector<bool> Zones = std::vector<bool>(kZoneCells, true);
  int Pre = 8;
  int Post = 12;
  std::string VideoCodec;
  std::string AudioCodec;
  int Width = 0;
  int Height = 0;

  // Fills in an empty engine, a zero minimum area and a zero confirmation count.
  void motionDefaults();
  // The first rule this configuration breaks, as an Invalid error whose text
  // is the message shown to the user.
  morvane::Status validate() const;
};

struct Status {
  std::string MotionSource;
  std::string MotionActiveEngine;
  std::string MotionFallbackState;
  int64_t MotionFallbackLastFrame = 0;
  std::string MotionConnection;
  std::string CameraMotion;
  int64_t MotionEventReceived = 0;
  std::string MotionEventCameraTime;
  int64_t MotionEventLastPull = 0;
  int64_t MotionEventExpires = 0;
  std::string MotionEventProblem;
  std::string State;
  std::string Message;
  int64_t LastSegment = 0;
  double MotionScore = 0;
  double MotionFPS = 0;
  double MotionCPU = 0;
  int MotionPID = 0;
  int RecorderPID = 0;
  std::string MotionState;
  int MotionDetectorPID = 0;
  double MotionDecodeCPU = 0;
  double MotionDetectorCPU = 0;
  double MotionProcessMS = 0;
  int64_t MotionLastFrame = 0;
  int64_t MotionUncertainUntil = 0;  // not serialised
  std::array<int, 4> MotionBox{};
};

// The camera as the API shows it. Its JSON never carries the stream
// addresses: they hold credentials.
struct CameraView : Camera {
  nvr::Status Status;
  bool HasSub = false;
  std::string EffectiveMode;
  std::string ScheduleName;
};

struct Retention {
  int Days = 7;
  double MaxGB = 20;
  bool Forever = false;
};

// True for an rtsp:// or rtsps:// address (scheme in any case) with a host
// name and no carriage return or line feed anywhere.
bool validateURL(std::string_view address);

// JSON forms, keys in field order; keys marked "omitted when empty" are left
// out for false, zero and empty values.
void to_json(nlohmann::ordered_json& j, const Camera& c);
void to_json(nlohmann::ordered_json& j, const Status& s);
void to_json(nlohmann::ordered_json& j, const CameraView& v);
void to_json(nlohmann::ordered_json& j, const Retention& r);

// Decoding over an existing value: keys present (and not null) replace the
// field, missing keys keep it, unknown keys are ignored. A value of the wrong
// JSON type (or a fraction for an integer field) is an error and leaves the
// record unchanged.
morvane::Status fromJSON(const nlohmann::ordered_json& j, Camera& c);
morvane::Status fromJSON(const nlohmann::ordered_json& j, Retention& r);

}  // namespace morvane::nvr
