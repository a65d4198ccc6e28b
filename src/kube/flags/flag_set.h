#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kube/core/result.h"

namespace kube::flags {

// The text of the error Parse returns when -h, -help or --help was given (Go's ErrHelp).
inline constexpr std::string_view kHelpRequested = "flag: help requested";

bool IsHelpRequested(const Error& err);

// The exit status Go's flag package uses for a failed Parse: 0 for a help request, 2 for
// any other command-line error.
int ExitStatus(const Error& err);

// A command line in the manner of Go's flag package, on which several packages register
// their flags before one Parse. One or two dashes are alike: -name=value, -name value,
// --name=value, --name value. Bool flags take no separate value: -flag or -flag=false.
// Parsing stops at the first non-flag argument, at "-" and after "--".
class FlagSet {
 public:
  // The name appears in "Usage of <name>:"; for the process command line it is argv[0].
  explicit FlagSet(std::string name);

  // Where errors and usage go; standard error unless set. The stream must outlive Parse.
  void SetOutput(std::ostream& out) { output_ = &out; }

  // Each target receives its default at once and the parsed value during Parse; it must
  // outlive Parse. A back-quoted word in the usage names the value in the help text, as
  // in Go ("path to the `file`" shows "-name file").
  void StringVar(std::string* target, std::string_view name, std::string default_value, std::string usage);
  void BoolVar(bool* target, std::string_view name, bool default_value, std::string usage);
  void IntVar(std::int64_t* target, std::string_view name, std::int64_t default_value, std::string usage);

  // On a bad command line writes the error and the usage to the output and returns the
  // error; on a help request writes the usage and returns kHelpRequested.
  Status Parse(std::span<const std::string> args);
  // As above for main's arguments; argv[0] is skipped.
  Status Parse(int argc, const char* const* argv);

  // The arguments left after the flags.
  const std::vector<std::string>& Args() const { return args_; }
  // Whether the named flag was given on the command line.
  bool IsSet(std::string_view name) const;

  // "Usage of <name>:" followed by PrintDefaults.
  void PrintUsage() const;
  // One entry per flag in name order, laid out as Go's flag.PrintDefaults.
  void PrintDefaults() const;

 private:
  struct Flag {
    std::string name;
    std::string usage;
    std::string default_text;  // as printed after "(default ...)"; empty for a zero default
    std::string type_name;     // "string", "int", or "" for bool
    bool is_bool = false;
    std::function<Status(std::string_view)> set;
  };

  void define(Flag flag);
  Status fail(std::string message) const;
  Status parseOne(std::vector<std::string>& rest, bool& done);

  std::string name_;
  std::ostream* output_;
  std::map<std::string, Flag, std::less<>> flags_;
  std::vector<std::string> redefined_;
  std::vector<std::string> args_;
  std::vector<std::string> set_;
};

}  // namespace kube::flags
