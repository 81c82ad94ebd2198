// The activity log's HTTP routes: the paged list, marking entries read and
// archiving them.
#include <limits>
#include <map>

#include "auth/reply.h"
#include "nvr/core/service.h"
#include "nvr/web/front.h"

namespace morvane::nvr {

namespace {

struct ReadBody {
  bool read = false;
  int64_t through = 0;
  int64_t observedAt = 0;
};

void decodeFields(auth::JSONFields& f, ReadBody& b) {
  f.field("read", b.read);
  f.field("through", b.through);
  f.field("observedAt", b.observedAt);
}

struct ArchiveBody {
  std::optional<bool> archived;
};

void decodeFields(auth::JSONFields& f, ArchiveBody& b) { f.field("archived", b.archived); }

// A log entry id from the path: a decimal integer of at least 1.
std::optional<int64_t> entryID(const http::Request& r) {
  auto id = parseInt64(r.pathValue("id"));
  if (!id || *id < 1) return std::nullopt;
  return id;
}

}  // namespace

void Service::listActivity(http::ResponseWriter& w, http::Request& r, const ReplyWriter& reply) {
  int64_t before = std::numeric_limits<int64_t>::max();
  if (auto text = queryValue(r, "before")) {
    auto v = parseInt64(*text);
    if (!v || *v < 1) {
      reply(w, 400, nlohmann::ordered_json{{"error", "Invalid log cursor"}});
      return;
    }
    before = *v;
  }
  const bool unread = r.query("unread") == "1";
  const bool archived = r.query("archived") == "1";
  const int64_t observedAt = unixMillis();

  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  bool hasMore = false, failed = false;
  {
    Store::Conn c(*store);
    auto st = c->prepare(
        "SELECT l.id,l.created,l.last_seen,l.occurrences,l.level,l.category,l.message,l.camera_id,"
        "l.segment_id,l.read_at,l.resolved_at,l.resolution,l.archived_at,EXISTS(SELECT 1 FROM segments s "
        "WHERE s.id=l.segment_id) FROM activity_logs l WHERE l.id<? AND (l.archived_at>0)=? AND (?=0 OR "
        "(l.read_at=0 AND l.level IN ('warning','error'))) ORDER BY l.id DESC LIMIT 51");
    if (!st) {
      failed = true;
    } else {
      st->bindAll(before, archived, unread);
      for (;;) {
        auto row = st->step();
        if (!row) failed = true;
        if (!row || !*row) break;
        if (items.size() == 50) {
          hasMore = true;
          continue;
        }
        items.push_back({{"id", st->int64(0)},
                         {"created", st->int64(1)},
                         {"lastSeen", st->int64(2)},
                         {"occurrences", st->int64(3)},
                         {"level", st->text(4)},
                         {"category", st->text(5)},
                         {"message", st->text(6)},
                         {"cameraId", st->text(7)},
                         {"cameraName", ""},
                         {"segmentId", st->text(8)},
                         {"readAt", st->int64(9)},
                         {"archivedAt", st->int64(12)},
                         {"resolvedAt", st->int64(10)},
                         {"resolution", st->text(11)},
                         {"hasOriginal", st->boolean(13)}});
      }
    }
  }
  if (failed) {
    reply(w, 500, nlohmann::ordered_json{{"error", "Could not load logs"}});
    return;
  }
  {
    base::ReaderLock lock(mu);
    for (auto& item : items) {
      auto cam = cameras.find(item["cameraId"].get<std::string>());
      if (cam != cameras.end()) item["cameraName"] = cam->second.Name;
    }
  }
  reply(w, 200,
        nlohmann::ordered_json{
            {"items", std::move(items)}, {"hasMore", hasMore}, {"unread", unreadActivity()}, {"observedAt", observedAt}});
}

// The condition on `created` keeps an entry that appeared after the user's
// view was loaded from being marked read unseen; one that merely gained
// occurrences since is still marked.
void Service::activityRead(http::ResponseWriter& w, http::Request& r) {
  ReadBody body;
  if (!readJSON(w, r, body)) return;
  const int64_t now = unixMillis();
  if (body.observedAt <= 0 || body.observedAt > now) {
    auth::Error(w, 400, "Refresh logs before marking them read");
    return;
  }
  const int64_t readAt = body.read ? now : 0;
  const bool one = !r.pathValue("id").empty();
  morvane::Status st;
  if (one) {
    auto id = entryID(r);
    if (!id) {
      auth::Error(w, 400, "Invalid log entry");
      return;
    }
    Store::Conn c(*store);
    st = c->exec("UPDATE activity_logs SET read_at=? WHERE id=? AND created<=?", readAt, *id, body.observedAt);
  } else {
    if (!body.read || body.through <= 0) {
      auth::Error(w, 400, "Choose which logs to mark read");
      return;
    }
    Store::Conn c(*store);
    st = c->exec("UPDATE activity_logs SET read_at=? WHERE id<=? AND created<=?", now, body.through,
                 body.observedAt);
  }
  if (!st) {
    auth::Error(w, 500, one ? "Could not update log" : "Could not update logs");
    return;
  }
  reply(w, 200, nlohmann::ordered_json{{"unread", unreadActivity()}});
}

// Archiving also marks the entry read; restoring leaves read_at alone.
void Service::activityArchive(http::ResponseWriter& w, http::Request& r) {
  auto id = entryID(r);
  if (!id) {
    auth::Error(w, 400, "Invalid log entry");
    return;
  }
  ArchiveBody body;
  if (!readJSON(w, r, body)) return;
  if (!body.archived) {
    auth::Error(w, 400, "Choose archive or restore");
    return;
  }
  const int64_t now = unixMillis();
  const bool archived = *body.archived;
  int64_t changed = 0;
  morvane::Status st;
  {
    Store::Conn c(*store);
    st = c->exec("UPDATE activity_logs SET archived_at=?,read_at=CASE WHEN ? THEN ? ELSE read_at END WHERE id=?",
                 archived ? now : 0, archived, now, *id);
    if (st) changed = c->changes();
  }
  if (!st) {
    auth::Error(w, 500, "Could not update archived log");
  } else if (changed == 0) {
    auth::Error(w, 404, "Log entry not found");
  } else {
    reply(w, 200, nlohmann::ordered_json{{"unread", unreadActivity()}});
  }
}

}  // namespace morvane::nvr
