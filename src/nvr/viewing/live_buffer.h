// LiveBuffer: the memory of one live session. The packager uploads its HLS
// playlist and fragments here; viewers read a playlist rebuilt so that it
// names only files held in memory, with a media sequence that stays
// consistent with what they have seen. Safe for concurrent use: the upload
// receiver writes, viewer requests and the status summary read.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/mutex.h"
#include "base/slots.h"

namespace morvane::nvr {

// "index.m3u8", or a stem of 1 to 80 characters of [a-z0-9_-] followed by
// ".ts", ".m4s" or ".mp4".
bool validLiveFile(std::string_view name);

class LiveBuffer {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  static constexpr size_t kMaxChunkBytes = 8 * 1024 * 1024;
  static constexpr size_t kMaxBytes = 32 * 1024 * 1024;
  static constexpr size_t kMaxChunks = 16;
  // A served playlist counts as current this long after its publication.
  static constexpr std::chrono::seconds kFresh{20};

  // now is the wall clock; tests pass their own.
  explicit LiveBuffer(std::function<TimePoint()> now = std::chrono::system_clock::now);
  LiveBuffer(const LiveBuffer&) = delete;
  LiveBuffer& operator=(const LiveBuffer&) = delete;

  // Stores an upload whose name the caller has validated: the playlist is
  // accepted through publishPlaylist, any other file kept as a chunk.
  Status put(const std::string& name, std::string data) EXCLUDES(mu_);

  struct File {
    std::shared_ptr<const std::string> data;
    TimePoint updated;  // the last publication of the playlist
  };
  // The served playlist for "index.m3u8" (nothing once it is stale), else the
  // chunk of that name; nothing when there is none.
  std::optional<File> get(const std::string& name) EXCLUDES(mu_);

  struct Stats {
    uint64_t bytes = 0;
    bool ready = false;  // a playlist is served and still fresh
  };
  Stats stats() EXCLUDES(mu_);

  // Forgets every file and playlist; the chunk counter keeps counting.
  void reset() EXCLUDES(mu_);

  // Accepts an uploaded playlist and republishes what can be served of it.
  Status publishPlaylist(std::string_view text) EXCLUDES(mu_);

  // One upload is processed at a time; at most four are processing or
  // waiting. Taken by the upload receiver.
  base::Slots uploads{1};
  base::Slots requests{4};

 private:
  struct Chunk {
    std::shared_ptr<const std::string> data;
    uint64_t order = 0;      // the buffer's counter when it was stored
    bool published = false;  // named by a served playlist at least once
  };

  Status publishLocked(std::string_view text) REQUIRES(mu_);
  void eraseLocked(std::map<std::string, Chunk>::iterator it) REQUIRES(mu_);
  bool freshLocked() const REQUIRES(mu_);

  const std::function<TimePoint()> now_;

  base::Mutex mu_;
  std::map<std::string, Chunk> chunks_ GUARDED_BY(mu_);
  std::shared_ptr<const std::string> playlist_ GUARDED_BY(mu_);  // null while nothing is served
  std::string pending_ GUARDED_BY(mu_);  // the last accepted upload, republished as files arrive
  std::string init_ GUARDED_BY(mu_);     // the initialization file it names
  uint64_t manifestEnd_ GUARDED_BY(mu_) = 0;  // its media sequence + entry count
  bool haveManifest_ GUARDED_BY(mu_) = false;
  uint64_t bytes_ GUARDED_BY(mu_) = 0;
  uint64_t order_ GUARDED_BY(mu_) = 0;  // never reset
  TimePoint updated_ GUARDED_BY(mu_){};
};

}  // namespace morvane::nvr
