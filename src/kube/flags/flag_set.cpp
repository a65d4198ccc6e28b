/*
 * Registers typed flags in a map ordered by name and parses a command line against them. The three
 * Var methods differ only in the setter closure and help details they hand to define; Parse then
 * splits each argument into name and value and calls the matching setter, which writes straight to
 * the caller's target. Parsing stops at the first error, so flags handled before it have already
 * changed their targets. All flags must be registered before Parse, and Args and IsSet describe
 * the latest Parse.
 */
#include "kube/flags/flag_set.h"

#include <algorithm>
#include <cctype>
#include <iostream>
#include <limits>
#include <optional>
#include <sstream>

#include <fmt/format.h>

#include "kube/core/go_quote.h"

namespace kube::flags {

namespace {

// Go's flag package reports every malformed number or bool with these two texts.
constexpr std::string_view kParseError = "parse error";
constexpr std::string_view kRangeError = "value out of range";

Result<bool> parseBool(std::string_view text) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) return false;
  }
  return Fail(std::string(kParseError), ErrorKind::Invalid);
}

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  // Larger than every base in use, so the caller's d >= base test rejects the character.
  return 99;
}

// strconv.ParseInt(text, 0, 64): optional sign, then a 0x, 0o, 0b or leading-0 octal
// prefix or plain decimal. Go's digit-separating underscores are not accepted.
Result<std::int64_t> parseInt(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  // A lone "0" is too short for a prefix and stays decimal. "017" is read as octal 15, "0x1F" as
  // 31, and "08" fails because 8 is no octal digit.
  if (text.size() >= 2 && text[0] == '0') {
    char p = static_cast<char>(std::tolower(static_cast<unsigned char>(text[1])));
    if (p == 'x' || p == 'o' || p == 'b') {
      base = p == 'x' ? 16 : p == 'o' ? 8 : 2;
      text.remove_prefix(2);
    } else {
      base = 8;
      text.remove_prefix(1);
    }
  }
  // Catches empty text, a bare sign, and a prefix with no digits such as "0x".
  if (text.empty()) return Fail(std::string(kParseError), ErrorKind::Invalid);
  // The magnitude is built unsigned, and the negative side reaches one further: 2^63 against 2^63
  // - 1.
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  std::uint64_t value = 0;
  bool overflow = false;
  for (char c : text) {
    int d = digitValue(c);
    if (d >= base) return Fail(std::string(kParseError), ErrorKind::Invalid);
    // Tests before multiplying, so value itself never wraps. For the positive limit
    // 9223372036854775807 and value 922337203685477580, a next digit 7 gives a quotient of
    // 922337203685477580 and passes, while 8 gives 922337203685477579 and overflows. The loop
    // still runs on, so that a bad character later in the text is reported as a parse error rather
    // than a range error.
    if (value > (limit - static_cast<std::uint64_t>(d)) / static_cast<std::uint64_t>(base)) overflow = true;
    if (!overflow) value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
  }
  if (overflow) return Fail(std::string(kRangeError), ErrorKind::Invalid);
  // Negating in unsigned arithmetic lets 2^63 become the smallest int64 without signed overflow.
  if (negative) return static_cast<std::int64_t>(0 - value);
  return static_cast<std::int64_t>(value);
}

// Go's UnquoteUsage: a back-quoted word in the usage names the value and loses its quotes.
std::pair<std::string, std::string> unquoteUsage(const std::string& usage, const std::string& type_name) {
  auto open = usage.find('`');
  if (open != std::string::npos) {
    auto close = usage.find('`', open + 1);
    if (close != std::string::npos) {
      std::string name = usage.substr(open + 1, close - open - 1);
      std::string plain = usage.substr(0, open) + name + usage.substr(close + 1);
      return {name, plain};
    }
  }
  // With no quote, or only an opening one, the usage stays unchanged and the type name labels the
  // value.
  return {type_name, usage};
}

}  // namespace

// Matches only the bare error that Parse returns: one that carries a cause does not count, even if
// its own message is the same.
bool IsHelpRequested(const Error& err) { return err.Cause() == nullptr && err.OwnMessage() == kHelpRequested; }

int ExitStatus(const Error& err) { return IsHelpRequested(err) ? 0 : 2; }

FlagSet::FlagSet(std::string name) : name_(std::move(name)), output_(&std::cerr) {}

void FlagSet::define(Flag flag) {
  // The first definition stays in the map. The repeated name is only noted here, and Parse fails
  // on it before it looks at the arguments.
  if (flags_.contains(flag.name)) {
    redefined_.push_back(flag.name);
    return;
  }
  std::string key = flag.name;
  flags_.emplace(std::move(key), std::move(flag));
}

