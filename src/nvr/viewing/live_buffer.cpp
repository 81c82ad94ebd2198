#include "nvr/viewing/live_buffer.h"

#include <algorithm>
#include <charconv>
#include <set>
#include <vector>

namespace morvane::nvr {

namespace {

constexpr std::string_view kPlaylist = "index.m3u8";
constexpr std::string_view kSequence = "#EXT-X-MEDIA-SEQUENCE:";
constexpr std::string_view kMap = "#EXT-X-MAP:";
constexpr std::string_view kMapURI = "#EXT-X-MAP:URI=";
constexpr std::string_view kInf = "#EXTINF:";

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view space = " \t\r\n\v\f";
  size_t a = s.find_first_not_of(space);
  if (a == std::string_view::npos) return {};
  return s.substr(a, s.find_last_not_of(space) - a + 1);
}

std::string_view lastElement(std::string_view uri) {
  size_t slash = uri.rfind('/');
  return slash == std::string_view::npos ? uri : uri.substr(slash + 1);
}

// One media entry of a playlist: its tag lines and the bare file name.
struct Entry {
  std::vector<std::string> lines;
  std::string file;
};

struct Manifest {
  uint64_t sequence = 0;
  std::vector<std::string> header;  // with the map line rewritten to the bare name
  std::string init;
  std::vector<Entry> entries;
};

Result<Manifest> parseManifest(std::string_view text) {
  Manifest m;
  std::optional<Entry> open;  // an entry whose URI has not come yet
  std::string_view rest = trimSpace(text);
  while (true) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);

    if (line.starts_with(kSequence)) {
      std::string_view digits = line.substr(kSequence.size());
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), m.sequence);
      if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
        return fail("invalid media sequence");
      }
    }

    if (line.starts_with(kMap)) {
      std::string_view quoted = line.substr(std::min(line.size(), kMapURI.size()));
      if (!line.starts_with(kMapURI) || quoted.size() < 2 || quoted.front() != '"' ||
          quoted.find('"', 1) != quoted.size() - 1) {
        return fail("invalid initialization section");
      }
      std::string_view name = lastElement(quoted.substr(1, quoted.size() - 2));
      if (!validLiveFile(name) || !endsWith(name, ".mp4")) return fail("invalid initialization filename");
      m.init = std::string(name);
      m.header.push_back(std::string(kMapURI) + "\"" + m.init + "\"");
    } else if (line == "#EXT-X-ENDLIST") {
      // A finished packager's list must not tell players the stream ended.
    } else if (open || line.starts_with(kInf)) {
      if (!open) open.emplace();
      if (!line.empty() && !line.starts_with("#")) {
        std::string_view name = lastElement(line);
        if (!validLiveFile(name) || name == kPlaylist) return fail("invalid segment name");
        open->file = std::string(name);
        open->lines.push_back(open->file);
        m.entries.push_back(std::move(*open));
        open.reset();
      } else {
        open->lines.push_back(std::string(line));
      }
    } else {
      m.header.push_back(std::string(line));
    }

    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return m;
}

}  // namespace

