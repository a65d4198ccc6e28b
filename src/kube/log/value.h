#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "kube/core/error.h"
#include "kube/core/json.h"

namespace kube::log {

// How a value passed to a logger is rendered in the JSON record. Other types join in by
// declaring `kube::Json ToLogValue(const T&)` in the namespace of T, where
// argument-dependent lookup finds it.
inline Json ToLogValue(const Json& value) { return value; }
inline Json ToLogValue(std::string_view value) { return Json(std::string(value)); }
inline Json ToLogValue(const std::string& value) { return Json(value); }
inline Json ToLogValue(const char* value) { return value == nullptr ? Json(nullptr) : Json(value); }
inline Json ToLogValue(bool value) { return Json(value); }
// zap writes the non-finite floats as the strings "NaN", "+Inf" and "-Inf".
Json ToLogValue(double value);
inline Json ToLogValue(float value) { return ToLogValue(static_cast<double>(value)); }
inline Json ToLogValue(std::nullptr_t) { return Json(nullptr); }
// An error renders as its text, as zap renders a Go error value.
inline Json ToLogValue(const Error& value) { return Json(value.Message()); }
inline Json ToLogValue(const std::map<std::string, std::string>& value) { return Json(value); }
inline Json ToLogValue(const std::vector<std::string>& value) { return Json(value); }

template <class T>
requires std::integral<T> &&(!std::same_as<T, bool>)&&(!std::same_as<T, char>)Json ToLogValue(T value) {
  if constexpr (std::is_signed_v<T>) {
    return Json(static_cast<std::int64_t>(value));
  } else {
    return Json(static_cast<std::uint64_t>(value));
  }
}

template <class T>
requires std::is_enum_v<T> Json ToLogValue(T value) {
  return ToLogValue(static_cast<std::underlying_type_t<T>>(value));
}

namespace internal {
template <class T>
concept LogRenderable = requires(const T& v) {
  { ToLogValue(v) } -> std::convertible_to<Json>;
};
}  // namespace internal

// An absent optional renders as null.
template <internal::LogRenderable T>
Json ToLogValue(const std::optional<T>& value) {
  return value ? Json(ToLogValue(*value)) : Json(nullptr);
}

template <internal::LogRenderable T>
Json ToLogValue(const std::vector<T>& values) {
  Json out = Json::array();
  for (const auto& v : values) out.push_back(ToLogValue(v));
  return out;
}

// The entry point the logger uses; keeps the lookup (ordinary and ADL) in one place.
template <class T>
Json RenderLogValue(const T& value) {
  return ToLogValue(value);
}

}  // namespace kube::log
