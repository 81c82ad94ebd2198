// Thumbnails: one small JPEG still per segment in thumbnails/, rendered by
// ffmpeg one at a time in the whole recorder (the background slot).
//
// The still is written as <segment id>.jpg.tmp and renamed into place under
// mediaMu together with its artifact registration. The artifact row
// references the segment, so a segment removed while its still was being
// rendered makes the registration fail, and the still is deleted again
// instead of lingering unaccounted.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/fd.h"
#include "base/process.h"
#include "nvr/core/service.h"
#include "nvr/viewing/media_slice.h"

namespace morvane::nvr {

namespace {

using namespace std::chrono_literals;

constexpr auto kRenderLimit = 8s;

}  // namespace

bool Service::thumbnail(const Segment& segment) {
  if (!blockedReason().empty()) return false;
  auto slot = background.tryTake();
  if (!slot) return false;
  // The task owns the slot, so the next still can start only once this one
  // is done. (A shared_ptr because tasks must be copyable.)
  auto held = std::make_shared<base::Slot>(std::move(*slot));
  wg.go([this, segment, held] { (void)renderThumbnail(segment); });
  return true;
}

morvane::Status Service::renderThumbnail(const Segment& segment) {
  const base::Context work = ctx.withTimeout(kRenderLimit);
  const std::string path = opt.Data + "/thumbnails/" + segment.ID + ".jpg";
  const std::string tmp = path + ".tmp";

  base::Fd source;
  MediaSlice slice;
  {
    base::MutexLock media(mediaMu);
    auto row = store->Segment(segment.ID);
    if (!row) return fail(row.error());
    auto sliced = mediaSlice(*store, segment.ID);
    if (!sliced) return fail(sliced.error());
    slice = *sliced;
    source = base::Fd(::open(row->Path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!source.valid()) return failErrno("open " + row->Path, errno);
  }

  std::vector<std::string> args = {"-hide_banner", "-loglevel", "error", "-y", "-threads", "1"};
  for (auto& a : slice.inputArgs()) args.push_back(a);
  args.insert(args.end(), {"-i", "/dev/fd/3", "-frames:v", "1", "-vf", "scale=320:-2", "-threads", "1", "-c:v",
                           "mjpeg", "-f", "image2", "-update", "1", tmp});
  auto out = base::command(work, "ffmpeg", args).nice(15).passFile(source.get()).output();
  source.reset();
  if (!out) {
    ::unlink(tmp.c_str());
    return fail(out.error());
  }

  base::MutexLock media(mediaMu);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return failErrno("rename " + tmp, err);
  }
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    int err = errno;
    ::unlink(path.c_str());
    return failErrno("stat " + path, err);
  }
  if (auto registered = store->Artifact(path, segment.ID, info.st_size); !registered) {
    ::unlink(path.c_str());
    return registered;
  }
  return {};
}

}  // namespace morvane::nvr
