#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "kube/core/json.h"
#include "kube/core/thread_annotations.h"
#include "request_info.h"

namespace kube::sim {

// Which requests a fault or a latency rule applies to; an empty field matches anything.
struct RequestMatch {
  std::string verb;
  std::string group;  // "core" names the core group
  std::string resource;
  std::string ns;
  std::string name;
  std::string subresource;
  std::string userAgent;  // a prefix of the request's User-Agent, so a storm can spare the test's own client

  bool Matches(const RequestInfo& info, const std::string& user_agent) const;
};

// A fault to inject: matching requests answer with `code`, each with the given probability
// (drawn from a generator seeded with `seed`, so a storm can be replayed), until `count` of
// them have been answered; a fault without a count lasts until the faults are cleared.
//
// Body fields of POST /sim/faults: the RequestMatch fields, "code" (default 500), "count"
// (default 1; none when only "probability" is given), "probability" (default 1), "seed",
// "retryAfterSeconds", "message", and "stale" (default false, code 409 only): a stale
// conflict is a real one. An update, status update or patch of an existing object first
// sees the object rewritten at a new resourceVersion, as if another client had written it,
// and then the API server's "the object has been modified" Conflict, so resending the same
// body conflicts again and only a client that reads afresh gets through. Without an object
// to rewrite (a create, a missing name, another verb) it answers as a plain 409.
struct Fault {
  RequestMatch match;
  std::optional<int> count = 1;
  double probability = 1.0;
  std::uint64_t seed = 0;
  int code = 500;
  std::optional<int> retryAfterSeconds;
  std::string message;
  bool stale = false;
};

// A delay for a share of matching requests: `delay`, or a length drawn between `delay` and
// `maxDelay` when that is longer, which makes occasional spikes rather than a slow server.
struct LatencyRule {
  RequestMatch match;
  std::chrono::milliseconds delay{0};
  std::chrono::milliseconds maxDelay{0};
  double probability = 1.0;
  std::uint64_t seed = 0;
};

// Holds back the events of matching watches: each event, with the given probability (drawn
// from a generator seeded with `seed`), waits `delay`, or a length drawn between `delay` and
// `maxDelay` when that is longer. `resource` (plural) and `userAgent` (a prefix of the watch
// request's User-Agent) match any watch when empty. Events keep their order within a watch.
struct WatchLagRule {
  std::string resource;
  std::string userAgent;
  std::chrono::milliseconds delay{0};
  std::chrono::milliseconds maxDelay{0};
  double probability = 1.0;
  std::uint64_t seed = 0;
};

// Test-facing bookkeeping behind /sim/: request counts, the request log, faults, latency,
// watch lag, and how many faults of each kind were injected.
class AdminState {
 public:
  // Counts a request as it arrives, and logs it once answered (admin requests are neither).
  void Count(const RequestInfo& info);
  void Log(const RequestInfo& info, const std::string& method, const std::string& path, const std::string& query,
           const std::string& user_agent, int code, const std::string& user = "");
  // The fault that applies to this request, consuming one of its uses. Counted by its code,
  // but for a stale conflict, which the caller counts as "409-stale" when it found an
  // object to rewrite and "409" otherwise.
  std::optional<Fault> TakeFault(const RequestInfo& info, const std::string& user_agent = "");
  std::chrono::milliseconds Latency(const RequestInfo& info, const std::string& user_agent = "");
  // How long the next event of a watch on `resource` opened by `user_agent` is held back:
  // the sum over the matching rules, each drawing its own share. Counted as "watch-lag" when
  // not zero. Asked for under the store's lock, so it takes no other lock than its own.
  std::chrono::milliseconds WatchLag(const std::string& resource, const std::string& user_agent);
  // Counts a fault injected outside the request path (closed watches, a listener restart).
  void CountInjected(const std::string& kind);

  Json Counts() const;
  Json Log() const;
  Json Faults() const;
  Json WatchLags() const;
  // Faults injected so far by kind: the status code ("500", "429", ...), "409-stale", "latency",
  // "watch-lag" (one per event held back), or the names given to CountInjected. Kept for
  // the life of the process.
  Json Injected() const;
  void Reset();  // counts and log
  void AddFault(Fault fault);
  void ClearFaults();  // faults, latency and watch lag: a server without injected trouble
  // Replaces the rule for the same verb and resource; a zero delay removes it.
  void SetLatency(LatencyRule rule);
  // Replaces the rule for the same resource and user agent; a zero delay removes it.
  void SetWatchLag(WatchLagRule rule);
  // Ends all watch lag for events queued from now on (the store releases those held back).
  void ClearWatchLag();

 private:
  struct ActiveFault {
    Fault fault;
    std::mt19937_64 rng;
  };
  struct ActiveLatency {
    LatencyRule rule;
    std::mt19937_64 rng;
  };
  struct ActiveWatchLag {
    WatchLagRule rule;
    std::mt19937_64 rng;
  };

  mutable kube::Mutex mu_;
  std::map<std::string, std::int64_t> counts_ KUBE_GUARDED_BY(mu_);  // "verb resource[.group][/subresource]"
  std::deque<Json> log_ KUBE_GUARDED_BY(mu_);
  std::vector<ActiveFault> faults_ KUBE_GUARDED_BY(mu_);
  std::vector<ActiveLatency> latencies_ KUBE_GUARDED_BY(mu_);
  std::vector<ActiveWatchLag> watch_lags_ KUBE_GUARDED_BY(mu_);
  // Read without the lock on every event of every watch, so a server with no watch lag pays
  // nothing for it.
  std::atomic<bool> any_watch_lag_{false};
  std::map<std::string, std::int64_t> injected_ KUBE_GUARDED_BY(mu_);
};

// "verb resource", "verb resource.group", with "/subresource" when there is one.
std::string CountKey(const RequestInfo& info);

// The fault, latency or watch-lag rule a /sim/ request body describes; an error text when
// it is not one.
std::optional<std::string> ParseFault(const Json& body, Fault& fault);
std::optional<std::string> ParseLatency(const Json& body, LatencyRule& rule);
std::optional<std::string> ParseWatchLag(const Json& body, WatchLagRule& rule);

}  // namespace kube::sim
