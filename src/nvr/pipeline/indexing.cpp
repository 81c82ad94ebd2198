// Segment indexing: a segment counts as recorded once its bytes and directory
// entry are on disk and its row is in the database, in that order (steps 3 to
// 5 of docs/design/durability.md).
#include <chrono>

#include "nvr/core/service.h"

namespace morvane::nvr {

using namespace std::chrono_literals;

morvane::Status Service::indexRecording(const std::function<morvane::Status(const std::string&)>& flush,
                                        const Segment& segment) {
  // Flushing is slow I/O and needs no lock; only the row insertion competes
  // with cleanup, archiving and tiering.
  if (auto st = flush(segment.Path); !st) return wrapped("Could not flush recording to disk", st.error());
  base::MutexLock lock(storageMu);
  auto added = store->AddSegment(segment);
  if (added) return {};
  // A publish repeated after an insert whose outcome was unclear finds its
  // own row: that is success, not a conflict.
  if (auto row = store->Segment(segment.ID);
      row && row->Path == segment.Path && row->CameraID == segment.CameraID && row->Start == segment.Start &&
      row->End == segment.End && row->Size == segment.Size) {
    return {};
  }
  return wrapped("Could not update recording index", added.error());
}

morvane::Status Service::publishRecording(const base::Context& ctx,
                                          const std::function<morvane::Status(const std::string&)>& flush,
                                          const std::function<void()>& retry, const Segment& segment) {
  // The file is never given up: it stays where it is until a later attempt
  // indexes it, or until start-up recovery does after a crash.
  for (;;) {
    auto st = indexRecording(flush, segment);
    if (st) return {};
    retry();
    const std::string message =
        "Recording paused; original files kept. Retrying storage. " + st.error().message();
    status(segment.CameraID, [&](nvr::Status& s) {
      s.State = "error";
      s.Message = message;
    });
    if (!ctx.wait(5s)) return ctx.err();
  }
}

}  // namespace morvane::nvr
