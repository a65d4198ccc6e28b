#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kube/core/json.h"
#include "request_info.h"

namespace kube::sim {

// A fault to inject: the next `count` requests that match answer with `code`.
struct Fault {
  std::string verb;       // empty: any
  std::string group;      // empty: any ("core" names the core group)
  std::string resource;   // empty: any
  std::string ns;         // empty: any
  std::string name;       // empty: any
  std::string subresource;  // empty: any
  int count = 1;
  int code = 500;
  std::optional<int> retryAfterSeconds;
  std::string message;

  bool Matches(const RequestInfo& info) const;
};

// Test-facing bookkeeping behind /sim/: request counts, the request log, faults, latency.
class AdminState {
 public:
  // Counts a request as it arrives, and logs it once answered (admin requests are neither).
  void Count(const RequestInfo& info);
  void Log(const RequestInfo& info, const std::string& method, const std::string& path, const std::string& query,
           const std::string& user_agent, int code, const std::string& user = "");
  // The fault that applies to this request, consuming one of its uses.
  std::optional<Fault> TakeFault(const RequestInfo& info);
  std::chrono::milliseconds Latency(const RequestInfo& info) const;

  Json Counts() const;
  Json Log() const;
  Json Faults() const;
  void Reset();  // counts and log
  void AddFault(Fault fault);
  void ClearFaults();
  void SetLatency(std::chrono::milliseconds latency, std::string verb, std::string resource);

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::int64_t> counts_;  // "verb resource[.group][/subresource]"
  std::deque<Json> log_;
  std::vector<Fault> faults_;
  struct LatencyRule {
    std::chrono::milliseconds delay{0};
    std::string verb;
    std::string resource;
  };
  std::vector<LatencyRule> latencies_;
};

// "verb resource", "verb resource.group", with "/subresource" when there is one.
std::string CountKey(const RequestInfo& info);

}  // namespace kube::sim
