// Test support for the service: a Service made by New in a private data
// directory, with relay addresses nobody listens on (so nothing is started),
// and ServiceProbe, the tests' window onto its guarded fields. Not
// thread-safe; each test owns its fixture. Linked only into tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "nvr/core/service.h"
#include "support/free_port.h"
#include "support/temp_dir.h"

namespace morvane::nvr {

struct ServiceProbe {
  static void putCamera(Service& s, const Camera& c) {
    base::WriterLock lock(s.mu);
    s.cameras[c.ID] = c;
  }
  static nvr::Status statusOf(Service& s, const std::string& id) {
    base::ReaderLock lock(s.mu);
    auto it = s.statuses.find(id);
    return it == s.statuses.end() ? nvr::Status{} : it->second;
  }
  static void setBlocked(Service& s, const std::string& reason) {
    base::WriterLock lock(s.mu);
    s.blocked = reason;
  }
  static base::Slots& conversions(Service& s) { return s.conversions; }
  static std::optional<Worker> workerOf(Service& s, const std::string& id) {
    base::ReaderLock lock(s.mu);
    auto it = s.workers.find(id);
    if (it == s.workers.end()) return std::nullopt;
    return it->second;
  }
  static void putWorker(Service& s, const std::string& id, const Worker& w) {
    base::WriterLock lock(s.mu);
    s.workers.insert_or_assign(id, w);
  }
  static const base::Context& root(Service& s) { return s.ctx; }
  static void setRetentionUsageTimeout(Service& s, std::chrono::milliseconds timeout) {
    base::WriterLock lock(s.mu);
    s.retentionUsageTimeout = timeout;
  }
};

namespace testing {

class ServiceFixture {
 public:
  // tweak may change the options before New.
  template <class F>
  explicit ServiceFixture(F tweak) : root_(base::Context::background().withCancel()) {
    Options opt;
    opt.Data = dir_.file("data");
    opt.Web = dir_.file("web");
    opt.RelayBinary = "/bin/false";
    opt.RelayHTTP = morvane::testing::freeAddress();
    opt.RelayRTSP = morvane::testing::freeAddress();
    opt.RelayWebRTC = morvane::testing::freeAddress();
    tweak(opt);
    auto s = Service::New(root_, opt);
    EXPECT_TRUE(s) << s.error().message();
    if (s) service_ = std::move(*s);
  }
  ServiceFixture() : ServiceFixture([](Options&) {}) {}
  ~ServiceFixture() {
    root_.cancel();
    if (service_) service_->Close();
  }
  ServiceFixture(const ServiceFixture&) = delete;
  ServiceFixture& operator=(const ServiceFixture&) = delete;

  Service& operator*() { return *service_; }
  Service* operator->() { return service_.get(); }
  bool ok() const { return service_ != nullptr; }
  const morvane::testing::TempDir& dir() const { return dir_; }
  std::string data(const std::string& name) const { return dir_.file("data/" + name); }

 private:
  morvane::testing::TempDir dir_;
  base::Context root_;
  std::unique_ptr<Service> service_;
};

}  // namespace testing
}  // namespace morvane::nvr
