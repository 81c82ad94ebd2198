// The helper's side of the pipe protocol with the recorder: the version line,
// the reply line per picture, and the loop that reads pictures from standard
// input until it ends. Not thread-safe; main runs it on the only thread.
#pragma once

#include <iosfwd>
#include <string>

#include "detector.h"

namespace morvane::motion {

// Exit statuses of the program.
constexpr int kExitOK = 0;
constexpr int kExitFailed = 1;  // a library failure, or standard output failed
constexpr int kExitUsage = 2;   // bad arguments, or input cut inside a picture

// "morvane-motion-v1 <OpenCV version>\n"; the first line of every run and the
// whole answer to "--version". The recorder's handshake checks the tag.
std::string versionLine();

// "<score> <active> <ready> <microseconds> <left> <top> <width> <height>\n".
std::string replyLine(const Finding& f, long microseconds);

// Reads whole pictures from in, steps the detector on each and writes and
// flushes one reply line per picture to out. Returns kExitOK when in ends at
// a picture boundary, kExitUsage when it ends inside a picture and
// kExitFailed as soon as out fails. Library failures propagate as exceptions.
int runPictureLoop(MotionDetector& detector, std::istream& in, std::ostream& out);

}  // namespace morvane::motion
