/*
 * Runs serveFile and FileServer behind a real server on its own thread, sends hand-written
 * requests, and checks each reply's status, body and headers against a table of cases.
 */
#include "http/static_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "http/http_date.h"
#include "http/request.h"
#include "http/response.h"
#include "http/testing.h"
#include "support/temp_dir.h"

namespace morvane::http {
namespace {

namespace fs = std::filesystem;
using testing::ServerThread;

using morvane::testing::TempDir;

// Creates any missing parent folders first, so nested web roots can be built with one call each.
void writeFile(const std::string& path, std::string_view content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << content;
}

// Sets a file's modification time to t (whole seconds).
void setModified(const std::string& path, std::chrono::system_clock::time_point t) {
  // Sets both the access and modification times to the same whole second, so the floored
  // Last-Modified equals date exactly.
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = std::chrono::system_clock::to_time_t(t);
  times[0].tv_nsec = times[1].tv_nsec = 0;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(StaticFiles, RangesAndConditions) {
  TempDir dir;
  std::string file = dir.path() + "/clip.mp4";
  writeFile(file, "0123456789");
  auto modified = std::chrono::system_clock::from_time_t(1700000000);
  setModified(file, modified);
  std::string date = formatHTTPDate(modified);
  // One second before the file's time, so it is older than the file: If-Modified-Since still sends
  // 200, and If-Range cancels the range.
  std::string earlier = formatHTTPDate(modified - std::chrono::seconds(1));
  ServerThread s([&](ResponseWriter& w, Request& r) { serveFile(w, r, file); });

  struct Case {
    std::string method, headers;
    int status;
    std::string body, contentRange;
  };
  // Traced on the ten-byte body: "-20" is clamped to all ten bytes, "4-2" and "lines=" fall back
  // to 200, "-0" is unsatisfiable, and an entity tag in If-Range gives the whole file.
  const Case cases[] = {
      {"GET", "", 200, "0123456789", ""},
      {"GET", "Range: bytes=2-4\r\n", 206, "234", "bytes 2-4/10"},
      {"GET", "Range: bytes=7-\r\n", 206, "789", "bytes 7-9/10"},
      {"GET", "Range: bytes=-3\r\n", 206, "789", "bytes 7-9/10"},
      {"GET", "Range: bytes=5-100\r\n", 206, "56789", "bytes 5-9/10"},
      {"GET", "Range: bytes=-20\r\n", 206, "0123456789", "bytes 0-9/10"},
      {"GET", "Range: bytes=10-\r\n", 416, "invalid range: failed to overlap\n", "bytes */10"},
      {"GET", "Range: bytes=-0\r\n", 416, "invalid range: failed to overlap\n", "bytes */10"},
      {"GET", "Range: bytes=0-1,4-5\r\n", 200, "0123456789", ""},
      {"GET", "Range: bytes=4-2\r\n", 200, "0123456789", ""},
      {"GET", "Range: lines=1-2\r\n", 200, "0123456789", ""},
      {"GET", "If-Modified-Since: " + date + "\r\n", 304, "", ""},
      {"GET", "If-Modified-Since: " + earlier + "\r\n", 200, "0123456789", ""},
      {"GET", "Range: bytes=2-4\r\nIf-Range: " + date + "\r\n", 206, "234", "bytes 2-4/10"},
      {"GET", "Range: bytes=2-4\r\nIf-Range: " + earlier + "\r\n", 200, "0123456789", ""},
      {"GET", "Range: bytes=2-4\r\nIf-Range: \"some-etag\"\r\n", 200, "0123456789", ""},
      {"HEAD", "Range: bytes=2-4\r\n", 206, "", "bytes 2-4/10"},
  };
  for (const Case& c : cases) {
    std::string raw = c.method + " /clip.mp4 HTTP/1.1\r\nHost: a\r\n" + c.headers + "\r\n";
    // The head flag tells the client parser not to wait for a body after a HEAD response.
    auto r = testing::roundTrip(s.network(), s.address(), raw, c.method == "HEAD");
    ASSERT_TRUE(r) << c.headers << ": " << r.error().message();
    EXPECT_EQ(r->status, c.status) << c.headers;
    EXPECT_EQ(r->body, c.body) << c.headers;
    EXPECT_EQ(r->header("Content-Range"), c.contentRange) << c.headers;
    // Last-Modified is expected on every reply, 304 and 416 included, because serveSection sets it
    // before choosing a status.
    EXPECT_EQ(r->header("Last-Modified"), date) << c.headers;
    if (c.status == 200 || c.status == 206) {
      EXPECT_EQ(r->header("Accept-Ranges"), "bytes") << c.headers;
      EXPECT_EQ(r->header("Content-Type"), "video/mp4") << c.headers;
    }
    if (c.method == "HEAD") {
      // The HEAD range case still declares the range's three bytes even though none are sent.
      EXPECT_EQ(r->header("Content-Length"), "3");
    }
  }
}

TEST(StaticFiles, FileServerStaysInsideItsRoot) {
  TempDir dir;
  // secret.txt sits one level above the web root, so any escape through ".." would serve it.
  std::string root = dir.path() + "/www";
  writeFile(root + "/index.html", "<h1>home</h1>");
  writeFile(root + "/app.js", "run()");
  writeFile(root + "/docs/index.html", "docs");
  writeFile(root + "/assets/logo.svg", "<svg/>");
  writeFile(dir.path() + "/secret.txt", "secret");
  ServerThread s{FileServer(root)};

  struct Case {
    std::string target;
    int status;
    std::string body, type;
  };
  // "/assets" is a directory with no index.html, so the second open fails and gives 404;
  // "/docs/../app.js" folds to "/app.js".
  const Case cases[] = {
      {"/", 200, "<h1>home</h1>", "text/html; charset=utf-8"},
      {"/app.js", 200, "run()", "text/javascript; charset=utf-8"},
      {"/docs/", 200, "docs", "text/html; charset=utf-8"},
      {"/assets/logo.svg", 200, "<svg/>", "image/svg+xml"},
      {"/docs/../app.js", 200, "run()", "text/javascript; charset=utf-8"},
      {"/assets", 404, "404 page not found\n", "text/plain; charset=utf-8"},
      {"/missing.js", 404, "404 page not found\n", "text/plain; charset=utf-8"},
      {"/../secret.txt", 404, "404 page not found\n", "text/plain; charset=utf-8"},
      {"/%2e%2e/secret.txt", 404, "404 page not found\n", "text/plain; charset=utf-8"},
      {"/app.js%00.html", 404, "404 page not found\n", "text/plain; charset=utf-8"},
  };
  for (const Case& c : cases) {
    auto r = testing::roundTrip(s.network(), s.address(), testing::get(c.target));
    ASSERT_TRUE(r) << c.target << ": " << r.error().message();
    EXPECT_EQ(r->status, c.status) << c.target;
    EXPECT_EQ(r->body, c.body) << c.target;
    EXPECT_EQ(r->header("Content-Type"), c.type) << c.target;
  }
}

// A file far larger than the copy buffer goes out whole.
TEST(StaticFiles, LargeFileIsServedWhole) {
  TempDir dir;
  std::string file = dir.path() + "/big.mkv";
  std::string content;
  // Builds just over 3 MiB of comma-separated counts, so the body takes many 128 KiB pread chunks
  // and each chunk boundary is checked by the byte comparison.
  for (int i = 0; content.size() < 3 * 1024 * 1024; ++i) content += std::to_string(i) + ",";
  writeFile(file, content);
  ServerThread s([&](ResponseWriter& w, Request& r) { serveFile(w, r, file); });
  auto r = testing::roundTrip(s.network(), s.address(), testing::get("/big.mkv"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->header("Content-Type"), "video/x-matroska");
  EXPECT_EQ(r->body.size(), content.size());
  EXPECT_TRUE(r->body == content);
}

}  // namespace
}  // namespace morvane::http
