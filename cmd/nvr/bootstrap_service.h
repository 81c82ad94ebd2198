// BootstrapService: the smallest real recorder service, used by the entry
// until the full service exists. It lays out the data directory and answers
// GET /healthz. Safe for concurrent use by the HTTP server's threads.
#pragma once

#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "http/handler.h"
#include "nvr/core/options.h"

namespace morvane::nvr {

class BootstrapService {
 public:
  static Result<std::unique_ptr<BootstrapService>> New(const base::Context& ctx, Options opt);
  BootstrapService(const BootstrapService&) = delete;
  BootstrapService& operator=(const BootstrapService&) = delete;

  Status Start();
  void Close();
  http::Handler Handler();

 private:
  BootstrapService(base::Context ctx, Options opt) : ctx_(std::move(ctx)), opt_(std::move(opt)) {}

  base::Context ctx_;
  Options opt_;
};

}  // namespace morvane::nvr
