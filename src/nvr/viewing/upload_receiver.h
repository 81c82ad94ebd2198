// UploadReceiver: the private loopback HTTP server a live packager uploads
// its playlist and fragments to with PUT, storing them in the session's
// LiveBuffer. Only a path under the session's random token is accepted.
// Owned by one session's packager task; safe for concurrent use, since the
// server calls its handler on one thread per connection.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "http/handler.h"
#include "http/listener.h"
#include "http/server.h"
#include "nvr/viewing/live_buffer.h"

namespace morvane::nvr {

class UploadReceiver {
 public:
  // Listens on an ephemeral loopback port and serves uploads for token into
  // buffer, which must outlive the receiver, until ctx ends.
  static Result<std::unique_ptr<UploadReceiver>> start(const base::Context& ctx, LiveBuffer& buffer,
                                                       const std::string& token);
  // Closes the server and waits for its requests to finish.
  ~UploadReceiver();
  UploadReceiver(const UploadReceiver&) = delete;
  UploadReceiver& operator=(const UploadReceiver&) = delete;

  // "http://127.0.0.1:<port>/<token>/": the packager's upload base.
  const std::string& base() const { return base_; }

 private:
  UploadReceiver(std::unique_ptr<http::Listener> listener, http::Handler handler, std::string base);

  std::unique_ptr<http::Listener> listener_;
  http::Server server_;
  std::string base_;
  std::thread thread_;
};

}  // namespace morvane::nvr
