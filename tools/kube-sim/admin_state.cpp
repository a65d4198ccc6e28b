/*
 * Holds the simulator's fault, latency and watch-lag rules together with its request counts,
 * request log and tally of injected faults. The Parse functions turn an admin request's JSON into
 * a rule, or return an error text; AdminState then stores the rule beside a random generator
 * started from its seed. For each request or watch event, TakeFault, Latency and WatchLag match
 * the stored rules, draw from their generators and return what to inject, leaving the caller to
 * carry it out. AdminState's methods guard this shared state with mu_, and an atomic flag lets
 * WatchLag skip the lock when no lag rule exists.
 */
#include "admin_state.h"

#include "sim_util.h"

namespace kube::sim {

namespace {
// Once the log holds this many entries, each new one pushes out the oldest.
constexpr std::size_t kLogLimit = 10000;
// Ten minutes, 600000 ms. ParseLatency clamps longer delays to it, while ParseWatchLag rejects
// them.
constexpr std::int64_t kMaxDelayMs = 10 * 60 * 1000;

// A draw of the generator decides; a certain rule draws nothing, so that adding a share
// elsewhere does not change which requests a replayed storm fails.
bool draw(double probability, std::mt19937_64& rng) {
  if (probability >= 1.0) return true;
  if (probability <= 0.0) return false;
  // The draw lies in [0, 1), so a probability of 0.25 hits on draws below 0.25, about one in four.
  return std::uniform_real_distribution<double>(0.0, 1.0)(rng) < probability;
}

// A negative seed wraps modulo 2^64, so -1 becomes 2^64 - 1. Without an integer seed a random one
// is taken; it is kept in the rule, and the listings of faults and watch lags show it so that a
// run can be repeated.
std::uint64_t seedOf(const Json& body) {
  if (body.contains("seed") && body["seed"].is_number_unsigned()) return body["seed"].get<std::uint64_t>();
  if (body.contains("seed") && body["seed"].is_number_integer()) {
    return static_cast<std::uint64_t>(body["seed"].get<std::int64_t>());
  }
  return std::random_device{}();
}

// Returns an error text, or nothing on success. An absent key leaves its field untouched, and
// fields read before a bad one stay written, so the caller must drop the match on error.
std::optional<std::string> parseMatch(const Json& b, RequestMatch& m) {
  for (auto [key, field] : {std::pair{"verb", &m.verb},
                            {"group", &m.group},
                            {"resource", &m.resource},
                            {"namespace", &m.ns},
                            {"name", &m.name},
                            {"subresource", &m.subresource},
                            {"userAgent", &m.userAgent}}) {
    if (!b.contains(key)) continue;
    if (!b[key].is_string()) return std::string(key) + " must be a string";
    *field = b[key].get<std::string>();
  }
  return std::nullopt;
}

std::optional<std::string> parseProbability(const Json& b, double& probability) {
  if (!b.contains("probability")) return std::nullopt;
  if (!b["probability"].is_number()) return "probability must be a number";
  probability = b["probability"].get<double>();
  // Zero is refused, as such a rule could never fire. The negated form would also refuse a NaN,
  // which fails every comparison.
  if (!(probability > 0.0 && probability <= 1.0)) return "probability must be in (0, 1]";
  return std::nullopt;
}

std::chrono::milliseconds drawDelay(std::chrono::milliseconds delay, std::chrono::milliseconds maxDelay,
                                    std::mt19937_64& rng) {
  // A maximum that is unset or not above the delay means a fixed delay and uses no draw; the
  // distribution below also requires its lower bound not to exceed its upper. With 100 and 300 the
  // result is anywhere from 100 to 300, both included.
  if (maxDelay <= delay) return delay;
  return std::chrono::milliseconds(std::uniform_int_distribution<std::int64_t>(delay.count(), maxDelay.count())(rng));
}

// Uses the same keys as parseMatch, so a listed match can be posted again. Fields that match
// anything appear as empty strings.
Json matchJson(const RequestMatch& m) {
  return {{"verb", m.verb},          {"group", m.group}, {"resource", m.resource},
          {"namespace", m.ns},       {"name", m.name},   {"subresource", m.subresource},
          {"userAgent", m.userAgent}};
}

}  // namespace

// Builds keys such as "update deployments.apps/status", or "list pods" when group and subresource
// are empty. Without a resource the key is the verb alone.
std::string CountKey(const RequestInfo& info) {
  std::string key = info.verb;
  if (!info.resource.empty()) {
    key += " " + info.resource;
    if (!info.group.empty()) key += "." + info.group;
    if (!info.subresource.empty()) key += "/" + info.subresource;
  }
  return key;
}

// An empty field matches anything and the others must be equal, except userAgent, which is a
// prefix.
bool RequestMatch::Matches(const RequestInfo& info, const std::string& user_agent) const {
  auto eq = [](const std::string& want, const std::string& have) { return want.empty() || want == have; };
  // An empty group already means any group, so the core group, empty in RequestInfo, is asked for
  // as "core". The test below therefore checks group, not g, for emptiness: otherwise "core" would
  // match every group.
  std::string g = group == "core" ? "" : group;
  return eq(verb, info.verb) && (group.empty() || g == info.group) && eq(resource, info.resource) && eq(ns, info.ns) &&
         eq(name, info.name) && eq(subresource, info.subresource) && user_agent.starts_with(userAgent);
}

std::optional<std::string> ParseFault(const Json& b, Fault& f) {
  if (auto e = parseMatch(b, f.match)) return e;
  if (auto e = parseProbability(b, f.probability)) return e;
  // A share of requests without a count is a storm: it lasts until cleared.
  if (b.contains("count")) {
    if (!b["count"].is_number_integer() || b["count"].get<std::int64_t>() <= 0) return "count must be > 0";
    // Capped before the narrowing to int: a count of 5000000000 becomes 1073741824.
    f.count = static_cast<int>(std::min<std::int64_t>(b["count"].get<std::int64_t>(), 1 << 30));
  } else if (b.contains("probability")) {
    // With neither count nor probability given, the count that Fault starts with stays in force.
    f.count.reset();
  }
  if (b.contains("code")) {
    if (!b["code"].is_number_integer()) return "code must be an HTTP status code";
    f.code = b["code"].get<int>();
  }
  if (f.code < 100 || f.code > 599) return "code must be an HTTP status code";
  if (b.contains("retryAfterSeconds") && b["retryAfterSeconds"].is_number_integer()) {
    f.retryAfterSeconds = b["retryAfterSeconds"].get<int>();
  }
  if (b.contains("message") && b["message"].is_string()) f.message = b["message"].get<std::string>();
  if (b.contains("stale")) {
    if (!b["stale"].is_boolean()) return "stale must be a boolean";
    f.stale = b["stale"].get<bool>();
    // Tested after code has been read, because the rule depends on the final code.
    if (f.stale && f.code != 409) return "stale applies to code 409 only";
  }
  f.seed = seedOf(b);
  return std::nullopt;
}

std::optional<std::string> ParseLatency(const Json& b, LatencyRule& l) {
  if (auto e = parseMatch(b, l.match)) return e;
  if (auto e = parseProbability(b, l.probability)) return e;
  for (auto [key, field] : {std::pair{"milliseconds", &l.delay}, {"maxMilliseconds", &l.maxDelay}}) {
    if (!b.contains(key)) continue;
    if (!b[key].is_number_integer()) return std::string(key) + " must be an integer";
    // Out-of-range delays are adjusted rather than refused: -5 becomes 0 and 900000 becomes
    // 600000.
    field->operator=(std::chrono::milliseconds(std::clamp<std::int64_t>(b[key].get<std::int64_t>(), 0, kMaxDelayMs)));
  }
  l.seed = seedOf(b);
  return std::nullopt;
}

std::optional<std::string> ParseWatchLag(const Json& b, WatchLagRule& l) {
  // Strict about its fields: a watch has no verb or name to match, and a field that is
  // ignored would look like a rule that does not work.
  for (const auto& [key, value] : b.items()) {
    if (key != "resource" && key != "userAgent" && key != "milliseconds" && key != "maxMilliseconds" &&
        key != "probability" && key != "seed") {
      return "unknown field \"" + key + "\"";
    }
  }
  for (auto [key, field] : {std::pair{"resource", &l.resource}, {"userAgent", &l.userAgent}}) {
    if (!b.contains(key)) continue;
    if (!b[key].is_string()) return std::string(key) + " must be a string";
    *field = b[key].get<std::string>();
  }
  // A zero delay removes a rule, so it has to be stated; a forgotten field must not delete one.
  if (!b.contains("milliseconds")) return "milliseconds is required";
  for (auto [key, field] : {std::pair{"milliseconds", &l.delay}, {"maxMilliseconds", &l.maxDelay}}) {
    if (!b.contains(key)) continue;
    // The type is tested first, so the number is read only from a value that is an integer.
    if (!b[key].is_number_integer() || b[key].get<std::int64_t>() < 0 || b[key].get<std::int64_t>() > kMaxDelayMs) {
      return std::string(key) + " must be an integer in [0, " + std::to_string(kMaxDelayMs) + "]";
    }
    *field = std::chrono::milliseconds(b[key].get<std::int64_t>());
  }
  if (auto e = parseProbability(b, l.probability)) return e;
  if (b.contains("seed") && !b["seed"].is_number_integer()) return "seed must be an integer";
  l.seed = seedOf(b);
  return std::nullopt;
}

void AdminState::Count(const RequestInfo& info) {
  kube::MutexLock lock(mu_);
  if (info.isResource) ++counts_[CountKey(info)];
}

void AdminState::Log(const RequestInfo& info, const std::string& method, const std::string& path,
                     const std::string& query, const std::string& user_agent, int code, const std::string& user) {
  // Taken before the clock is read, so the order of entries in the log agrees with their "micros".
  kube::MutexLock lock(mu_);
  // "micros" is a steady clock's reading: request timelines to the microsecond, for
  // finding where the time between a client's requests goes.
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch());
  Json entry = {{"time", NowTime()}, {"micros", micros.count()}, {"method", method},
                {"path", path},      {"verb", info.verb},        {"code", code}};
  if (!query.empty()) entry["query"] = query;
  if (!user_agent.empty()) entry["userAgent"] = user_agent;
  if (!user.empty()) entry["user"] = user;
  if (info.isResource) {
    entry["resource"] = info.resource;
    entry["group"] = info.group;
    entry["version"] = info.version;
    if (!info.ns.empty()) entry["namespace"] = info.ns;
    if (!info.name.empty()) entry["name"] = info.name;
    if (!info.subresource.empty()) entry["subresource"] = info.subresource;
  }
  log_.push_back(std::move(entry));
  if (log_.size() > kLogLimit) log_.pop_front();
}

