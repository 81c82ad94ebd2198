/*
 * Serves file bytes over HTTP with conditional and single-range handling. FileServer::operator()
 * folds the request path under root_ and serveFile takes a fixed path; both open the file with
 * openRegular, then go through serveStat, serveContent and serveSection. serveSection sets
 * Last-Modified, may answer 304, then uses rangeStillValid and parseRange to choose 200, 206 or
 * 416, and streams the chosen bytes with copyOut. Every header must be set on the writer before
 * writeHeader, so serveSection settles them all before it sends the status.
 */
#include "http/static_files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/beast/core/string.hpp>
#include <cerrno>
#include <charconv>
#include <optional>
#include <vector>

#include "http/fd.h"
#include "http/http_date.h"
#include "http/request.h"
#include "http/response.h"

namespace morvane::http {

namespace h = boost::beast::http;
using std::chrono::system_clock;

namespace {

// A span counted from the start of the served section, not from the start of the file.
struct ByteRange {
  uint64_t offset;
  uint64_t length;
};

// Whole means the Range header is ignored and the full section is sent with 200.
enum class RangeKind { Whole, Single, Unsatisfiable };

// Accepts only a string made entirely of decimal digits; an empty string, any other character or a
// value past uint64_t's range gives nullopt.
std::optional<uint64_t> number(std::string_view s) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Strips only spaces and tabs, which is the whitespace allowed around range numbers.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Reads a Range header against a file of size bytes. Anything this server does
// not answer with a part (another unit, bad syntax, several ranges) means the
// whole file.
RangeKind parseRange(std::string_view header, uint64_t size, ByteRange& out) {
  constexpr std::string_view unit = "bytes=";
  if (header.size() < unit.size() || !boost::beast::iequals(header.substr(0, unit.size()), unit)) {
    return RangeKind::Whole;
  }
  std::string_view spec = trim(header.substr(unit.size()));
  // Several ranges would need a multipart body, so a comma falls back to the whole file.
  if (spec.find(',') != std::string_view::npos) return RangeKind::Whole;
  size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return RangeKind::Whole;
  std::string_view first = trim(spec.substr(0, dash)), last = trim(spec.substr(dash + 1));
  // With size 10, "-3" gives length min(3,10)=3 and offset 7, so bytes 7-9; "-20" is clamped to
  // all 10 bytes.
  if (first.empty()) {  // "-n": the last n bytes
    auto n = number(last);
    if (!n) return RangeKind::Whole;
    if (*n == 0 || size == 0) return RangeKind::Unsatisfiable;
    out.length = std::min(*n, size);
    out.offset = size - out.length;
    return RangeKind::Single;
  }
  auto a = number(first);
  if (!a) return RangeKind::Whole;
  uint64_t b = size == 0 ? 0 : size - 1;
  if (!last.empty()) {
    auto end = number(last);
    // A reversed range such as "4-2" is malformed and gives the whole file; this check comes
    // before the size check, so with size 10 "20-10" also gives the whole file rather than 416.
    if (!end || *end < *a) return RangeKind::Whole;
    b = std::min(*end, b);
  }
  // "10-" against 10 bytes starts past the end and is unsatisfiable; "5-100" passes and is clamped
  // to 5-9, length 5.
  if (*a >= size) return RangeKind::Unsatisfiable;
  out.offset = *a;
  out.length = b - *a + 1;
  return RangeKind::Single;
}

// If-Range with a date: the range counts only when the file has not changed
// since exactly that second. Entity tags are not issued here, so one never
// matches.
bool rangeStillValid(const Request& r, std::optional<system_clock::time_point> modified) {
  std::string ifRange = r.header("If-Range");
  if (ifRange.empty()) return true;
  auto when = parseHTTPDate(ifRange);
  // An entity tag, or any text that is not a date, fails to parse and cancels the range, as does
  // an unknown modification time.
  return when && modified && *when == *modified;
}

// Sends length bytes from offset in chunks of up to 128 KiB, using pread so the descriptor's
// position is never moved, and checks the request's context before each chunk.
void copyOut(ResponseWriter& w, Request& r, int fd, uint64_t offset, uint64_t length) {
  std::vector<char> buf(128 * 1024);
  while (length > 0 && !r.context().done()) {
    ssize_t n = ::pread(fd, buf.data(), std::min<uint64_t>(buf.size(), length), static_cast<off_t>(offset));
    // An interrupted read is retried at the same offset.
    if (n < 0 && errno == EINTR) continue;
    // A file that shrank or failed leaves the body short; the server then
    // closes the connection so the client cannot take it as complete.
    if (n <= 0) return;
    // A failed write means the client is gone, so the rest is not read.
    if (!w.write(std::string_view(buf.data(), static_cast<size_t>(n)))) return;
    offset += static_cast<uint64_t>(n);
    length -= static_cast<uint64_t>(n);
  }
}

// Opens a regular file for serving; fills st. Non-blocking, so a FIFO put in
// place of a file cannot stall the request.
Fd openRegular(const std::string& path, struct stat& st, int& err) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) {
    err = errno;
    // err holds the open failure for serveOpenError.
    return fd;
  }
  if (::fstat(fd.get(), &st) != 0) {
    err = errno;
    // A stat failure also gives an invalid Fd, with err taken from fstat.
    return Fd();
  }
  return fd;
}

