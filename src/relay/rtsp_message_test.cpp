/*
 * Tests the RTSP request and response parsers, the response writer and the header parameter lookup
 * against hand-written messages. The request parser must stop exactly at the end of a whole
 * message and report Incomplete for every truncation. It must report Bad for malformed or
 * oversized input. A randomized test mutates and truncates a real request thousands of times and
 * copies each result into an allocation of exactly its size, so a sanitizer build flags any read
 * past the end.
 */
#include "relay/rtsp_message.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>

namespace morvane::relay {
namespace {

// A request with a 10-byte body ("v=0\r\nm=x\r\n" is 3+2+3+2 bytes) followed by the start of a
// second request, so the tests can see that consumed stops at the body's end and not at the end of
// the buffer.
const std::string kAnnounce =
    "ANNOUNCE rtsp://127.0.0.1:8554/k/cam RTSP/1.0\r\n"
    "Content-Type: application/sdp\r\n"
    "CSeq: 2\r\n"
    "User-Agent: Lavf59.27.100\r\n"
    "Content-Length: 10\r\n"
    "\r\n"
    "v=0\r\nm=x\r\n"
    "OPTIONS * RTSP/1.0\r\n";

TEST(ParseRequest, WholeMessageWithBodyAndNothingBeyondIt) {
  RtspMessage m;
  size_t used = 0;
  ASSERT_EQ(parseRequest(kAnnounce, m, used), ParseResult::Done);
  EXPECT_EQ(m.method, "ANNOUNCE");
  EXPECT_EQ(m.uri, "rtsp://127.0.0.1:8554/k/cam");
  EXPECT_EQ(m.cseq(), 2u);
  EXPECT_EQ(m.header("content-type"), "application/sdp");
  EXPECT_EQ(m.body, "v=0\r\nm=x\r\n");
  // used must point just past the body: the next eight bytes are the following request's method
  // and its blank.
  EXPECT_EQ(kAnnounce.substr(used, 8), "OPTIONS ");
  // Every shorter prefix asks for more instead of guessing.
  for (size_t n = 0; n < used; n++) {
    // Prefixes from empty up to one byte short of the message, including those cut inside the
    // declared body, all count as Incomplete.
    EXPECT_EQ(parseRequest(std::string_view(kAnnounce).substr(0, n), m, used), ParseResult::Incomplete) << n;
  }
}

TEST(ParseRequest, MalformedOrOversizedIsBad) {
  std::string manyHeaders = "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n";
  // CSeq plus 70 more headers exceeds kMaxHeaders (64) while staying far below kMaxHeaderBytes, so
  // only the count limit can reject it.
  for (int i = 0; i < 70; i++) manyHeaders += "X-" + std::to_string(i) + ": y\r\n";
  manyHeaders += "\r\n";
  // Each case must be Bad: a foreign protocol line, a start line without version, a doubled blank,
  // a header without colon, a line starting with a blank, a body above kMaxBodyBytes, a negative
  // length, a control byte in a value, a header section that reaches kMaxHeaderBytes with no blank
  // line, and too many headers.
  const std::string cases[] = {
      std::string("\x01\x02\x03garbage", 10),
      "GET / HTTP/1.1\r\n\r\n",
      "OPTIONS *\r\n\r\n",
      "OPTIONS  * RTSP/1.0\r\n\r\n",
      "OPTIONS * RTSP/1.0\r\nCSeq 1\r\n\r\n",
      "OPTIONS * RTSP/1.0\r\n folded: x\r\n\r\n",
      "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\nContent-Length: 99999999\r\n\r\n",
      "OPTIONS * RTSP/1.0\r\nContent-Length: -1\r\n\r\n",
      "OPTIONS * RTSP/1.0\r\nX: a\x01z\r\n\r\n",
      "OPTIONS * RTSP/1.0\r\nX: " + std::string(kMaxHeaderBytes, 'a'),  // no end in sight
      manyHeaders,
  };
  for (const std::string& c : cases) {
    RtspMessage m;
    size_t used = 0;
    EXPECT_EQ(parseRequest(c, m, used), ParseResult::Bad) << c.substr(0, 60);
  }
  // Garbage is refused from its first bytes, without waiting for a line end.
  RtspMessage m;
  size_t used = 0;
  EXPECT_EQ(parseRequest("\x16\x03\x01", m, used), ParseResult::Bad);
}

TEST(ParseRequest, RandomMutationsNeverOverrun) {
  // Mutated and truncated copies of a real request: whatever the parser
  // answers, it must not read past the input or claim more than it has.
  std::mt19937 rng(7);
  // A fixed seed makes every failure reproducible; each round applies 1 to 6 edits to a fresh
  // copy.
  for (int i = 0; i < 20000; i++) {
    std::string s = kAnnounce;
    int edits = 1 + static_cast<int>(rng() % 6);
    for (int e = 0; e < edits; e++) {
      // The size is never zero here, because a string emptied by an erase is replaced with "x"
      // after that edit; erase clamps a count that runs past the end.
      size_t at = rng() % s.size();
      switch (rng() % 3) {
        case 0:
          s[at] = static_cast<char>(rng());
          break;
        case 1:
          s.erase(at, 1 + rng() % 8);
          break;
        case 2:
          s.insert(at, std::string(1 + rng() % 4, static_cast<char>(rng())));
          break;
      }
      if (s.empty()) s = "x";
    }
    // A final random truncation, anywhere from empty to the whole string.
    s.resize(rng() % (s.size() + 1));
    // A copy in its own allocation lets the address sanitizer catch any
    // read past the end.
    std::unique_ptr<char[]> exact(new char[s.size()]);
    std::memcpy(exact.get(), s.data(), s.size());
    RtspMessage m;
    size_t used = 0;
    // Only Done is checked further: Incomplete and Bad are both acceptable answers to damaged
    // input, while a Done must stay within the input and the body limit.
    if (parseRequest(std::string_view(exact.get(), s.size()), m, used) == ParseResult::Done) {
      ASSERT_LE(used, s.size());
      ASSERT_LE(m.body.size(), kMaxBodyBytes);
    }
  }
}

TEST(ParseResponse, StatusAndHeaders) {
  RtspMessage m;
  size_t used = 0;
  std::string r = "RTSP/1.0 461 Unsupported Transport\r\nCSeq: 3\r\nSession: ab12;timeout=60\r\n\r\n";
  ASSERT_EQ(parseResponse(r, m, used), ParseResult::Done);
  EXPECT_EQ(m.status, 461);
  EXPECT_EQ(m.header("Session"), "ab12;timeout=60");
  // Without trailing bytes, consumed covers the whole response.
  EXPECT_EQ(used, r.size());
  // An HTTP status line is refused even though its shape matches a response.
  EXPECT_EQ(parseResponse("HTTP/1.1 200 OK\r\n\r\n", m, used), ParseResult::Bad);
}

TEST(FormatResponse, EchoesCSeqAndCountsTheBody) {
  // Order is status line, CSeq, the caller's headers in order, then Content-Length 3 for "abc", a
  // blank line and the body.
  EXPECT_EQ(formatResponse(200, 5, {{"Public", "OPTIONS"}}, "abc"),
            "RTSP/1.0 200 OK\r\nCSeq: 5\r\nPublic: OPTIONS\r\nContent-Length: 3\r\n\r\nabc");
  // With no CSeq and no body, neither header is written.
  EXPECT_EQ(formatResponse(400, std::nullopt), "RTSP/1.0 400 Bad Request\r\n\r\n");
}

TEST(HeaderParam, FindsNamedParameters) {
  // Names match without case ("MODE"), a blank after ";" is skipped, a parameter without "=" gives
  // an empty value rather than nothing, and an absent name gives nothing.
  std::string_view t = "RTP/AVP/TCP;unicast;interleaved=2-3; mode=record";
  EXPECT_EQ(headerParam(t, "interleaved"), "2-3");
  EXPECT_EQ(headerParam(t, "MODE"), "record");
  EXPECT_EQ(headerParam(t, "unicast"), "");
  EXPECT_FALSE(headerParam(t, "client_port"));
}

}  // namespace
}  // namespace morvane::relay
