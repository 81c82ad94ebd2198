/*
 * Builds ffmpeg's command line for a camera's motion pictures and reads each fixed-size picture
 * from the decoder's output pipe. readPicture loops because one read may return fewer bytes than a
 * whole picture.
 */
#include "nvr/motion/motion_decoder.h"

#include <unistd.h>

#include <cerrno>

namespace morvane::nvr {

std::vector<std::string> motionDecoderArguments(const std::string& relayRTSP, const Camera& camera) {
  const std::string stream = "rtsp://" + relayRTSP + "/" + camera.ID + (camera.SubURL.empty() ? "" : "_sub");
  return {"-hide_banner", "-loglevel", "error", "-nostdin", "-threads", "1", "-rtsp_transport", "tcp",
          "-timeout", "10000000", "-i", stream, "-an", "-sn",
          "-filter_threads", "1", "-vf", "fps=2,scale=160:90:flags=fast_bilinear,format=gray",
          "-threads", "1", "-f", "rawvideo", "pipe:1"};
}

morvane::Status readPicture(int fd, std::span<uint8_t> picture) {
  size_t got = 0;
  while (got < picture.size()) {
    ssize_t n = ::read(fd, picture.data() + got, picture.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failErrno("read motion picture", errno);
    if (n == 0) return fail("motion decoder output ended", ErrorKind::Closed);
    got += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace morvane::nvr
