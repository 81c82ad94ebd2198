/*
 * Creates the data directory tree with owner-only permissions inside New, before the service
 * object exists, so any directory failure is returned from New. Start only reports whether the
 * context has already ended, and Handler answers GET /healthz.
 */
#include "bootstrap_service.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "auth/reply.h"
#include "base/files.h"
#include "http/router.h"
#include "startup/tracker.h"

namespace morvane::nvr {

Result<std::unique_ptr<BootstrapService>> BootstrapService::New(const base::Context& ctx,
                                                                Options opt) {
  startup::Begin(opt.Startup.get(), "directories");
  std::error_code ec;
  std::filesystem::path data = std::filesystem::absolute(opt.Data, ec);
  if (ec) return fail("data directory: " + ec.message());
  opt.Data = data.string();
  // The empty entry stands for the data directory itself; chmod runs on each directory, so ones
  // that already existed are narrowed to 0700 too.
  for (const char* sub : {"", "recordings", "buffer", "cache", "thumbnails", "live"}) {
    std::string dir = *sub ? (data / sub).string() : data.string();
    if (auto st = base::makeDirs(dir); !st) return fail(st.error());
    if (::chmod(dir.c_str(), 0700) != 0) return failErrno("chmod " + dir, errno);
  }
  return std::unique_ptr<BootstrapService>(new BootstrapService(ctx, std::move(opt)));
}

// Success while the context is live, its error once ended.
Status BootstrapService::Start() { return ctx_.err(); }

void BootstrapService::Close() {}

http::Handler BootstrapService::Handler() {
  auto router = std::make_shared<http::Router>();
  router->handle("GET /healthz", [](http::ResponseWriter& w, http::Request&) {
    auth::JSON(w, 200, nlohmann::json{{"ok", true}});
  });
  // The lambda's copy of the shared pointer keeps the router alive as long as the handler exists.
  return [router](http::ResponseWriter& w, http::Request& r) { router->serve(w, r); };
}

}  // namespace morvane::nvr
