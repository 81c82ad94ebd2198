// Static files: serving a file with its content type, Last-Modified, single
// byte ranges, If-Modified-Since and If-Range; and FileServer, the handler
// for a directory of built web assets. Thread-compatible functions; a
// FileServer is safe for concurrent use. Used by the web interface routes and
// by download handlers (recordings, exports).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace morvane::http {

class Request;
class ResponseWriter;

// The content type for a file name, by its extension; "application/octet-stream"
// for an unknown one.
std::string_view contentTypeFor(std::string_view name);

// Answers r with size bytes of the open file fd, read with pread from offset
// 0 (the descriptor's position is untouched). name gives the content type
// unless the handler set one; a modTime at the epoch means unknown (no
// Last-Modified, no conditions). A single range "bytes=a-b", "a-" or "-n" gets
// 206 with Content-Range; an unsatisfiable one 416 with "bytes */size"; several
// ranges or a malformed header get the whole file. Stops early when the
// request's context ends.
void serveContent(ResponseWriter& w, Request& r, std::string_view name,
                  std::chrono::system_clock::time_point modTime, int fd, uint64_t size);

// As serveContent for the size bytes of fd that begin at offset, served as if
// they were the whole file (lengths and ranges count from offset).
void serveSection(ResponseWriter& w, Request& r, std::string_view name,
                  std::chrono::system_clock::time_point modTime, int fd, uint64_t offset, uint64_t size);

// Opens path and serves it with serveContent: 404 when it is missing or not a
// regular file, 403 when it may not be read.
void serveFile(ResponseWriter& w, Request& r, const std::string& path);

// Serves the files under root by request path, for every method: "/" and other
// directories give their "index.html" (directories are never listed), ".."
// cannot leave root, and a missing file is 404.
class FileServer {
 public:
  explicit FileServer(std::string root) : root_(std::move(root)) {}
  void operator()(ResponseWriter& w, Request& r) const;

 private:
  std::string root_;
};

}  // namespace morvane::http
