#pragma once

// What the benches that drive kube-sim share: polling, the agent binary as a child
// process with its CPU time and peak memory, kube-sim's admin API (request counts and
// log), the cluster details the agent expects to find, and a measure of kube-sim's own
// latency so that figures can be given as ratios of it.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "kube/client/direct_client.h"

namespace bench {

using Clock = std::chrono::steady_clock;

// The namespace the agent runs in, and the cluster UID its "stack-config" names.
inline constexpr char kAgentNamespace[] = "corvex-system-orrin";
inline constexpr char kClusterUID[] = "bench-cluster-uid";

// Polls pred until it holds; false when it still fails at the limit.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(300),
                std::chrono::milliseconds every = std::chrono::milliseconds(20)) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(every);
  }
  return false;
}

double secondsSince(Clock::time_point start);

// CPU time of the calling thread, in milliseconds.
double threadCpuMillis();

// Prints "<program>: <what>" to standard error; returns 1, the benches' exit code on failure.
int fail(const char* program, const std::string& what);

// The agent's namespace and its "stack-config" (cluster name and UID), as a deployment
// creates them.
kube::Status createAgentNamespace(const kube::Context& ctx, kube::Client& client);

// A violation-sized OpaViolation (three entries, an owner, an involved object) in namespace
// "team-<i % namespaces>", without the fields the API server adds.
kube::Json violationObject(long i, int namespaces);

// The NamespaceQuotaPolicy "standard": a ResourceQuota "standard-quota" for every namespace
// labelled quota=standard.
kube::Json standardQuotaPolicy();

// The real agent binary as a child process against the given kubeconfig, its log in a file;
// stopped with SIGTERM and reaped on destruction.
class AgentProcess {
 public:
  AgentProcess(const std::string& kubeconfig, const std::string& log_path);
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;
  ~AgentProcess();

  bool Started() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }
  // User plus system CPU time so far, in seconds.
  double CpuSeconds() const;
  // Resident memory now (VmRSS) and at its peak (VmHWM), in KiB.
  long ResidentKiB() const { return statusKiB("VmRSS:"); }
  long PeakResidentKiB() const { return statusKiB("VmHWM:"); }

 private:
  long statusKiB(const std::string& field) const;
  pid_t pid_ = -1;
};

// kube-sim's admin API through a client of the bench.
class SimAdmin {
 public:
  explicit SimAdmin(kube::DirectClient& client) : client_(client) {}

  kube::Json Call(const std::string& method, const std::string& path);
  // Clears the request counts and the request log.
  bool Reset() { return !Call("DELETE", "/sim/requests").is_null(); }
  // Requests served since the last reset, by "verb resource[.group][/subresource]".
  std::map<std::string, long> Counts();
  long Count(const std::string& key) { return Call("GET", "/sim/counts").value(key, 0L); }
  // Logged requests (the log keeps the last 10,000) with this user agent, or without it
  // when exclude; all when user_agent is empty. -1 when the log cannot be read.
  long LoggedRequests(const std::string& user_agent = {}, bool exclude = false);
  // Logged requests of the user agent by "verb resource[/subresource]", failed ones with
  // their status code, e.g. "update namespacequotapolicies/status (409)".
  std::map<std::string, long> LoggedByVerb(const std::string& user_agent, bool exclude = false);

 private:
  kube::DirectClient& client_;
};

// kube-sim's round trip for one small request: the median of n GETs of the object at key
// (of kind gvk), in milliseconds. -1 when a GET fails.
double medianGetMillis(kube::Client& client, const kube::GroupVersionKind& gvk, const kube::ObjectKey& key,
                       int n = 200);

// kube-sim's round trip for one small write: the median of n creates of ConfigMaps in the
// agent's namespace (left in place), in milliseconds. -1 when a create fails.
double medianCreateMillis(kube::Client& client, int n = 200);

}  // namespace bench
