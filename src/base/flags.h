// FlagSet: command-line flags in the usual single-dash syntax: "-name value",
// "-name=value", "--name", and booleans as "-name" or "-name=false". Parsing
// stops at the first argument that is not a flag, or after "--".
// Not thread-safe; used once by each program's main routine.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace morvane::base {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Registers a flag bound to target, which holds the default on entry.
  // Flags are listed in the usage text in registration order.
  void addString(const std::string& name, std::string* target, const std::string& help);
  void addBool(const std::string& name, bool* target, const std::string& help);

  enum class Outcome { Parsed, Help, Bad };
  // Parses args (without the program name). Help: "-h" or "-help" was given.
  // Bad: an unknown flag, a missing value or a malformed boolean; the error
  // text is in error().
  Outcome parse(const std::vector<std::string>& args);

  const std::string& error() const { return error_; }
  const std::vector<std::string>& rest() const { return rest_; }
  std::string usage() const;

  // The usual main-routine handling: on Help prints the usage to standard
  // error and exits 0; on Bad prints the error and usage and exits 2.
  void parseOrExit(int argc, char** argv);

 private:
  struct Flag {
    std::string name;
    std::string help;
    std::string* text = nullptr;
    bool* boolean = nullptr;
    std::string defaultText;
  };
  Flag* find(const std::string& name);

  std::string program_;
  std::vector<Flag> flags_;
  std::vector<std::string> rest_;
  std::string error_;
};

}  // namespace morvane::base
