#pragma once

// What the fleet-scale scenarios share: a fresh kube-sim with the agent's namespace, the
// agent binary against it, a measured phase (wall time, agent CPU, the agent's API requests
// by verb) and the one table row each phase prints.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kube/client/direct_client.h"
#include "support/bench_support.h"
#include "support/kube_sim_process.h"

namespace bench::scale {

inline constexpr char kProgram[] = "scale_scenarios";

// An environment variable as a positive number, or the fallback.
long envOr(const char* name, long fallback);

// A fresh kube-sim serving the agent's kinds and the Gatekeeper constraint kinds, with the
// agent's namespace and "stack-config" in place.
class Cluster {
 public:
  Cluster();
  bool Ready() const { return error_.empty(); }
  const std::string& Error() const { return error_; }
  kube::DirectClient& Client() { return *client_; }
  SimAdmin& Admin() { return *admin_; }
  const kube::RestConfig& Config() const { return config_; }
  const std::string& KubeconfigPath() const { return sim_.KubeconfigPath(); }
  // Creates each object with `threads` clients of their own; false at the first failure.
  // The objects are updated as created (resource version and all).
  bool CreateAll(std::vector<kube::Json>& objects, int threads = 4);

 private:
  kube::testing::KubeSimProcess sim_;
  kube::RestConfig config_;
  std::shared_ptr<kube::DirectClient> client_;
  std::unique_ptr<SimAdmin> admin_;
  std::string error_;
};

// The agent binary against the cluster, started and caching: true once kube-sim has served
// a list of each of the given resources ("namespaces", "opapolicies.intents.orrin.corvex.io").
bool startAgent(Cluster& cluster, std::unique_ptr<AgentProcess>& agent, const std::string& log_name,
                const std::vector<std::string>& watched);

// Requests by kind of work, from kube-sim's counts by "verb resource".
struct RequestTotals {
  long writes = 0;  // create, update, patch, delete, deletecollection
  long reads = 0;   // get, list
  long watches = 0;
  long other = 0;
};
RequestTotals totalsOf(const std::map<std::string, long>& counts);

struct Latency;
struct Row;

// One measured stretch: kube-sim's counts are cleared at its start; the bench's own
// requests meanwhile are declared with Own so that what remains is the agent's.
class Phase {
 public:
  Phase(Cluster& cluster, const AgentProcess& agent);
  void Own(const std::string& key, long n = 1) { own_[key] += n; }
  double WallSeconds() const { return secondsSince(start_); }
  double CpuSeconds() const { return agent_.CpuSeconds() - cpu0_; }
  // The agent's requests since the start, by "verb resource[.group][/subresource]".
  std::map<std::string, long> AgentCounts();
  // The phase's row: wall and CPU time up to now; the requests and peak memory once
  // `settle` has passed too (events of the agent's last writes still come back after it
  // has converged).
  Row Finish(std::string scenario, std::string phase, const Latency& latency, long min_writes,
             std::chrono::duration<double> settle);

 private:
  Cluster& cluster_;
  const AgentProcess& agent_;
  Clock::time_point start_;
  double cpu0_;
  std::map<std::string, long> own_;
};

// kube-sim's own round trips in this run: the median single GET and single create.
struct Latency {
  double get_ms = 0;
  double create_ms = 0;
};
Latency measureLatency(Cluster& cluster);

// One row of the table, printed as a tab-separated "ROW" line for scripts/bench-scale and
// with the agent's requests by verb as detail lines.
struct Row {
  std::string scenario{};
  std::string phase{};
  double wall_s = 0;
  long min_writes = 0;  // the writes the phase cannot do without
  Latency latency{};
  double cpu_s = 0;
  double peak_rss_mib = 0;
  std::map<std::string, long> counts{};
  std::string notes{};
};
void printRow(const Row& row);

}  // namespace bench::scale
