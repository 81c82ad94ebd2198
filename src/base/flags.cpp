/*
 * Implements FlagSet. Each registration records a name, help text, a pointer to either a string or
 * a bool target, and the target's starting value as default text for usage(). parse walks the
 * arguments and writes values straight into the targets. It stops at the first non-flag or after
 * "--" and saves the remainder in rest_. parseOrExit feeds argv to parse and turns Help and Bad
 * into an exit.
 */
#include "base/flags.h"

#include <cstdio>
#include <cstdlib>

namespace morvane::base {

void FlagSet::addString(const std::string& name, std::string* target, const std::string& help) {
  // defaultText is captured at registration, so later parsing does not change what usage() shows.
  flags_.push_back({name, help, target, nullptr, *target});
}

void FlagSet::addBool(const std::string& name, bool* target, const std::string& help) {
  flags_.push_back({name, help, nullptr, target, *target ? "true" : "false"});
}

// Linear search: with duplicate names, the first registration wins.
FlagSet::Flag* FlagSet::find(const std::string& name) {
  for (Flag& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

namespace {
bool parseBool(const std::string& text, bool* out) {
  static const char* truths[] = {"1", "t", "T", "true", "TRUE", "True"};
  static const char* lies[] = {"0", "f", "F", "false", "FALSE", "False"};
  for (const char* t : truths) {
    if (text == t) return *out = true, true;
  }
  for (const char* l : lies) {
    if (text == l) return *out = false, true;
  }
  return false;
}
}  // namespace

FlagSet::Outcome FlagSet::parse(const std::vector<std::string>& args) {
  rest_.clear();
  error_.clear();
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-", or any argument not starting with '-', is kept in rest together with everything
    // after it.
    if (arg.size() < 2 || arg[0] != '-') {
      rest_.assign(args.begin() + static_cast<long>(i), args.end());
      return Outcome::Parsed;
    }
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) {  // "--" ends the flags
      rest_.assign(args.begin() + static_cast<long>(i) + 1, args.end());
      return Outcome::Parsed;
    }
    std::string body = arg.substr(dashes);
    // Rejects "---x", "-=x" and "--=x": a body starting with '-' or '=' has no name.
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      error_ = "bad flag syntax: " + arg;
      return Outcome::Bad;
    }
    std::string name = body;
    std::string value;
    bool hasValue = false;
    if (size_t eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      hasValue = true;
    }
    Flag* flag = find(name);
    if (flag == nullptr) {
      // -h and -help mean Help only when they are not registered as flags.
      if (name == "h" || name == "help") return Outcome::Help;
      error_ = "flag provided but not defined: -" + name;
      return Outcome::Bad;
    }
    // Booleans never consume the next argument: "-auth false" sets true and leaves "false" in
    // rest.
    if (flag->boolean != nullptr) {
      if (!hasValue) {
        *flag->boolean = true;
      } else if (!parseBool(value, flag->boolean)) {
        error_ = "invalid boolean value \"" + value + "\" for -" + name;
        return Outcome::Bad;
      }
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) {
        error_ = "flag needs an argument: -" + name;
        return Outcome::Bad;
      }
      // A string flag without '=' takes the next argument verbatim, even if it begins with '-'.
      value = args[++i];
    }
    *flag->text = value;
  }
  return Outcome::Parsed;
}

std::string FlagSet::usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  for (const Flag& f : flags_) {
    out += "  -" + f.name;
    if (f.text != nullptr) out += " string";
    out += "\n    \t" + f.help;
    if (f.text != nullptr && !f.defaultText.empty()) out += " (default \"" + f.defaultText + "\")";
    if (f.boolean != nullptr && f.defaultText == "true") out += " (default true)";
    out += "\n";
  }
  return out;
}

void FlagSet::parseOrExit(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  switch (parse(args)) {
    case Outcome::Parsed:
      return;
    case Outcome::Help:
      std::fputs(usage().c_str(), stderr);
      std::exit(0);
    case Outcome::Bad:
      std::fprintf(stderr, "%s\n%s", error_.c_str(), usage().c_str());
      std::exit(2);
  }
}

}  // namespace morvane::base
