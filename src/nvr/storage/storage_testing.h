// Test support for the storage tests: a service in a private data directory
// (optionally on a small tmpfs) with helpers that put real files and their
// index rows in place, and the service's HTTP front on a real socket. Not
// thread-safe; each test owns its fixture. Linked only into tests.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/files.h"
#include "http/testing.h"
#include "nvr/core/service_testing.h"
#include "nvr/core/store_testing.h"

namespace morvane::nvr::testing {

using morvane::testing::readFile;
using morvane::testing::writeFile;

class StorageFixture {
 public:
  // dataDir: the data directory to use; the fixture's own when empty.
  explicit StorageFixture(const std::string& dataDir = "", const std::string& relayHTTP = "")
      : svc_([&](Options& o) {
          o.MotionBinary = "/nonexistent/morvane-motion";
          if (!dataDir.empty()) o.Data = dataDir;
          if (!relayHTTP.empty()) o.RelayHTTP = relayHTTP;
        }),
        now_(unixMillis()),
        data_(svc_.ok() ? svc_->options().Data : "") {}

  Service& service() { return *svc_; }
  Store& store() { return svc_->database(); }
  std::string data(const std::string& name) const { return data_ + "/" + name; }
  // The moment the fixture was made; footage times are given relative to it.
  int64_t now() const { return now_; }

  // A camera both stored and in the service's map.
  void putCamera(const std::string& id, int pre = 8, bool removed = false) {
    Camera c;
    c.ID = id;
    c.Name = "Camera " + id;
    c.URL = removed ? "" : "rtsp://cam.local/" + id;
    c.Pre = pre;
    c.Removed = removed;
    ASSERT_TRUE(store().SaveCamera(c));
    ServiceProbe::putCamera(service(), c);
  }

  struct Footage {
    std::string camera = "cam";
    int64_t endAgo = 60000;  // ms before now()
    int64_t length = 4000;
    int64_t size = 1000;     // as indexed; the file itself holds a few bytes
    bool retained = true;
    bool isProtected = false;
    std::string reason = "continuous";
  };
  // A segment file under buffer/ and its row; returns the path.
  std::string addSegment(const std::string& id, const Footage& f) {
    const std::string dir = data("buffer/" + f.camera + "/day");
    EXPECT_TRUE(base::makeDirs(dir));
    const std::string path = dir + "/" + id + ".mkv";
    writeFile(path, "media of " + id);
    Segment s;
    s.ID = id;
    s.CameraID = f.camera;
    s.Path = path;
    s.End = now_ - f.endAgo;
    s.Start = s.End - f.length;
    s.Size = f.size;
    s.Retained = f.retained;
    s.Protected = f.isProtected;
    s.RetentionReason = f.reason;
    s.Mode = "continuous";
    auto st = store().AddSegment(s);
    EXPECT_TRUE(st) << st.error().message();
    return path;
  }
  void protect(const std::string& id, const std::string& camera, int64_t startAgo, int64_t endAgo,
               int64_t expires) {
    mustExec(store(), "INSERT INTO clip_protections(id,camera_id,start,end,expires) VALUES(?,?,?,?,?)", id, camera,
             now_ - startAgo, now_ - endAgo, expires);
  }
  void retention(int days, double maxGB, bool forever) {
    ASSERT_TRUE(store().SaveRetention({.Days = days, .MaxGB = maxGB, .Forever = forever}));
  }
  bool indexed(const std::string& id) {
    return queryInt(store(), "SELECT COUNT(*) FROM segments WHERE id=?", id) == 1;
  }
  int64_t count(const std::string& sql) { return queryInt(store(), sql); }

 private:
  ServiceFixture svc_;
  const int64_t now_;
  const std::string data_;  // the service's data directory
};

// The service's HTTP front on a real socket.
class StorageApi : public StorageFixture {
 public:
  using StorageFixture::StorageFixture;

  http::testing::Reply send(const std::string& method, const std::string& target) {
    const std::string raw =
        fmt::format("{} {} HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n", method, target);
    auto r = http::testing::roundTrip(server_.network(), server_.address(), raw, method == "HEAD");
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : http::testing::Reply{};
  }
  nlohmann::json sendJSON(const std::string& method, const std::string& target, int status = 200) {
    auto r = send(method, target);
    EXPECT_EQ(r.status, status) << method << " " << target << ": " << r.body;
    return nlohmann::json::parse(r.body, nullptr, false);
  }

 private:
  http::testing::ServerThread server_{service().Handler()};
};

inline std::string errorBody(const std::string& message) {
  return nlohmann::json{{"error", message}}.dump() + "\n";
}

}  // namespace morvane::nvr::testing
