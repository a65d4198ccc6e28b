// Cache: many violation-sized OpaViolation objects in the cluster, watched (and cached) by
// the agent from its start; its resident memory against their JSON bytes.
//   SCALE_CACHED_OBJECTS (50000)
#include <fmt/format.h>

#include "scale/scenarios.h"

namespace bench::scale {

namespace {

constexpr char kViolations[] = "opaviolations.insight.orrin.corvex.io";
constexpr int kNamespaces = 200;

kube::Json violation(long i) {
  kube::Json entries = kube::Json::array();
  for (int e = 0; e < 3; ++e) {
    entries.push_back({{"policyUid", fmt::format("policy-uid-{:08d}", e)},
                       {"policyVersion", "7"},
                       {"policyDefinitionName", "k8srequiredlabels"},
                       {"enforcementAction", "deny"},
                       {"message", fmt::format("you must provide labels: {{\"owner\"}} ({})", i)},
                       {"auditTimestamp", "2026-12-15T10:00:00Z"}});
  }
  const std::string ns = fmt::format("team-{}", i % kNamespaces);
  return {{"apiVersion", "insight.orrin.corvex.io/v1alpha1"},
          {"kind", "OpaViolation"},
          {"metadata",
           {{"name", fmt::format("deployment-apps-v1-{}-web-{}", ns, i)},
            {"namespace", ns},
            {"ownerReferences",
             {{{"apiVersion", "intents.orrin.corvex.io/v1alpha1"},
               {"kind", "OpaPolicy"},
               {"name", "require-owner-label"},
               {"uid", "8c1d0e7a-1111-4222-8333-444455556666"}}}}}},
          {"spec",
           {{"involvedObject",
             {{"group", "apps"},
              {"version", "v1"},
              {"kind", "Deployment"},
              {"name", fmt::format("web-{}", i)},
              {"namespace", ns}}}}},
          {"status", {{"statusViolations", entries}}}};
}

// Resident memory once it has not moved by more than 1 MiB for three seconds.
long settledResidentKiB(const AgentProcess& agent) {
  long last = agent.ResidentKiB();
  int quiet = 0;
  for (int i = 0; i < 600 && quiet < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long now = agent.ResidentKiB();
    quiet = std::abs(now - last) < 1024 ? quiet + 1 : 0;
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
  if (!cluster.CreateAll(setup)) return fail(kProgram, "cannot create the namespaces");

  // The agent's own footprint, with nothing to cache.
  long baseline_kib = 0;
  {
    std::unique_ptr<AgentProcess> empty;
    if (!startAgent(cluster, empty, "scale_cache_empty_agent.log", {kViolations})) {
      return fail(kProgram, "the agent did not start watching");
    }
    baseline_kib = settledResidentKiB(*empty);
  }
  std::vector<kube::Json> violations;
  violations.reserve(objects);
  for (long i = 0; i < objects; ++i) violations.push_back(violation(i));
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
  const double sync_s = secondsSince(start);
  const long resident_kib = settledResidentKiB(*agent);
  const double json_mib = static_cast<double>(bytes) / 1048576;
  const double cache_mib = static_cast<double>(resident_kib - baseline_kib) / 1024;
  fmt::print("cache: {} OpaViolation objects, {:.1f} MiB of JSON; agent resident {:.1f} MiB, {:.1f} MiB empty\n",
             objects, json_mib, static_cast<double>(resident_kib) / 1024, static_cast<double>(baseline_kib) / 1024);
  Row row{.scenario = "cache", .phase = fmt::format("{} objects watched", objects)};
  row.wall_s = sync_s;
  row.cpu_s = agent->CpuSeconds();
  row.counts = cluster.Admin().Counts();
  row.latency = latency;
  row.peak_rss_mib = static_cast<double>(agent->PeakResidentKiB()) / 1024;
  row.notes = fmt::format("RSS over empty agent {:.1f} MiB = {:.2f}x the JSON", cache_mib, cache_mib / json_mib);
  printRow(row);
  return 0;
}

}  // namespace bench::scale