bool validLiveFile(std::string_view name) {
  if (name == kPlaylist) return true;
  std::string_view stem;
  for (std::string_view ext : {".ts", ".m4s", ".mp4"}) {
    if (endsWith(name, ext)) stem = name.substr(0, name.size() - ext.size());
  }
  if (stem.empty() || stem.size() > 80) return false;
  return std::all_of(stem.begin(), stem.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

LiveBuffer::LiveBuffer(std::function<TimePoint()> now) : now_(std::move(now)) {}

Status LiveBuffer::put(const std::string& name, std::string data) {
  base::MutexLock lock(mu_);
  if (name == kPlaylist) return publishLocked(data);
  if (data.size() > kMaxChunkBytes) return fail("live segment exceeds memory limit");

  if (auto it = chunks_.find(name); it != chunks_.end()) eraseLocked(it);
  bytes_ += data.size();
  chunks_[name] = Chunk{std::make_shared<const std::string>(std::move(data)), ++order_, false};

  // Evict the oldest files, never the initialization file the current list
  // depends on. The served list may name what went, so it is withdrawn until
  // the pending one is republished below.
  while (bytes_ > kMaxBytes || chunks_.size() > kMaxChunks) {
    auto oldest = chunks_.end();
    for (auto it = chunks_.begin(); it != chunks_.end(); ++it) {
      if (it->first != init_ && (oldest == chunks_.end() || it->second.order < oldest->second.order)) oldest = it;
    }
    if (oldest == chunks_.end()) break;
    eraseLocked(oldest);
    playlist_.reset();
  }

  // The pending list was accepted before, so it parses again; what changes
  // is which of its files are here.
  if (!pending_.empty()) (void)publishLocked(std::string(pending_));
  return {};
}

Status LiveBuffer::publishPlaylist(std::string_view text) {
  base::MutexLock lock(mu_);
  return publishLocked(text);
}

Status LiveBuffer::publishLocked(std::string_view text) {
  if (!text.starts_with("#EXTM3U")) return fail("invalid playlist");
  auto parsed = parseManifest(text);
  if (!parsed) return fail(parsed.error());
  const Manifest& m = *parsed;

  const uint64_t count = m.entries.size();
  if (m.sequence > UINT64_MAX - count) return fail("invalid media sequence");
  const uint64_t end = m.sequence + count;
  // Uploads can overtake each other; an older list would move viewers back.
  if (haveManifest_ && end < manifestEnd_) return {};
  manifestEnd_ = end;
  haveManifest_ = true;
  pending_ = std::string(text);
  init_ = m.init;

  // Serve only the entries after the last one whose file is missing, so a
  // player never waits on a file that may never come.
  uint64_t missing = 0;
  for (uint64_t i = 0; i < count; ++i) {
    if (!chunks_.contains(m.entries[i].file)) missing = i + 1;
  }
  if ((!init_.empty() && !chunks_.contains(init_)) || missing == count) {
    playlist_.reset();
    return {};
  }

  std::string out;
  std::set<std::string> listed;
  for (const std::string& line : m.header) {
    out += line.starts_with(kSequence) ? std::string(kSequence) + std::to_string(m.sequence + missing) : line;
    out += '\n';
  }
  if (!init_.empty()) listed.insert(init_);
  for (uint64_t i = missing; i < count; ++i) {
    for (const std::string& line : m.entries[i].lines) {
      out += line;
      out += '\n';
    }
    listed.insert(m.entries[i].file);
  }
  playlist_ = std::make_shared<const std::string>(std::move(out));
  updated_ = now_();

  // A viewer that read the previous list may still ask for what dropped out
  // of it; keep the two newest of those, drop the rest.
  std::vector<std::map<std::string, Chunk>::iterator> dropped;
  for (auto it = chunks_.begin(); it != chunks_.end(); ++it) {
    if (listed.contains(it->first)) {
      it->second.published = true;
    } else if (it->second.published) {
      dropped.push_back(it);
    }
  }
  std::sort(dropped.begin(), dropped.end(), [](auto a, auto b) { return a->second.order > b->second.order; });
  for (size_t i = 2; i < dropped.size(); ++i) eraseLocked(dropped[i]);
  return {};
}

void LiveBuffer::eraseLocked(std::map<std::string, Chunk>::iterator it) {
  bytes_ -= it->second.data->size();
  chunks_.erase(it);
}

bool LiveBuffer::freshLocked() const { return playlist_ && now_() - updated_ < kFresh; }

std::optional<LiveBuffer::File> LiveBuffer::get(const std::string& name) {
  base::MutexLock lock(mu_);
  if (name == kPlaylist) {
    if (!freshLocked()) return std::nullopt;
    return File{playlist_, updated_};
  }
  auto it = chunks_.find(name);
  if (it == chunks_.end()) return std::nullopt;
  return File{it->second.data, updated_};
}

LiveBuffer::Stats LiveBuffer::stats() {
  base::MutexLock lock(mu_);
  return Stats{bytes_, freshLocked()};
}

void LiveBuffer::reset() {
  base::MutexLock lock(mu_);
  chunks_.clear();
  playlist_.reset();
  pending_.clear();
  init_.clear();
  manifestEnd_ = 0;
  haveManifest_ = false;
  bytes_ = 0;
  updated_ = {};
}

}  // namespace morvane::nvr