// Yields at most one fault per request: the earliest added rule that matches and wins its draw. A
// rule that loses its draw lets later ones try. Requests that do not match leave a rule's
// generator alone, so they do not shift its sequence.
std::optional<Fault> AdminState::TakeFault(const RequestInfo& info, const std::string& user_agent) {
  kube::MutexLock lock(mu_);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (!it->fault.match.Matches(info, user_agent) || !draw(it->fault.probability, it->rng)) continue;
    // Copied before the count changes, since the erase below invalidates the iterator. A count of
    // 1 drops to 0 and the rule is gone; a rule without a count stays until ClearFaults.
    Fault f = it->fault;
    if (it->fault.count && --*it->fault.count <= 0) faults_.erase(it);
    if (!f.stale) ++injected_[std::to_string(f.code)];
    return f;
  }
  return std::nullopt;
}

std::chrono::milliseconds AdminState::Latency(const RequestInfo& info, const std::string& user_agent) {
  kube::MutexLock lock(mu_);
  std::chrono::milliseconds total{0};
  for (auto& l : latencies_) {
    if (!l.rule.match.Matches(info, user_agent) || !draw(l.rule.probability, l.rng)) continue;
    // Delays of all matching rules add up: fixed rules of 100 ms and 50 ms give 150 ms. The hit
    // and the delay come from the same generator, so changing the order of these draws would
    // change what a given seed replays.
    total += drawDelay(l.rule.delay, l.rule.maxDelay, l.rng);
    // A fixed delay on every request is a slow server, not an injected fault.
    if (l.rule.probability < 1.0 || l.rule.maxDelay > l.rule.delay) ++injected_["latency"];
  }
  return total;
}

