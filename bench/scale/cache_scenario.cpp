// Cache: many violation-sized OpaViolation objects in the cluster, watched (and cached) by
// the agent from its start; its resident memory against their JSON bytes.
//   SCALE_CACHED_OBJECTS (50000)
//   SCALE_HOLD_SECONDS (0): keeps the agent running this long after the measurement, for
//   a profiler or debugger to attach (its pid is printed)
#include <fmt/format.h>

#include "scale/scenarios.h"
#include "support/samples.h"

namespace bench::scale {

namespace {

constexpr char kViolations[] = "opaviolations.insight.orrin.corvex.io";
constexpr int kNamespaces = 200;

// Resident memory once it has grown past `floor_kib` and then not moved by more than 1 MiB
// for five seconds: before the list's response arrives the agent is quiet too.
long settledResidentKiB(const AgentProcess& agent, long floor_kib) {
  long last = agent.ResidentKiB();
  int quiet = 0;
  for (int i = 0; i < 600 && quiet < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long now = agent.ResidentKiB();
    quiet = now > floor_kib && std::abs(now - last) < 1024 ? quiet + 1 : 0;
    last = now;
  }
  return last;
}

}  // namespace

int cacheMemory() {
  const long objects = envOr("SCALE_CACHED_OBJECTS", 50000);
  Cluster cluster;
  if (!cluster.Ready()) return fail(kProgram, cluster.Error());
  std::vector<kube::Json> setup;
  for (int n = 0; n < kNamespaces; ++n) {
    setup.push_back({{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", fmt::format("team-{}", n)}}}});
  }
  // The agent caches OpaViolations once an OpaPolicy's reconcile first looks for its own;
  // its constraint's kind comes from this template.
  setup.push_back(kube::testing::ReadSample("k8srequiredlabels-template.json"));
  if (!cluster.CreateAll(setup)) return fail(kProgram, "cannot create the namespaces and the template");

  // The agent's own footprint, with nothing to cache.
  long baseline_kib = 0;
  {
    std::unique_ptr<AgentProcess> empty;
    if (!startAgent(cluster, empty, "scale_cache_empty_agent.log", {kViolations})) {
      return fail(kProgram, "the agent did not start watching");
    }
    baseline_kib = settledResidentKiB(*empty, 0);
  }
  std::vector<kube::Json> violations;
  violations.reserve(objects);
  for (long i = 0; i < objects; ++i) violations.push_back(violationObject(i, kNamespaces));
  if (!cluster.CreateAll(violations)) return fail(kProgram, "cannot create the violations");
  // Their bytes as the agent receives them: the objects as stored, server fields included.
  std::size_t bytes = 0;
  for (const kube::Json& stored : violations) bytes += kube::DumpJson(stored).size();
  std::vector<kube::Json>().swap(violations);

  const Latency latency = measureLatency(cluster);
  std::unique_ptr<AgentProcess> agent;
  cluster.Admin().Reset();
  const auto start = Clock::now();
  if (!startAgent(cluster, agent, "scale_cache_agent.log", {kViolations})) {
    return fail(kProgram, "the agent did not start watching");
  }
  kube::Json intent = kube::testing::ReadSample("opapolicy-k8srequiredlabels.json");
  if (auto s = cluster.Client().Create(kube::Context::Background(), intent); !s) {
    return fail(kProgram, "intent: " + s.error().Message());
  }
  const double sync_s = secondsSince(start);
  // At least half the JSON's size must have arrived before the memory counts as settled.
  const long resident_kib = settledResidentKiB(*agent, baseline_kib + static_cast<long>(bytes / 2048));
  const double json_mib = static_cast<double>(bytes) / 1048576;
  const double cache_mib = static_cast<double>(resident_kib - baseline_kib) / 1024;
  fmt::print("cache: {} OpaViolation objects, {:.1f} MiB of JSON; agent resident {:.1f} MiB, {:.1f} MiB empty\n",
             objects, json_mib, static_cast<double>(resident_kib) / 1024, static_cast<double>(baseline_kib) / 1024);
  Row row{.scenario = "cache",
          .phase = fmt::format("{} objects watched", objects),
          .wall_s = sync_s,
          .latency = latency,
          .cpu_s = agent->CpuSeconds(),
          .counts = cluster.Admin().Counts()};
  row.peak_rss_mib = static_cast<double>(agent->PeakResidentKiB()) / 1024;
  row.notes = fmt::format("RSS over empty agent {:.1f} MiB = {:.2f}x the JSON", cache_mib, cache_mib / json_mib);
  printRow(row);
  if (const long hold = envOr("SCALE_HOLD_SECONDS", 0); hold > 0) {
    fmt::print("holding the agent (pid {}) for {} s\n", agent->Pid(), hold);
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(hold));
  }
  return 0;
}

}  // namespace bench::scale
