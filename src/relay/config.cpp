/*
 * Turns the JSON configuration text into a Config, starting from Config's defaults and overwriting
 * only members that are present and not null. A wrongly typed "api", "rtsp", "log" or "ffmpeg"
 * member fails the whole parse. A bad entry under "streams" is only recorded in problems and
 * skipped. loadConfig reads the whole file into memory and prefixes any error with its path.
 */
#include "relay/config.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

namespace morvane::relay {

namespace {

using nlohmann::json;

// The string member `key` of the object `parent`.`section`, if present.
Result<std::optional<std::string>> stringMember(const json& doc, const char* section, const char* key) {
  // A missing or null section yields nothing, so the caller keeps its default.
  auto s = doc.find(section);
  if (s == doc.end() || s->is_null()) return std::nullopt;
  if (!s->is_object()) return fail(fmt::format("\"{}\" must be an object", section), ErrorKind::Invalid);
  auto v = s->find(key);
  if (v == s->end() || v->is_null()) return std::nullopt;
  if (!v->is_string()) return fail(fmt::format("\"{}.{}\" must be a string", section, key), ErrorKind::Invalid);
  return v->get<std::string>();
}

}  // namespace

Result<Config> parseConfig(std::string_view text) {
  // With exceptions off, a syntax error gives a discarded value instead of throwing.
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return fail("configuration is not a JSON object", ErrorKind::Invalid);
  Config c;

  for (auto [section, target] : {std::pair{"api", &c.apiListen}, std::pair{"rtsp", &c.rtspListen}}) {
    auto v = stringMember(doc, section, "listen");
    if (!v) return fail(v.error());
    // An empty listen string also keeps the default: {"api": {"listen": ""}} leaves apiListen
    // unchanged.
    if (*v && !(*v)->empty()) *target = **v;
  }

  auto level = stringMember(doc, "log", "level");
  if (!level) return fail(level.error());
  if (*level) {
    auto parsed = parseLogLevel(**level);
    // Only the five names parseLogLevel knows pass; "warning" fails here.
    if (!parsed) return fail("unknown log level \"" + **level + "\"", ErrorKind::Invalid);
    c.logLevel = *parsed;
  }

  for (auto [key, target] : {std::pair{"h264", &c.h264}, std::pair{"aac", &c.aac}}) {
    auto v = stringMember(doc, "ffmpeg", key);
    if (!v) return fail(v.error());
    if (!*v) continue;
    // The text is split like a command line and replaces the whole default argument list; a
    // splitting error is prefixed with the member's name.
    auto words = splitCommandLine(**v);
    if (!words) return wrapped(fmt::format("\"ffmpeg.{}\"", key), words.error());
    *target = std::move(*words);
  }

  auto streams = doc.find("streams");
  if (streams != doc.end() && !streams->is_null()) {
    if (!streams->is_object()) return fail("\"streams\" must be an object", ErrorKind::Invalid);
    // Each entry is judged on its own: a failing one adds one line to problems and the loop goes
    // on.
    for (auto& [name, value] : streams->items()) {
      if (!validStreamName(name)) {
        c.problems.push_back("stream name \"" + name + "\" is not valid");
        continue;
      }
      if (!value.is_string()) {
        c.problems.push_back("stream " + name + ": the source must be a string");
        continue;
      }
      auto source = parseSource(value.get<std::string>(), Origin::ConfigFile);
      if (!source) {
        c.problems.push_back("stream " + name + ": " + source.error().message());
        continue;
      }
      c.streams.emplace(name, std::move(*source));
    }
  }
  return c;
}

Result<Config> loadConfig(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // errno here comes from the failed open.
  if (!in) return failErrno("cannot read configuration file " + path, errno);
  std::ostringstream text;
  text << in.rdbuf();
  // bad() catches only read errors; an empty file reads fine and then fails parsing as not a JSON
  // object.
  if (in.bad()) return failErrno("cannot read configuration file " + path, errno);
  auto c = parseConfig(text.str());
  if (!c) return wrapped("configuration file " + path, c.error());
  return c;
}

}  // namespace morvane::relay
