#include "relay/source.h"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <cctype>

namespace morvane::relay {

std::string_view kindName(SourceKind kind) {
  switch (kind) {
    case SourceKind::Rtsp:
      return "rtsp";
    case SourceKind::Rtsps:
      return "rtsps";
    case SourceKind::Exec:
      return "exec";
    case SourceKind::FFmpeg:
      return "ffmpeg";
  }
  // Reached only with a value outside the listed enumerators.
  return "";
}

bool validStreamName(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  return std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '_' || c == '-';
  });
}

namespace {

bool hasPrefixNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); i++) {
    // Only text is lowered, so every prefix passed in must already be lower case.
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

Result<Source> parseCamera(std::string_view text, SourceKind kind) {
  auto url = boost::urls::parse_uri(text);
  // The URL must parse and name a host; its port, path and credentials are not checked here.
  if (!url || url->host().empty()) return fail("invalid camera URL", ErrorKind::Invalid);
  Source s;
  s.kind = kind;
  s.text = std::string(text);
  s.url = s.text;
  return s;
}

// "ffmpeg:<stream>#video=h264#audio=aac": the only transcodes the relay
// knows are the configured H.264 and AAC presets.
Result<Source> parseTranscode(std::string_view text) {
  // The caller has matched "ffmpeg:" already, so this substr stays in range.
  std::string_view rest = text.substr(std::string_view("ffmpeg:").size());
  size_t hash = rest.find('#');
  Source s;
  s.kind = SourceKind::FFmpeg;
  s.text = std::string(text);
  // Without "#", npos makes the whole rest the input and the option loop never runs, so
  // "ffmpeg:cam" fails for naming no codec.
  s.input = std::string(rest.substr(0, hash));
  if (!validStreamName(s.input)) return fail("invalid transcode input stream", ErrorKind::Invalid);
  // Each pass takes the text up to the next "#": "cam#video=h264#audio=aac" gives "video=h264"
  // then "audio=aac"; a repeat is accepted, while an empty option from "##" or a trailing "#" is
  // refused.
  while (hash != std::string_view::npos) {
    rest = rest.substr(hash + 1);
    hash = rest.find('#');
    std::string_view option = rest.substr(0, hash);
    if (option == "video=h264") {
      s.video = true;
    } else if (option == "audio=aac") {
      s.audio = true;
    } else {
      return fail("unsupported transcode option \"" + std::string(option) + "\"", ErrorKind::Invalid);
    }
  }
  if (!s.video && !s.audio) return fail("transcode names no output codec", ErrorKind::Invalid);
  return s;
}

}  // namespace

Result<Source> parseSource(std::string_view text, Origin origin) {
  // Schemes match without case, while "ffmpeg:" and "exec:" must be lower case.
  if (hasPrefixNoCase(text, "rtsp://")) return parseCamera(text, SourceKind::Rtsp);
  if (hasPrefixNoCase(text, "rtsps://")) return parseCamera(text, SourceKind::Rtsps);
  if (text.starts_with("ffmpeg:")) return parseTranscode(text);
  if (text.starts_with("exec:")) {
    if (origin == Origin::API) return fail("exec sources are accepted only from the configuration file", ErrorKind::Invalid);
    auto argv = splitCommandLine(text.substr(std::string_view("exec:").size()));
    if (!argv) return fail(argv.error());
    // A command of only blanks splits into no words.
    if (argv->empty()) return fail("empty exec command", ErrorKind::Invalid);
    Source s;
    s.kind = SourceKind::Exec;
    s.text = std::string(text);
    s.argv = std::move(*argv);
    return s;
  }
  return fail("unsupported source; use rtsp://, rtsps:// or ffmpeg:<stream>#video=h264#audio=aac", ErrorKind::Invalid);
}

Result<std::vector<std::string>> splitCommandLine(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;  // distinguishes "" (an empty word) from no word
  size_t i = 0;
  auto bad = [](const char* what) { return fail(std::string("command line has ") + what, ErrorKind::Invalid); };
  while (i < line.size()) {
    char c = line[i];
    // Blanks end the current word; runs of blanks add no empty words.
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (inWord) words.push_back(std::move(word));
      word.clear();
      inWord = false;
      i++;
    } else if (c == '\\') {
      if (i + 1 >= line.size()) return bad("a trailing backslash");
      word.push_back(line[i + 1]);
      inWord = true;
      i += 2;
    } else if (c == '\'') {
      size_t end = line.find('\'', i + 1);
      if (end == std::string_view::npos) return bad("an unterminated single quote");
      word.append(line.substr(i + 1, end - i - 1));
      inWord = true;
      i = end + 1;
    } else if (c == '"') {
      inWord = true;
      i++;
      for (;;) {
        if (i >= line.size()) return bad("an unterminated double quote");
        if (line[i] == '"') break;
        if (line[i] == '\\') {
          if (i + 1 >= line.size()) return bad("an unterminated double quote");
          i++;
        }
        word.push_back(line[i]);
        i++;
      }
      // Steps past the closing quote found by the break.
      i++;
    } else {
      word.push_back(c);
      inWord = true;
      i++;
    }
  }
  if (inWord) words.push_back(std::move(word));
  return words;
}

std::string redactCredentials(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    // Each pass copies through the next "://" and skips that authority's user information; text
    // after the last scheme is copied at the end.
    size_t scheme = text.find("://", i);
    if (scheme == std::string_view::npos) break;
    size_t authority = scheme + 3;
    out.append(text.substr(i, authority - i));
    // The authority ends at the first "/", "?", "#" or blank; an "@" before
    // that ends the user information. The last "@" counts, since a password
    // may itself hold one.
    size_t end = authority;
    while (end < text.size() && text[end] != '/' && text[end] != '?' && text[end] != '#' &&
           !std::isspace(static_cast<unsigned char>(text[end]))) {
      end++;
    }
    size_t at = text.substr(authority, end - authority).rfind('@');
    // Without "@", the next pass starts at the authority, so the host is copied as it stands; i
    // always moves past this "://", so the loop ends.
    i = at == std::string_view::npos ? authority : authority + at + 1;
  }
  out.append(text.substr(i));
  return out;
}

}  // namespace morvane::relay