// Maps open errors to statuses: permission errors give 403, path-lookup errors give 404, and
// anything else gives 500.
void serveOpenError(ResponseWriter& w, int err) {
  if (err == EACCES || err == EPERM) {
    textError(w, 403, "403 Forbidden");
  } else if (err == ENOENT || err == ENOTDIR || err == ELOOP || err == ENAMETOOLONG) {
    notFound(w);
  } else {
    textError(w, 500, "500 Internal Server Error");
  }
}

void serveStat(ResponseWriter& w, Request& r, const std::string& name, int fd, const struct stat& st) {
  // Converts the nanosecond st_mtim; a file stamped exactly at the epoch comes out as the default
  // time_point and is served as if its time were unknown.
  auto modTime = system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  serveContent(w, r, name, modTime, fd, static_cast<uint64_t>(st.st_size));
}

}  // namespace

std::string_view contentTypeFor(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"css", "text/css; charset=utf-8"},
      {"gif", "image/gif"},
      {"htm", "text/html; charset=utf-8"},
      {"html", "text/html; charset=utf-8"},
      {"ico", "image/x-icon"},
      {"jpeg", "image/jpeg"},
      {"jpg", "image/jpeg"},
      {"js", "text/javascript; charset=utf-8"},
      {"json", "application/json"},
      {"m3u8", "application/vnd.apple.mpegurl"},
      {"m4s", "video/iso.segment"},
      {"map", "application/json"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"mkv", "video/x-matroska"},
      {"mp4", "video/mp4"},
      {"png", "image/png"},
      {"svg", "image/svg+xml"},
      {"ts", "video/mp2t"},
      {"txt", "text/plain; charset=utf-8"},
      {"wasm", "application/wasm"},
      {"webp", "image/webp"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
  };
  // Only a dot after the last slash starts an extension, so "v1.2/readme" gives the fallback type.
  size_t dot = name.rfind('.');
  size_t slash = name.rfind('/');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && slash > dot)) {
    return "application/octet-stream";
  }
  std::string ext(name.substr(dot + 1));
  // The match ignores case: "LOGO.SVG" gives "image/svg+xml".
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  for (auto& [e, type] : kTypes) {
    if (e == ext) return type;
  }
  return "application/octet-stream";
}

void serveContent(ResponseWriter& w, Request& r, std::string_view name,
                  system_clock::time_point modTime, int fd, uint64_t size) {
  serveSection(w, r, name, modTime, fd, 0, size);
}

