/*
 * Turns a log record into one line of JSON and formats the timestamps that go into it.
 * EncodeRecord collects the members in a string through AppendMember, which quotes keys with
 * EncodeString, and adds the braces and newline at the end. Values passed to AppendMember, like
 * the record's context and fields, are copied in unescaped and must already be valid JSON.
 */
#include "kube/log/encoder.h"

#include <ctime>

#include <fmt/format.h>

#include "kube/core/json.h"

namespace kube::log {

// Shifts the instant by the offset and then prints it as if it were UTC: 23:30:00 UTC at +7200 s
// reads 01:30:00 on the next day, followed by "+02:00".
std::string FormatRFC3339(std::chrono::system_clock::time_point time, std::chrono::seconds utc_offset) {
  auto seconds = std::chrono::floor<std::chrono::seconds>(time) + utc_offset;
  auto days = std::chrono::floor<std::chrono::days>(seconds);
  std::chrono::year_month_day date{days};
  std::chrono::hh_mm_ss clock{seconds - days};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                clock.hours().count(), clock.minutes().count(), clock.seconds().count());
  if (utc_offset.count() == 0) return out + "Z";
  auto offset_minutes = std::chrono::duration_cast<std::chrono::minutes>(utc_offset).count();
  char sign = offset_minutes < 0 ? '-' : '+';
  // The sign is split off first, since division would otherwise leave a minus in both parts: -330
  // minutes prints as "-05:30".
  if (offset_minutes < 0) offset_minutes = -offset_minutes;
  return out + fmt::format("{}{:02}:{:02}", sign, offset_minutes / 60, offset_minutes % 60);
}

std::string FormatRFC3339Local(std::chrono::system_clock::time_point time) {
  std::time_t t = std::chrono::system_clock::to_time_t(time);
  std::tm local{};
  if (::localtime_r(&t, &local) == nullptr) return FormatRFC3339(time, std::chrono::seconds(0));
  // tm_gmtoff is the offset in force at that instant, daylight saving included, so it is looked up
  // for each time and not cached.
  return FormatRFC3339(time, std::chrono::seconds(local.tm_gmtoff));
}

std::string EncodeString(std::string_view text) { return DumpJson(Json(std::string(text))); }

void AppendMember(std::string& members, std::string_view key, std::string_view encoded_value) {
  if (!members.empty()) members += ',';
  members += EncodeString(key);
  members += ':';
  members += encoded_value;
}

std::string EncodeRecord(const Record& record) {
  std::string members;
  AppendMember(members, "level", EncodeString(LevelName(record.level)));
  AppendMember(members, "ts", EncodeString(record.time));
  if (!record.logger_name.empty()) AppendMember(members, "logger", EncodeString(record.logger_name));
  AppendMember(members, "msg", EncodeString(record.message));
  // The level and time are already in members, so a leading comma is always right here. Keys are
  // not checked for duplicates: one given in both context and fields appears twice.
  if (!record.context.empty()) members += ',' + std::string(record.context);
  if (!record.fields.empty()) members += ',' + std::string(record.fields);
  if (record.error != nullptr) AppendMember(members, "error", EncodeString(*record.error));
  if (record.stacktrace != nullptr) AppendMember(members, "stacktrace", EncodeString(*record.stacktrace));
  std::string line;
  line.reserve(members.size() + 3);
  line += '{';
  line += members;
  line += "}\n";
  return line;
}

}  // namespace kube::log
