#include "helper_protocol.h"

#include <chrono>
#include <istream>
#include <ostream>
#include <sstream>

#include <opencv2/core/version.hpp>

#include "picture.h"

namespace morvane::motion {

std::string versionLine() { return std::string("morvane-motion-v1 ") + CV_VERSION + "\n"; }

std::string replyLine(const Finding& f, long microseconds) {
  // The stream's default float form: at most 6 significant digits, and no
  // exponent for any score a picture can give (the smallest above 0 is one
  // pixel, 0.00694444).
  std::ostringstream line;
  line << f.score << ' ' << int(f.active) << ' ' << int(f.ready) << ' ' << microseconds << ' ' << f.box.x << ' '
       << f.box.y << ' ' << f.box.width << ' ' << f.box.height << '\n';
  return line.str();
}

int runPictureLoop(MotionDetector& detector, std::istream& in, std::ostream& out) {
  char* picture = reinterpret_cast<char*>(detector.picture());
  for (;;) {
    in.read(picture, kPictureBytes);
    std::streamsize got = in.gcount();
    if (got == 0) return kExitOK;
    if (got < static_cast<std::streamsize>(kPictureBytes)) return kExitUsage;

    auto start = std::chrono::steady_clock::now();
    Finding f = detector.step();
    auto spent = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);

    // Flushed per picture: the recorder waits for this line before it
    // writes the next picture.
    out << replyLine(f, spent.count()) << std::flush;
    if (!out) return kExitFailed;
  }
}

}  // namespace morvane::motion
