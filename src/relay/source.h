// Stream sources as written in the configuration file or the HTTP API: a
// camera URL, an "exec:" command whose standard output carries the media, or
// an "ffmpeg:" transcode of another relay stream. Also the stream-name rule,
// the shell-like word splitting of exec commands and the credential redaction
// used before anything reaches a log. Thread-compatible values and functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace morvane::relay {

enum class SourceKind { Rtsp, Rtsps, Exec, FFmpeg };

// "rtsp", "rtsps", "exec" or "ffmpeg": what the API reports instead of the
// source text, which may hold credentials.
std::string_view kindName(SourceKind kind);

struct Source {
  SourceKind kind = SourceKind::Rtsp;
  std::string text;               // as given, for comparing a replacement
  std::string url;                // Rtsp, Rtsps
  std::vector<std::string> argv;  // Exec: the command, split into words
  std::string input;              // FFmpeg: the relay stream transcoded
  bool video = false;             // FFmpeg: "#video=h264" was given
  bool audio = false;             // FFmpeg: "#audio=aac" was given
};

// Where a source text comes from. Only the configuration file may name a
// command to run: nothing that can reach the HTTP API on loopback can make the
// relay start a program of its choosing.
enum class Origin { ConfigFile, API };

Result<Source> parseSource(std::string_view text, Origin origin);

// 1–128 letters, digits, "_" or "-".
bool validStreamName(std::string_view name);

// Splits a command line into words the way a shell does, without running
// one: words are separated by unquoted blanks; double quotes group (inside
// them a backslash takes the next character literally); single quotes group
// literally; outside quotes a backslash takes the next character literally.
// An unterminated quote or a trailing backslash is an error.
Result<std::vector<std::string>> splitCommandLine(std::string_view line);

// Removes user information ("user:password@") from every URL in the text, so
// the text can be logged.
std::string redactCredentials(std::string_view text);

}  // namespace morvane::relay
