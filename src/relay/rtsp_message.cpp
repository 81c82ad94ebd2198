/*
 * Parses and formats RTSP/1.0 text messages. parseRequest and parseResponse share parseMessage,
 * which checks that the first bytes form a token, reads lines within kMaxHeaderBytes, hands the
 * first line to a start-line callback, collects headers up to the blank line, then waits for a
 * Content-Length body of at most kMaxBodyBytes. Parsing is incremental: Incomplete means call
 * again with more data, Done reports the bytes the message used, and Bad means the input can never
 * become valid. formatResponse and formatRequest build messages, and headerParam reads
 * ';'-separated parameters of a header value.
 */
#include "relay/rtsp_message.h"

#include <fmt/format.h>

#include <charconv>

namespace morvane::relay {

namespace {

// Folds ASCII letters only, independent of locale; every other byte compares exactly.
bool equalNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Token bytes are printable ASCII other than space and the listed separators.
bool isTokenChar(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  if (u <= 32 || u >= 127) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

template <class T>
std::optional<T> parseDecimal(std::string_view s) {
  T value{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Text in a header section may hold tabs and printable bytes, including
// UTF-8, but no other control characters.
bool cleanText(std::string_view s) {
  for (char c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    if ((u < 32 && c != '\t') || u == 127) return false;
  }
  return true;
}

// A start line is parsed by the caller's function; headers and body here.
template <class StartLine>
ParseResult parseMessage(std::string_view data, RtspMessage& out, size_t& consumed, StartLine startLine) {
  // out is reset on each call, so fields from an earlier Incomplete attempt never mix into the
  // next parse.
  out = RtspMessage{};
  // Reject garbage as soon as its first bytes are in: a start line begins
  // with a token (a method or "RTSP/1.0").
  for (size_t i = 0; i < data.size() && data[i] != ' '; i++) {
    // '/' is allowed besides token bytes because a response starts with "RTSP/1.0".
    if (!isTokenChar(data[i]) && data[i] != '/') return ParseResult::Bad;
  }
  size_t pos = 0;
  bool first = true;
  for (;;) {
    size_t nl = data.find('\n', pos);
    if (nl == std::string_view::npos) {
      // With no newline yet, more than kMaxHeaderBytes is Bad; otherwise wait for more.
      return data.size() > kMaxHeaderBytes ? ParseResult::Bad : ParseResult::Incomplete;
    }
    // The limit counts from the start of the message through this line, so it bounds the whole
    // header section, not each line.
    if (nl + 1 > kMaxHeaderBytes) return ParseResult::Bad;
    std::string_view line = data.substr(pos, nl - pos);
    // Both CRLF and bare LF line endings are accepted.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = nl + 1;
    if (!cleanText(line)) return ParseResult::Bad;
    if (first) {
      if (!startLine(line, out)) return ParseResult::Bad;
      first = false;
      continue;
    }
    if (line.empty()) break;
    // Folded continuation lines are obsolete; refusing them keeps one header
    // per line.
    if (line.front() == ' ' || line.front() == '\t') return ParseResult::Bad;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return ParseResult::Bad;
    std::string_view name = line.substr(0, colon);
    for (char c : name) {
      if (!isTokenChar(c)) return ParseResult::Bad;
    }
    // Duplicate names are kept in order; header() returns the first.
    if (out.headers.size() >= kMaxHeaders) return ParseResult::Bad;
    out.headers.emplace_back(std::string(name), std::string(trim(line.substr(colon + 1))));
  }
  size_t length = 0;
  // Without Content-Length the body is empty and anything after the blank line belongs to the next
  // message.
  if (auto cl = out.header("Content-Length")) {
    auto n = parseDecimal<size_t>(*cl);
    if (!n || *n > kMaxBodyBytes) return ParseResult::Bad;
    length = *n;
  }
  // 200 header bytes with Content-Length 50 need 250 bytes in; consumed then becomes 250.
  if (data.size() - pos < length) return ParseResult::Incomplete;
  out.body = std::string(data.substr(pos, length));
  consumed = pos + length;
  return ParseResult::Done;
}

}  // namespace

std::optional<std::string_view> RtspMessage::header(std::string_view name) const {
  for (auto& [k, v] : headers) {
    // The view points into this message and lives as long as its headers.
    if (equalNoCase(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

std::optional<uint32_t> RtspMessage::cseq() const {
  auto v = header("CSeq");
  if (!v) return std::nullopt;
  // A missing CSeq and one that is not a plain decimal uint32 both give nullopt.
  return parseDecimal<uint32_t>(*v);
}

ParseResult parseRequest(std::string_view data, RtspMessage& out, size_t& consumed) {
  return parseMessage(data, out, consumed, [](std::string_view line, RtspMessage& m) {
    // The line must be three parts split by single spaces, as in "OPTIONS * RTSP/1.0"; a double
    // space or a fourth part fails.
    size_t sp1 = line.find(' ');
    if (sp1 == std::string_view::npos || sp1 == 0) return false;
    size_t sp2 = line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || sp2 == sp1 + 1) return false;
    m.method = std::string(line.substr(0, sp1));
    m.uri = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
    m.version = std::string(line.substr(sp2 + 1));
    for (char c : m.method) {
      if (!isTokenChar(c)) return false;
    }
    return m.version == "RTSP/1.0" && m.uri.find(' ') == std::string::npos;
  });
}

ParseResult parseResponse(std::string_view data, RtspMessage& out, size_t& consumed) {
  return parseMessage(data, out, consumed, [](std::string_view line, RtspMessage& m) {
    // The status must lie in 100..999 and the reason is optional: "RTSP/1.0 200" parses with an
    // empty reason.
    if (!line.starts_with("RTSP/1.0 ")) return false;
    m.version = "RTSP/1.0";
    std::string_view rest = line.substr(9);
    size_t sp = rest.find(' ');
    auto status = parseDecimal<int>(rest.substr(0, sp));
    if (!status || *status < 100 || *status > 999) return false;
    m.status = *status;
    if (sp != std::string_view::npos) m.reason = std::string(rest.substr(sp + 1));
    return true;
  });
}

std::string_view reasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 454:
      return "Session Not Found";
    case 455:
      return "Method Not Valid in This State";
    case 459:
      return "Aggregate Operation Not Allowed";
    case 461:
      return "Unsupported Transport";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    case 505:
      return "RTSP Version Not Supported";
  }
  return "Unknown";
}

std::string formatResponse(int status, std::optional<uint32_t> cseq,
                           const std::vector<std::pair<std::string, std::string>>& headers,
                           std::string_view body) {
  std::string out = fmt::format("RTSP/1.0 {} {}\r\n", status, reasonPhrase(status));
  // CSeq is left out when none is given, as in a refusal of an unparsable request.
  if (cseq) out += fmt::format("CSeq: {}\r\n", *cseq);
  for (auto& [k, v] : headers) out += fmt::format("{}: {}\r\n", k, v);
  // Content-Length is written only for a non-empty body.
  if (!body.empty()) out += fmt::format("Content-Length: {}\r\n", body.size());
  out += "\r\n";
  out.append(body);
  return out;
}

std::string formatRequest(std::string_view method, std::string_view uri, uint32_t cseq,
                          const std::vector<std::pair<std::string, std::string>>& headers,
                          std::string_view body) {
  std::string out = fmt::format("{} {} RTSP/1.0\r\nCSeq: {}\r\n", method, uri, cseq);
  for (auto& [k, v] : headers) out += fmt::format("{}: {}\r\n", k, v);
  if (!body.empty()) out += fmt::format("Content-Length: {}\r\n", body.size());
  out += "\r\n";
  out.append(body);
  return out;
}

std::optional<std::string_view> headerParam(std::string_view value, std::string_view name) {
  while (!value.empty()) {
    size_t semi = value.find(';');
    std::string_view part = trim(value.substr(0, semi));
    size_t eq = part.find('=');
    if (equalNoCase(trim(part.substr(0, eq)), name)) {
      // A parameter without '=' gives an empty value, unlike nullopt for an absent one:
      // "RTP/AVP/TCP;unicast" gives "" for unicast.
      return eq == std::string_view::npos ? std::string_view() : trim(part.substr(eq + 1));
    }
    if (semi == std::string_view::npos) break;
    value.remove_prefix(semi + 1);
  }
  return std::nullopt;
}

}  // namespace morvane::relay
