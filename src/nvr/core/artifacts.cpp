// reconcileArtifacts: the start-up pass over derived files. A crash can leave
// a cache copy or thumbnail written but never recorded, or recorded for a
// segment that has since been deleted; this pass runs before any worker, so
// nothing is writing into these folders while it looks.
#include <filesystem>

#include "nvr/core/service.h"
#include "startup/tracker.h"

namespace morvane::nvr {

namespace {

// The segment a derived file belongs to: its name without the extension and
// without the "-compat" of a converted copy.
std::string segmentOf(const std::string& name) {
  std::string stem = name.substr(0, name.rfind('.'));
  static const std::string compat = "-compat";
  if (stem.size() > 6 && stem.ends_with(compat)) stem.resize(stem.size() - compat.size());
  return stem;
}

}  // namespace

void Service::reconcileArtifacts() {
  startup::Tracker* tracker = opt.Startup.get();
  for (const char* folder : {"cache", "thumbnails"}) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(opt.Data + "/" + folder, ec), end; !ec && it != end;
         it.increment(ec)) {
      const auto& entry = *it;
      std::error_code fileEc;
      if (!entry.is_regular_file(fileEc)) continue;
      startup::Count(tracker, "scanned");
      const std::string path = entry.path().string();
      const std::string name = entry.path().filename().string();
      if (name.ends_with(".tmp")) {
        std::filesystem::remove(entry.path(), fileEc);
        continue;
      }

      bool linked = false, segmentExists = false;
      const std::string segment = segmentOf(name);
      {
        Store::Conn c(*store);
        auto st = c->prepare(
            "SELECT EXISTS(SELECT 1 FROM artifacts a JOIN segments v ON v.id=a.segment_id WHERE a.path=?),"
            "EXISTS(SELECT 1 FROM segments WHERE id=?)");
        if (!st) continue;
        st->bindAll(path, segment);
        auto row = st->step();
        if (!row || !*row) continue;
        linked = st->boolean(0);
        segmentExists = st->boolean(1);
      }
      if (linked) {
        startup::Count(tracker, "skipped");
      } else if (!segmentExists) {
        std::filesystem::remove(entry.path(), fileEc);
      } else {
        auto size = entry.file_size(fileEc);
        if (!fileEc) (void)store->Artifact(path, segment, static_cast<int64_t>(size));
      }
    }
  }
}

}  // namespace morvane::nvr