std::chrono::milliseconds AdminState::WatchLag(const std::string& resource, const std::string& user_agent) {
  // Relaxed order is enough because the flag only hints at whether to look; the rules themselves
  // are read under the lock. A call that overlaps SetWatchLag may still see the old value.
  if (!any_watch_lag_.load(std::memory_order_relaxed)) return std::chrono::milliseconds(0);
  kube::MutexLock lock(mu_);
  std::chrono::milliseconds total{0};
  for (auto& l : watch_lags_) {
    if (!l.rule.resource.empty() && l.rule.resource != resource) continue;
    if (!user_agent.starts_with(l.rule.userAgent) || !draw(l.rule.probability, l.rng)) continue;
    total += drawDelay(l.rule.delay, l.rule.maxDelay, l.rng);
  }
  // Counted once per delayed event however many rules contributed, and not at all when the drawn
  // delays sum to zero.
  if (total.count() > 0) ++injected_["watch-lag"];
  return total;
}

void AdminState::CountInjected(const std::string& kind) {
  kube::MutexLock lock(mu_);
  ++injected_[kind];
}

Json AdminState::Counts() const {
  kube::MutexLock lock(mu_);
  Json out = Json::object();
  for (const auto& [k, v] : counts_) out[k] = v;
  return out;
}

