// RTSP 1.0 messages: an incremental parser for requests (and, for the client,
// responses) with hard limits, the interleaved binary frame header, and the
// response writer. Nothing a peer sends can make the parser read past its
// buffer or grow without bound. Thread-compatible values and functions; used
// by the RTSP server, the RTSP client and the tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morvane::relay {

// Limits on what one peer may send in one message.
inline constexpr size_t kMaxHeaderBytes = 8192;  // start line and headers
inline constexpr size_t kMaxHeaders = 64;
inline constexpr size_t kMaxBodyBytes = 65536;  // session descriptions

struct RtspMessage {
  // Requests: method, uri, version. Responses: version, status, reason.
  std::string method;
  std::string uri;
  std::string version;
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name (compared without case), if any.
  std::optional<std::string_view> header(std::string_view name) const;
  // The CSeq header as a number; nothing when missing or not a decimal.
  std::optional<uint32_t> cseq() const;
};

enum class ParseResult {
  Incomplete,  // more bytes are needed
  Done,        // a whole message; `consumed` bytes were used
  Bad,         // malformed or over a limit; the connection cannot recover
};

// Parses one request from the start of `data`.
ParseResult parseRequest(std::string_view data, RtspMessage& out, size_t& consumed);
// Parses one response from the start of `data`.
ParseResult parseResponse(std::string_view data, RtspMessage& out, size_t& consumed);

// An interleaved frame: "$", channel, 16-bit big-endian length, then data.
inline constexpr size_t kFrameHeader = 4;
inline bool isFrameStart(std::string_view data) { return !data.empty() && data[0] == '$'; }

// The standard reason phrase of an RTSP status code.
std::string_view reasonPhrase(int status);

// A whole response. `cseq` is echoed when known; `headers` are added in order;
// a body gets its Content-Length.
std::string formatResponse(int status, std::optional<uint32_t> cseq,
                           const std::vector<std::pair<std::string, std::string>>& headers = {},
                           std::string_view body = {});

// A request, for the client side.
std::string formatRequest(std::string_view method, std::string_view uri, uint32_t cseq,
                          const std::vector<std::pair<std::string, std::string>>& headers = {},
                          std::string_view body = {});

// The parameter `name` of a header value like
// "RTP/AVP/TCP;unicast;interleaved=0-1" ("interleaved" → "0-1").
std::optional<std::string_view> headerParam(std::string_view value, std::string_view name);

}  // namespace morvane::relay
