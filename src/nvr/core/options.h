// Options: the recorder's start options, filled from the command line by the
// entry and completed by the service constructor. A plain value.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace morvane::startup {
class Tracker;
}

namespace morvane::nvr {

struct Options {
  std::string Data;         // private runtime directory (made absolute by New)
  std::string Web;          // built web assets
  std::string RelayBinary;  // the relay program
  std::string RelayHTTP;    // private relay API address
  std::string RelayRTSP;    // private relay RTSP address
  std::string RelayWebRTC;  // private WebRTC address
  bool Synthetic = false;   // synthetic camera source and seed camera
  std::vector<std::string> AllowedHosts;  // extra allowed host names, normalised by New
  bool RequireLogin = false;
  std::string MotionBinary;  // the motion helper; empty: discovered
  std::shared_ptr<startup::Tracker> Startup;
};

}  // namespace morvane::nvr