// offset is added only when the bytes are copied; headers, ranges and Content-Range all count from
// 0 within size.
void serveSection(ResponseWriter& w, Request& r, std::string_view name,
                  system_clock::time_point modTime, int fd, uint64_t offset, uint64_t size) {
  auto& headers = w.headers();
  bool getOrHead = r.method() == "GET" || r.method() == "HEAD";
  // HTTP dates have whole seconds, so comparisons use the time cut to seconds.
  std::optional<system_clock::time_point> modified;
  // The default time_point stands for an unknown time, which sends no Last-Modified and turns off
  // both date conditions.
  if (modTime != system_clock::time_point()) {
    modified = std::chrono::floor<std::chrono::seconds>(modTime);
    headers.set(h::field::last_modified, formatHTTPDate(*modified));
  }

  // When If-None-Match is present, If-Modified-Since is skipped.
  if (getOrHead && modified && r.header("If-None-Match").empty()) {
    auto since = parseHTTPDate(r.header("If-Modified-Since"));
    // A file stamped 12:00:00.7 is floored to 12:00:00, so "If-Modified-Since: 12:00:00" gets 304.
    if (since && *modified <= *since) {
      // Drops any body headers a handler set, because a 304 carries no body.
      headers.erase(h::field::content_type);
      headers.erase(h::field::content_length);
      w.writeHeader(304);
      return;
    }
  }

  // A content type set by the handler wins over the one guessed from the name.
  if (headers.find(h::field::content_type) == headers.end()) {
    headers.set(h::field::content_type, contentTypeFor(name));
  }
  headers.set(h::field::accept_ranges, "bytes");
  ByteRange part{0, size};
  int status = 200;
  std::string range = r.header("Range");
  if (getOrHead && !range.empty() && rangeStillValid(r, modified)) {
    switch (parseRange(range, size, part)) {
      case RangeKind::Unsatisfiable:
        headers.set(h::field::content_range, fmt::format("bytes */{}", size));
        textError(w, 416, "invalid range: failed to overlap");
        return;
      case RangeKind::Single:
        status = 206;
        headers.set(h::field::content_range,
                    fmt::format("bytes {}-{}/{}", part.offset, part.offset + part.length - 1, size));
        break;
      case RangeKind::Whole:
        part = ByteRange{0, size};
        break;
    }
  }
  // HEAD gets the same Content-Length as GET would, with no body after it.
  headers.set(h::field::content_length, std::to_string(part.length));
  w.writeHeader(status);
  if (r.method() != "HEAD") copyOut(w, r, fd, offset + part.offset, part.length);
}

// Unlike FileServer, a directory is not mapped to an index file; it gets 404.
void serveFile(ResponseWriter& w, Request& r, const std::string& path) {
  struct stat st {};
  int err = 0;
  Fd fd = openRegular(path, st, err);
  if (!fd.valid()) return serveOpenError(w, err);
  if (!S_ISREG(st.st_mode)) return notFound(w);
  serveStat(w, r, path, fd.get(), st);
}

void FileServer::operator()(ResponseWriter& w, Request& r) const {
  // Resolve "." and ".." by name, never above the root.
  std::vector<std::string_view> parts;
  std::string_view rest = r.path();
  // A path containing a NUL byte could not be passed to open, so it is refused as not found.
  if (rest.find('\0') != std::string_view::npos) return notFound(w);
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    // ".." removes the last kept segment and does nothing at the root, so "/../secret.txt"
    // resolves to root_ + "/secret.txt" and the result never leaves root_.
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string path = root_;
  for (std::string_view p : parts) path.append("/").append(p);

  struct stat st {};
  int err = 0;
  Fd fd = openRegular(path, st, err);
  // A directory is served through its index.html; if that file is missing, err comes from the
  // second open.
  if (fd.valid() && S_ISDIR(st.st_mode)) {
    path += "/index.html";
    fd = openRegular(path, st, err);
  }
  if (!fd.valid()) return serveOpenError(w, err);
  // FIFOs, devices and a directory named index.html all give 404.
  if (!S_ISREG(st.st_mode)) return notFound(w);
  serveStat(w, r, path, fd.get(), st);
}

}  // namespace morvane::http