void FlagSet::StringVar(std::string* target, std::string_view name, std::string default_value, std::string usage) {
  *target = default_value;
  define(Flag{.name = std::string(name),
              .usage = std::move(usage),
              .default_text = default_value.empty() ? "" : GoQuote(default_value),
              .type_name = "string",
              .is_bool = false,
              .set = [target](std::string_view v) -> Status {
                *target = std::string(v);
                return {};
              }});
}

void FlagSet::BoolVar(bool* target, std::string_view name, bool default_value, std::string usage) {
  *target = default_value;
  define(Flag{.name = std::string(name),
              .usage = std::move(usage),
              .default_text = default_value ? "true" : "",
              .type_name = "",
              .is_bool = true,
              .set = [target](std::string_view v) -> Status {
                *target = KUBE_TRY(parseBool(v));
                return {};
              }});
}

void FlagSet::IntVar(std::int64_t* target, std::string_view name, std::int64_t default_value, std::string usage) {
  *target = default_value;
  define(Flag{.name = std::string(name),
              .usage = std::move(usage),
              .default_text = default_value == 0 ? "" : std::to_string(default_value),
              .type_name = "int",
              .is_bool = false,
              .set = [target](std::string_view v) -> Status {
                *target = KUBE_TRY(parseInt(v));
                return {};
              }});
}

Status FlagSet::fail(std::string message) const {
  *output_ << message << '\n';
  PrintUsage();
  return Fail(std::move(message), ErrorKind::Invalid);
}

Status FlagSet::Parse(int argc, const char* const* argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return Parse(args);
}

Status FlagSet::Parse(std::span<const std::string> args) {
  // Results of an earlier Parse are dropped, but targets are not reset to their defaults.
  args_.clear();
  set_.clear();
  if (!redefined_.empty()) {
    // A program fault rather than a user's: Go panics here. Reported at the first Parse
    // so that it cannot go unnoticed.
    std::string prefix = name_.empty() ? "" : name_ + " ";
    return fail(prefix + "flag redefined: " + redefined_.front());
  }
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    // A lone "-" or an empty string counts as a plain argument and stays in Args. "-5" is taken as
    // a flag named 5, so a negative number in first place needs "--" before it.
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the flags and is dropped
        ++i;
        break;
      }
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    // Rejects forms such as "---x" and "-=v", which have no usable name.
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);
    ++i;

    // Absent and empty differ: "-name=" supplies an empty value and does not consume the next
    // argument.
    std::optional<std::string_view> value;
    // Only the first "=" splits, so "-label=a=b" yields the value "a=b".
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Reached only when the name is not registered, so a program may define its own "h" or
      // "help".
      if (name == "help" || name == "h") {
        PrintUsage();
        return Fail(std::string(kHelpRequested));
      }
      return fail(fmt::format("flag provided but not defined: -{}", name));
    }
    const Flag& flag = it->second;
    if (flag.is_bool) {
      // The next argument is never consumed: in "-v false" the flag becomes true, and "false" ends
      // the flags as the first plain argument.
      if (auto st = flag.set(value.value_or("true")); !st) {
        return fail(fmt::format("invalid boolean value {} for -{}: {}", GoQuote(value.value_or("true")), name,
                                st.error().Message()));
      }
    } else {
      // The next argument is taken whatever it looks like, so "-name -x" sets the value "-x".
      if (!value && i < args.size()) value = args[i++];
      if (!value) return fail(fmt::format("flag needs an argument: -{}", name));
      if (auto st = flag.set(*value); !st) {
        return fail(fmt::format("invalid value {} for flag -{}: {}", GoQuote(*value), name, st.error().Message()));
      }
    }
    // Recorded only after the setter succeeded. A flag given twice is listed twice, and its last
    // value remains in the target.
    set_.push_back(flag.name);
  }
  // Here i is the first argument not consumed, which after "--" is the one following it.
  args_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

bool FlagSet::IsSet(std::string_view name) const { return std::ranges::find(set_, name) != set_.end(); }

void FlagSet::PrintUsage() const {
  if (name_.empty()) {
    *output_ << "Usage:\n";
  } else {
    *output_ << "Usage of " << name_ << ":\n";
  }
  PrintDefaults();
}

void FlagSet::PrintDefaults() const {
  std::ostringstream out;
  for (const auto& [name, flag] : flags_) {
    std::string entry = "  -" + name;
    auto [value_name, usage] = unquoteUsage(flag.usage, flag.type_name);
    if (!value_name.empty()) entry += " " + value_name;
    // Go keeps a one-letter bool flag and its help on one line.
    entry += entry.size() <= 4 ? "\t" : "\n    \t";
    // Indents the later lines of a multi-line usage to the help column.
    for (char c : usage) {
      entry += c;
      if (c == '\n') entry += "    \t";
    }
    if (!flag.default_text.empty()) entry += " (default " + flag.default_text + ")";
    out << entry << '\n';
  }
  *output_ << out.str();
}

}  // namespace kube::flags
