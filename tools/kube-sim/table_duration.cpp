/*
 * Formats object ages and creation times for table cells. AgeCell and CreatedAtCell share one
 * reader of the creation timestamp, and each puts in its own placeholder when that reader yields
 * nothing.
 */
#include "table_duration.h"

#include <fmt/format.h>

#include "kube/core/time.h"

namespace kube::sim {

std::string HumanDuration(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  // Truncated toward zero, so that up to a second of skew still reads as "now".
  long long secs = duration_cast<seconds>(d).count();
  // A skew of -1.5s is cut to -1 and prints "0s", while -2s is invalid.
  if (secs < -1) return "<invalid>";
  if (secs < 0) return "0s";
  if (secs < 120) return fmt::format("{}s", secs);
  long long mins = secs / 60;
  // The smaller unit is left out when it is zero: 150 seconds give "2m30s", 180 give "3m".
  if (mins < 10) return secs % 60 == 0 ? fmt::format("{}m", mins) : fmt::format("{}m{}s", mins, secs % 60);
  if (mins < 180) return fmt::format("{}m", mins);
  long long hours = mins / 60;
  if (hours < 8) return mins % 60 == 0 ? fmt::format("{}h", hours) : fmt::format("{}h{}m", hours, mins % 60);
  if (hours < 48) return fmt::format("{}h", hours);
  long long days = hours / 24;
  if (hours < 24 * 8) return hours % 24 == 0 ? fmt::format("{}d", days) : fmt::format("{}d{}h", days, hours % 24);
  if (days < 365 * 2) return fmt::format("{}d", days);
  long long years = days / 365;
  // A year counts as 365 days, so 800 days give "2y70d"; leap days are ignored.
  if (days < 365 * 8) return days % 365 == 0 ? fmt::format("{}y", years) : fmt::format("{}y{}d", years, days % 365);
  return fmt::format("{}y", years);
}

namespace {

std::optional<Time> creationTime(const Json& obj) {
  const Json* ts = NestedField(obj, {"metadata", "creationTimestamp"});
  if (ts == nullptr || !ts->is_string()) return std::nullopt;
  auto t = Time::Parse(ts->get<std::string>());
  // A zero time parses without error but means unset, so it is treated like a missing one.
  if (!t || t->IsZero()) return std::nullopt;
  return *t;
}

}  // namespace

std::string AgeCell(const Json& obj, std::chrono::system_clock::time_point now) {
  auto t = creationTime(obj);
  if (!t) return "<unknown>";
  return HumanDuration(now - t->Value());
}

std::string CreatedAtCell(const Json& obj) {
  auto t = creationTime(obj);
  return t ? t->String() : "0001-01-01T00:00:00Z";
}

}  // namespace kube::sim