Json AdminState::Log() const {
  kube::MutexLock lock(mu_);
  Json out = Json::array();
  for (const auto& e : log_) out.push_back(e);
  return out;
}

// "count" is what remains, since TakeFault lowers it in the stored rule, and it is absent for a
// rule without a limit. "seed" is the starting seed, not the generator's present position.
Json AdminState::Faults() const {
  kube::MutexLock lock(mu_);
  Json out = Json::array();
  for (const auto& [f, rng] : faults_) {
    Json j = matchJson(f.match);
    j["code"] = f.code;
    j["probability"] = f.probability;
    j["seed"] = f.seed;
    if (f.count) j["count"] = *f.count;
    if (f.retryAfterSeconds) j["retryAfterSeconds"] = *f.retryAfterSeconds;
    if (f.stale) j["stale"] = true;
    out.push_back(std::move(j));
  }
  return out;
}

Json AdminState::WatchLags() const {
  kube::MutexLock lock(mu_);
  Json out = Json::array();
  for (const auto& [l, rng] : watch_lags_) {
    out.push_back({{"resource", l.resource},
                   {"userAgent", l.userAgent},
                   {"milliseconds", l.delay.count()},
                   {"maxMilliseconds", l.maxDelay.count()},
                   {"probability", l.probability},
                   {"seed", l.seed}});
  }
  return out;
}

Json AdminState::Injected() const {
  kube::MutexLock lock(mu_);
  Json out = Json::object();
  for (const auto& [k, v] : injected_) out[k] = v;
  return out;
}

// Clears only counts and log; the rules and the injected tally stay.
void AdminState::Reset() {
  kube::MutexLock lock(mu_);
  counts_.clear();
  log_.clear();
}

void AdminState::AddFault(Fault fault) {
  kube::MutexLock lock(mu_);
  std::mt19937_64 rng(fault.seed);
  faults_.push_back({std::move(fault), rng});
}

// Drops latency and watch-lag rules as well as faults, but keeps the injected tally.
void AdminState::ClearFaults() {
  kube::MutexLock lock(mu_);
  faults_.clear();
  latencies_.clear();
  watch_lags_.clear();
  any_watch_lag_ = false;
}

void AdminState::SetLatency(LatencyRule rule) {
  kube::MutexLock lock(mu_);
  // Verb and resource alone identify a latency rule, so a new rule that differs only in, say,
  // namespace replaces the old one.
  std::erase_if(latencies_, [&](const ActiveLatency& l) {
    return l.rule.match.verb == rule.match.verb && l.rule.match.resource == rule.match.resource;
  });
  // Both delays at zero leave the old rule removed and add nothing. A delay of 0 with a maximum of
  // 200 is still a rule. A replacement starts its generator afresh from its own seed.
  if (rule.delay.count() > 0 || rule.maxDelay.count() > 0) {
    std::mt19937_64 rng(rule.seed);
    latencies_.push_back({std::move(rule), rng});
  }
}

void AdminState::SetWatchLag(WatchLagRule rule) {
  kube::MutexLock lock(mu_);
  std::erase_if(watch_lags_, [&](const ActiveWatchLag& l) {
    return l.rule.resource == rule.resource && l.rule.userAgent == rule.userAgent;
  });
  if (rule.delay.count() > 0 || rule.maxDelay.count() > 0) {
    std::mt19937_64 rng(rule.seed);
    watch_lags_.push_back({std::move(rule), rng});
  }
  // Recomputed from the list, as this call may have added the first rule or removed the last.
  any_watch_lag_ = !watch_lags_.empty();
}

void AdminState::ClearWatchLag() {
  kube::MutexLock lock(mu_);
  watch_lags_.clear();
  any_watch_lag_ = false;
}

}  // namespace kube::sim
