// The relay's HTTP API: GET /api (status), GET /api/streams (list), PUT and
// DELETE /api/streams (add or replace, remove), and GET /api/stream.mp4 (one
// stream remuxed to fragmented MP4 by ffmpeg for as long as the client
// stays). Every other path is 404. The handlers are safe for concurrent use;
// the program's main routine installs them on its HTTP server.
#pragma once

#include <string>

#include "http/router.h"
#include "relay/relay.h"

namespace morvane::relay {

void addAPIRoutes(http::Router& router, Relay& relay, std::string rtspListen);

// The ffmpeg arguments that remux relay stream `name` to fragmented MP4 on
// standard output.
std::vector<std::string> mp4Args(const RelayOptions& options, const std::string& name);

}  // namespace morvane::relay
