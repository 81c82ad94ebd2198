// The source runner: runs one stream's source while readers want it. Every
// source is an ffmpeg publisher that sends RTSP into the relay over loopback
// under a per-run key (for "exec:" sources, fed by the command's standard
// output). A run that ends restarts after 1 s, doubling to 15 s, until the
// stream goes idle or is removed. One runner thread per active stream,
// started by Relay::demand.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "relay/relay.h"
#include "relay/stream.h"

namespace morvane::relay {

void runSource(const base::Context& ctx, std::shared_ptr<Stream> stream, const RelayOptions& options,
               const std::string& secret);

// The ffmpeg arguments that read `source` and publish it to `publishURL`.
// "exec:" sources are read from standard input.
std::vector<std::string> publisherArgs(const Source& source, const RelayOptions& options,
                                       std::string_view publishURL);

// "rtsp://<publish address>/<name>": how ffmpeg processes of the relay reach
// one of its streams.
std::string relayURL(const RelayOptions& options, std::string_view name);

}  // namespace morvane::relay
