// The recording routes of the API: a camera's segments, timeline, recording
// periods and motion events over a time range; one segment, its protection
// flag, its original file and its thumbnail.
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "auth/reply.h"
#include "base/fd.h"
#include "http/static_files.h"
#include "nvr/core/service.h"
#include "nvr/viewing/segment_cache.h"
#include "nvr/web/front.h"

namespace morvane::nvr {

namespace {

using nlohmann::ordered_json;
using namespace std::chrono_literals;

struct ProtectionBody {
  bool isProtected = false;
};

void decodeFields(auth::JSONFields& f, ProtectionBody& b) { f.field("protected", b.isProtected); }

// One of the camera's index lists over the request's time range, or the
// route's own 500 message.
template <class List>
void replyList(http::ResponseWriter& w, http::Request& r, List (Store::*query)(const std::string&, int64_t, int64_t),
               Store& store, const char* failure) {
  auto [from, to] = timeRange(r, unixMillis());
  auto list = (store.*query)(r.pathValue("id"), from, to);
  if (!list) return auth::Error(w, 500, failure);
  reply(w, 200, ordered_json(*list));
}

// A file name as a quoted string: quotes and backslashes escaped, control
// characters as \xNN.
std::string quoted(const std::string& name) {
  static const char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : name) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

bool exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

}  // namespace

void Service::listRecordings(http::ResponseWriter& w, http::Request& r) {
  replyList(w, r, &Store::Segments, *store, "Could not read recordings");
}

void Service::listTimeline(http::ResponseWriter& w, http::Request& r) {
  replyList(w, r, &Store::Timeline, *store, "Could not read timeline");
}

void Service::listRecordingPeriods(http::ResponseWriter& w, http::Request& r) {
  replyList(w, r, &Store::RecordingPeriods, *store, "Could not read recording periods");
}

void Service::listEvents(http::ResponseWriter& w, http::Request& r) {
  replyList(w, r, &Store::Events, *store, "Could not read events");
}

void Service::getRecording(http::ResponseWriter& w, http::Request& r) {
  auto segment = store->Segment(r.pathValue("id"));
  if (!segment) return auth::Error(w, 404, "Recording not found");
  reply(w, 200, ordered_json(*segment));
}

// Either value marks the segment kept: a segment the user looked at and
// decided about is never buffer footage again.
void Service::protectRecording(http::ResponseWriter& w, http::Request& r) {
  ProtectionBody body;
  if (!readJSON(w, r, body)) return;
  int64_t changed;
  {
    base::MutexLock media(mediaMu);
    Store::Conn c(*store);
    if (!c->exec("UPDATE segments SET protected=?,retained=1 WHERE id=?", body.isProtected, r.pathValue("id"))) {
      return auth::Error(w, 500, "Could not update protection");
    }
    changed = c->changes();
  }
  if (changed == 0) return auth::Error(w, 404, "Recording not found");
  reply(w, 200, ordered_json{{"protected", body.isProtected}});
}

// The file is opened under mediaMu and served after it is released: an open
// descriptor stays readable even if cleanup removes the name meanwhile.
void Service::downloadOriginal(http::ResponseWriter& w, http::Request& r) {
  Result<Segment> segment = fail("not looked up");
  base::Fd file;
  {
    base::MutexLock media(mediaMu);
    segment = store->Segment(r.pathValue("id"));
    if (segment) file = base::Fd(::open(segment->Path.c_str(), O_RDONLY | O_CLOEXEC));
  }
  if (!segment) return auth::Error(w, 404, "Recording not found");
  if (!file.valid()) return auth::Error(w, 404, "Recording unavailable");
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return auth::Error(w, 500, "Could not read recording");
  const std::string name = std::filesystem::path(segment->Path).filename().string();
  w.headers().set("Content-Disposition", "attachment; filename=" + quoted(name));
  auto modTime = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  http::serveContent(w, r, name, modTime, file.get(), static_cast<uint64_t>(st.st_size));
}

void Service::recordingThumbnail(http::ResponseWriter& w, http::Request& r) {
  const std::string segmentID = r.pathValue("id");
  // Thumbnail names are segment ids: nothing that could leave the folder.
  if (!validSegmentID(segmentID)) return http::notFound(w);
  const std::string path = opt.Data + "/thumbnails/" + segmentID + ".jpg";
  if (exists(path)) return http::serveFile(w, r, path);

  if (!blockedReason().empty()) return auth::Error(w, 503, "Thumbnails paused while storage is full");
  auto slot = background.take(r.context().withTimeout(4s));
  if (!slot) {
    if (r.context().done()) return;  // the viewer has gone; nobody to answer
    w.headers().set("Retry-After", "2");
    return auth::Error(w, 503, "Thumbnail busy");
  }
  // Another request may have rendered it while this one waited.
  if (!exists(path)) {
    auto segment = store->Segment(segmentID);
    if (!segment || !renderThumbnail(*segment)) return http::notFound(w);
  }
  http::serveFile(w, r, path);
}

}  // namespace morvane::nvr
