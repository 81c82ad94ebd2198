#include "nvr/viewing/upload_receiver.h"

#include "http/request.h"
#include "http/response.h"

namespace morvane::nvr {

using namespace std::chrono_literals;

namespace {

constexpr size_t kMaxPlaylistBytes = 64 * 1024;

// The packager's local HTTP client is the only one that should ever get
// here: short timeouts, small headers.
http::Options receiverOptions() {
  http::Options o;
  o.headerTimeout = 10s;
  o.idleTimeout = 5s;
  o.maxHeaderBytes = 8192;
  return o;
}

http::Handler uploadHandler(const base::Context& ctx, LiveBuffer& buffer, std::string token) {
  const std::string prefix = "/" + token + "/";
  return [ctx, &buffer, prefix](http::ResponseWriter& w, http::Request& r) {
    const std::string& path = r.path();
    const std::string name = path.starts_with(prefix) ? path.substr(prefix.size()) : "";
    if (!validLiveFile(name)) return http::notFound(w);
    if (r.method() != "PUT") {
      w.headers().set("Allow", "PUT");
      return http::textError(w, 405, "405 method not allowed");
    }
    // ffmpeg shuts down its sending side once the body is out, which the
    // server takes for a client that left: the request's own context would
    // end before the reply. Reading the body and answering get a deadline
    // under the session instead, which cuts the connection when it passes.
    r.setContext(ctx.withTimeout(10s));

    auto waiting = buffer.requests.tryTake();
    if (!waiting) return http::textError(w, 503, "too many uploads");
    auto turn = buffer.uploads.take(r.context().withTimeout(5s));
    if (!turn) return http::textError(w, 503, "upload queue busy");

    auto body = r.readBody(name == "index.m3u8" ? kMaxPlaylistBytes : LiveBuffer::kMaxChunkBytes);
    if (!body) return http::textError(w, 413, "upload too large or unreadable");
    if (auto st = buffer.put(name, std::move(*body)); !st) return http::textError(w, 400, st.error().message());
    w.writeHeader(204);
  };
}

}  // namespace

Result<std::unique_ptr<UploadReceiver>> UploadReceiver::start(const base::Context& ctx, LiveBuffer& buffer,
                                                              const std::string& token) {
  auto listener = http::listen("tcp", "127.0.0.1:0");
  if (!listener) return fail(listener.error());
  std::string base = "http://" + (*listener)->address() + "/" + token + "/";
  return std::unique_ptr<UploadReceiver>(
      new UploadReceiver(std::move(*listener), uploadHandler(ctx, buffer, token), std::move(base)));
}

UploadReceiver::UploadReceiver(std::unique_ptr<http::Listener> listener, http::Handler handler, std::string base)
    : listener_(std::move(listener)), server_(std::move(handler), receiverOptions()), base_(std::move(base)) {
  thread_ = std::thread([this] { (void)server_.serve(*listener_); });
}

UploadReceiver::~UploadReceiver() {
  (void)server_.shutdown(1s);
  thread_.join();
}

}  // namespace morvane::nvr
