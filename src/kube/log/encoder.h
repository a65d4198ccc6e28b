#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "kube/log/level.h"

namespace kube::log {

// Time as Go's time.RFC3339 layout writes it: whole seconds, "Z" for UTC, else the offset
// as ±hh:mm.
std::string FormatRFC3339(std::chrono::system_clock::time_point time, std::chrono::seconds utc_offset);
// The same in the process's local time zone, as zap's encoder writes time.Now().
std::string FormatRFC3339Local(std::chrono::system_clock::time_point time);

// One record of zap's production JSON layout. `context` and `fields` are already encoded
// members (`"k":v` pairs joined by commas, possibly empty); `error` and `stacktrace` are
// left out when absent.
struct Record {
  Level level = Level::Info;
  std::string_view time;
  std::string_view logger_name;
  std::string_view message;
  std::string_view context;
  std::string_view fields;
  const std::string* error = nullptr;
  const std::string* stacktrace = nullptr;
};

// The record as one line of JSON, newline included, keys in zap's order.
std::string EncodeRecord(const Record& record);

// Appends `"key":value` to encoded members, with a separating comma when needed.
void AppendMember(std::string& members, std::string_view key, std::string_view encoded_value);

// Text as a JSON string literal.
std::string EncodeString(std::string_view text);

}  // namespace kube::log
