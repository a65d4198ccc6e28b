#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kube/core/json.h"
#include "kube/log/logger.h"

namespace kube::testing {

// The records a logger writes, decoded, for tests that check what was logged.
struct CapturedLog {
  std::mutex mu;
  std::vector<Json> records;

  // A logger writing here, named `name` when one is given.
  log::Logger Logger(const std::string& name = "") {
    log::Options options;
    options.sink = log::Sink::Func([this](std::string_view line) {
      std::lock_guard lock(mu);
      records.push_back(ParseJson(line).value_or(Json(std::string(line))));
    });
    log::Logger logger = log::New(std::move(options));
    return name.empty() ? logger : logger.WithName(name);
  }
  // The records so far, leaving none.
  std::vector<Json> Take() {
    std::lock_guard lock(mu);
    return std::exchange(records, {});
  }
  int Count(const std::string& message) {
    std::lock_guard lock(mu);
    return static_cast<int>(
        std::count_if(records.begin(), records.end(), [&](const Json& r) { return r.value("msg", "") == message; }));
  }
};

}  // namespace kube::testing
