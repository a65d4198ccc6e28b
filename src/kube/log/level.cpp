/*
 * Maps levels to names and back through one table, so that parsing and printing cannot disagree on
 * a name.
 */
#include "kube/log/level.h"

#include <algorithm>
#include <array>
#include <cctype>

#include <fmt/format.h>

#include "kube/core/go_quote.h"

namespace kube::log {

namespace {

struct NamedLevel {
  Level level;
  std::string_view name;
};

constexpr std::array kNamedLevels{
    NamedLevel{Level::Debug, "debug"}, NamedLevel{Level::Info, "info"},     NamedLevel{Level::Warn, "warn"},
    NamedLevel{Level::Error, "error"}, NamedLevel{Level::DPanic, "dpanic"}, NamedLevel{Level::Panic, "panic"},
    NamedLevel{Level::Fatal, "fatal"},
};

// Lengths must match too, so "warning" does not pass for "warn". The casts matter because tolower
// is undefined for negative char values.
bool equalFoldAscii(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

}  // namespace

Result<Level> ParseLevel(std::string_view text) {
  if (text.empty()) return Level::Info;
  for (const auto& named : kNamedLevels) {
    if (equalFoldAscii(text, named.name)) return named.level;
  }
  return Fail(Error("unrecognized level: " + GoQuote(text), ErrorKind::Invalid));
}

std::string LevelName(Level level) {
  for (const auto& named : kNamedLevels) {
    if (named.level == level) return std::string(named.name);
  }
  // Reached by levels outside the table, such as -2, which prints as "Level(-2)".
  return fmt::format("Level({})", static_cast<int>(level));
}

}  // namespace kube::log
