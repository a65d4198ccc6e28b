#pragma once

#include <chrono>
#include <compare>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kube/core/result.h"

namespace kube {

// A Kubernetes timestamp. It is written as RFC 3339 in UTC with whole seconds
// ("2006-01-02T15:04:05Z"), and as JSON null when unset, the way apimachinery's
// metav1.Time marshals its zero value. Sub-second parts of parsed times are dropped,
// because the wire form cannot carry them back.
class Time {
 public:
  Time() = default;  // unset
  explicit Time(std::chrono::sys_seconds value) : value_(value) {}

  // The current wall-clock time, truncated to whole seconds.
  static Time Now();
  // Parses RFC 3339: "T" between date and time, optional fraction, "Z" or a ±hh:mm offset.
  static Result<Time> Parse(std::string_view text);

  bool IsZero() const { return !value_.has_value(); }
  // The instant; the Unix epoch when unset.
  std::chrono::sys_seconds Value() const { return value_.value_or(std::chrono::sys_seconds{}); }
  // RFC 3339 in UTC; the empty string when unset.
  std::string String() const;

  friend bool operator==(const Time&, const Time&) = default;
  // Unset sorts before every set time.
  friend auto operator<=>(const Time&, const Time&) = default;

 private:
  std::optional<std::chrono::sys_seconds> value_;
};

void to_json(nlohmann::json& j, const Time& t);
// Accepts null (unset) or an RFC 3339 string; anything else throws nlohmann's type_error,
// which the codec turns into an Invalid error.
void from_json(const nlohmann::json& j, Time& t);

}  // namespace kube
