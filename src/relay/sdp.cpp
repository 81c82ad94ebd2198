/*
 * Parses a publisher's session description into tracks and rewrites it for readers. Parsing splits
 * lines on LF with an optional CR, skips session-level lines and starts a track at each m= line.
 * It keeps each track's a=control value apart from its other lines, then sets each codec from the
 * rtpmap of the track's first listed format. forReaders writes a fixed session header, then each
 * track's kept lines and a trackID=N control; trackForReaderURI reads that number back from a
 * reader's SETUP URI.
 */
#include "relay/sdp.h"

#include <fmt/format.h>

#include <cctype>
#include <charconv>

namespace morvane::relay {

namespace {

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Fills codec and video from the section's m= and a=rtpmap lines.
void findCodec(Track& t) {
  // The m= line is always a track's first line, pushed when the track was created.
  std::string_view m = t.lines.front();
  // "m=<media> <port> <proto> <fmt> ...": the first format is the one sent.
  size_t sp = 0;
  // Finds the third blank: in "m=video 0 RTP/AVP 96" the format after it is "96"; with fewer
  // blanks the codec stays empty.
  for (int i = 0; i < 3 && sp != std::string_view::npos; i++) sp = m.find(' ', sp + 1);
  if (sp == std::string_view::npos) return;
  std::string_view fmt = m.substr(sp + 1);
  fmt = fmt.substr(0, fmt.find(' '));
  // The trailing blank keeps format 9 from matching an "a=rtpmap:96" line.
  std::string prefix = fmt::format("a=rtpmap:{} ", fmt);
  for (std::string_view line : t.lines) {
    if (!line.starts_with(prefix)) continue;
    std::string_view enc = line.substr(prefix.size());
    // The encoding name ends at the first "/", so "MPEG4-GENERIC/16000/1" gives "MPEG4-GENERIC".
    t.codec = upper(enc.substr(0, enc.find('/')));
    break;
  }
  if (t.media == "video") t.video = videoCodecFromName(t.codec);
}

}  // namespace

Result<Description> parseDescription(std::string_view sdp) {
  Description d;
  bool sawVersion = false;
  while (!sdp.empty()) {
    size_t nl = sdp.find('\n');
    std::string_view line = sdp.substr(0, nl);
    sdp.remove_prefix(nl == std::string_view::npos ? sdp.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    // A non-empty line must have "=" as its second character; one bad line fails the whole
    // description.
    if (line.size() < 2 || line[1] != '=') return fail("malformed session description line", ErrorKind::Invalid);
    if (line.starts_with("v=")) sawVersion = true;
    if (line.starts_with("m=")) {
      // Checked before adding, so at most kMaxTracks sections are kept and one more m= line fails.
      if (d.tracks.size() == kMaxTracks) return fail("too many media sections", ErrorKind::Invalid);
      Track t;
      std::string_view media = line.substr(2);
      t.media = std::string(media.substr(0, media.find(' ')));
      t.lines.emplace_back(line);
      d.tracks.push_back(std::move(t));
      continue;
    }
    if (d.tracks.empty()) continue;  // session-level lines are rewritten for readers
    if (line.starts_with("a=control:")) {
      // A later a=control in the same section replaces an earlier one.
      d.tracks.back().control = std::string(line.substr(10));
    } else {
      d.tracks.back().lines.emplace_back(line);
    }
  }
  if (!sawVersion || d.tracks.empty()) return fail("session description has no media", ErrorKind::Invalid);
  for (Track& t : d.tracks) findCodec(t);
  return d;
}

std::string Description::forReaders(std::string_view name) const {
  std::string out = fmt::format(
      "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns={}\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\na=control:*\r\n", name);
  for (size_t i = 0; i < tracks.size(); i++) {
    for (const std::string& line : tracks[i].lines) {
      out += line;
      out += "\r\n";
    }
    // Controls follow position, so parsing this output back gives track i the control "trackID=i".
    out += fmt::format("a=control:trackID={}\r\n", i);
  }
  return out;
}

int Description::trackForPublisherURI(std::string_view uri) const {
  for (size_t i = 0; i < tracks.size(); i++) {
    const std::string& c = tracks[i].control;
    if (c.empty()) continue;
    if (uri == c) return static_cast<int>(i);
    // The character before the suffix must be "/", so ".../xstreamid=1" does not match
    // "streamid=1".
    if (uri.size() > c.size() && uri.ends_with(c) && uri[uri.size() - c.size() - 1] == '/') return static_cast<int>(i);
  }
  return -1;
}

int trackForReaderURI(std::string_view uri) {
  size_t at = uri.rfind("/trackID=");
  if (at == std::string_view::npos) return -1;
  std::string_view digits = uri.substr(at + 9);
  int n = -1;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // from_chars accepts a leading "-", so "-1" parses and is refused by n < 0; trailing text such
  // as "3x" fails the end check.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || n < 0) return -1;
  return n;
}

}  // namespace morvane::relay
