/*
 * Converts between whole-second instants and RFC 3339 text, and uses that text as the JSON form.
 * Parse moves one cursor through the string by way of small readers that report a mismatch as
 * false, then checks the ranges and shifts the result to UTC. String goes the other way from the
 * stored UTC value. The two JSON functions are built on String and Parse, with null standing for
 * the unset time.
 */
#include "kube/core/time.h"

#include <cctype>

#include <fmt/format.h>

namespace kube {

namespace {

// Reads exactly n digits at pos; false when any is missing or not a digit.
bool readDigits(std::string_view s, std::size_t& pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  // The cursor moves only once the whole group has matched; on failure it stays put, though out
  // may hold part of a number.
  pos += n;
  return true;
}

bool expectChar(std::string_view s, std::size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

Error parseError(std::string_view text) {
  return Error(fmt::format("parsing time \"{}\" as RFC 3339 failed", text), ErrorKind::Invalid);
}

}  // namespace

Time Time::Now() { return Time(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())); }

Result<Time> Time::Parse(std::string_view text) {
  using namespace std::chrono;
  std::size_t pos = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!readDigits(text, pos, 4, year) || !expectChar(text, pos, '-') || !readDigits(text, pos, 2, month) ||
      !expectChar(text, pos, '-') || !readDigits(text, pos, 2, day) || !expectChar(text, pos, 'T') ||
      !readDigits(text, pos, 2, hour) || !expectChar(text, pos, ':') || !readDigits(text, pos, 2, minute) ||
      !expectChar(text, pos, ':') || !readDigits(text, pos, 2, second)) {
    return Fail(parseError(text));
  }
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) ++pos;
    // Fraction digits are skipped without being kept, but at least one is required: "05.Z" fails
    // here.
    if (pos == start) return Fail(parseError(text));
  }
  int offset_seconds = 0;
  if (pos < text.size() && text[pos] == 'Z') {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    int oh = 0, om = 0;
    if (!readDigits(text, pos, 2, oh) || !expectChar(text, pos, ':') || !readDigits(text, pos, 2, om) || oh > 23 ||
        om > 59) {
      return Fail(parseError(text));
    }
    // Seconds east of UTC: "+02:00" gives 7200 and "-05:30" gives -19800.
    offset_seconds = sign * (oh * 3600 + om * 60);
  } else {
    return Fail(parseError(text));
  }
  // Text left over after the zone is an error, and so are hour 24 and second 60.
  if (pos != text.size() || hour > 23 || minute > 59 || second > 59) return Fail(parseError(text));
  year_month_day date{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                      std::chrono::day{static_cast<unsigned>(day)}};
  // Two digits can still name no real day: "2023-02-29" passes the readers and is rejected here.
  if (!date.ok()) return Fail(parseError(text));
  sys_seconds local = sys_days{date} + hours{hour} + minutes{minute} + seconds{second};
  // The text gives local time, so the offset is taken away: 12:00:00+02:00 becomes 10:00:00Z.
  return Time(local - seconds{offset_seconds});
}

std::string Time::String() const {
  using namespace std::chrono;
  if (!value_) return "";
  // Flooring keeps the time of day non-negative before 1970: one second before the epoch splits
  // into 1969-12-31 and 23:59:59.
  auto day_point = floor<days>(*value_);
  year_month_day date{day_point};
  hh_mm_ss clock{*value_ - day_point};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
                     clock.minutes().count(), clock.seconds().count());
}

void to_json(nlohmann::json& j, const Time& t) {
  if (t.IsZero()) {
    j = nullptr;
  } else {
    j = t.String();
  }
}

void from_json(const nlohmann::json& j, Time& t) {
  if (j.is_null()) {
    t = Time();
    return;
  }
  if (!j.is_string()) {
    throw nlohmann::json::type_error::create(302, "time must be a string or null, but is " + std::string(j.type_name()),
                                             &j);
  }
  auto parsed = Time::Parse(j.get_ref<const std::string&>());
  if (!parsed) throw nlohmann::json::type_error::create(302, parsed.error().Message(), &j);
  // Assigned only after a successful parse, so a throw leaves t as it was.
  t = *parsed;
}

}  // namespace kube
