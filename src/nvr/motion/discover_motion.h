// Finding the motion helper program and checking the version it reports, done
// once while the service is made (Service::discoverMotion). Safe for
// concurrent use.
#pragma once

#include <string>

#include "base/context.h"

namespace morvane::nvr {

// "bin/morvane-motion" under the working directory when it is an executable
// file, else "morvane-motion" found on PATH; empty when neither exists.
std::string findMotionHelper();

// The version the helper at path reports for "--version" within 2 s: its
// output must be the protocol tag "morvane-motion-v1" and one more word of
// fewer than 32 characters, which is returned. Empty for anything else,
// including a failed run.
std::string motionHelperVersion(const base::Context& ctx, const std::string& path);

}  // namespace morvane::nvr
