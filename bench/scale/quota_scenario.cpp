// Quota spread: one NamespaceQuotaPolicy over many namespaces, from nothing to converged,
// then the steady state, then a batch of namespaces relabelled out of its selector.
//   SCALE_NAMESPACES (5000), SCALE_STEADY_SECONDS (300), SCALE_RELABEL (100)
#include <fmt/format.h>

#include "scale/scenarios.h"

namespace bench::scale {

namespace {

// Client calls identify the policy by this kind, while kube-sim's counts are keyed by the plural
// resource name below.
const kube::GroupVersionKind kPolicyKind{"intents.orrin.corvex.io", "v1alpha1", "NamespaceQuotaPolicy"};
constexpr char kPolicyResource[] = "namespacequotapolicies.intents.orrin.corvex.io";

}  // namespace

int quotaSpread() {
  const long namespaces = envOr("SCALE_NAMESPACES", 5000);
  const long steady_s = envOr("SCALE_STEADY_SECONDS", 300);
  // The relabel loop indexes objects directly, so the batch may not exceed the number of
  // namespaces.
  const long relabelled = std::min(envOr("SCALE_RELABEL", 100), namespaces);
  Cluster cluster;
  if (!cluster.Ready()) return fail(kProgram, cluster.Error());
  const auto ctx = kube::Context::Background();
  std::vector<kube::Json> objects;
  for (long i = 0; i < namespaces; ++i) {
    objects.push_back({{"apiVersion", "v1"},
                       {"kind", "Namespace"},
                       {"metadata", {{"name", fmt::format("team-{:05}", i)}, {"labels", {{"quota", "standard"}}}}}});
  }
  // The namespaces exist before the agent starts, so creating them is no part of a measured phase.
  // CreateAll also leaves each object as the server stored it, and the relabel loop needs the
  // resource versions this brings.
  if (!cluster.CreateAll(objects)) return fail(kProgram, "cannot create the namespaces");
  std::unique_ptr<AgentProcess> agent;
  if (!startAgent(cluster, agent, "scale_quota_agent.log", {"namespaces", "resourcequotas", kPolicyResource})) {
    return fail(kProgram, "the agent did not start watching");
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const Latency latency = measureLatency(cluster);
  fmt::print("quota spread: one NamespaceQuotaPolicy over {} namespaces\n", namespaces);

  SimAdmin& sim = cluster.Admin();
  // A failed get returns an empty string, which is not "Complete", so the poll goes on. Each get
  // is declared on the phase passed in, which has to be the one currently measuring.
  auto policyState = [&](Phase& phase) {
    phase.Own(fmt::format("get {}", kPolicyResource));
    kube::Json obj = kube::Json::object();
    kube::SetGVK(obj, kPolicyKind);
    if (!cluster.Client().Get(ctx, {"", "standard"}, obj)) return std::string();
    return kube::NestedStringOr(obj, {"status", "computedState"});
  };
  // The counts are checked before the state because the policy may still read "Complete" from an
  // earlier phase; they show that the work of this one was done. A target of 0 switches its side
  // off: settled(phase, 0, 100) waits for 100 deletes only. The get is sent only once both targets
  // are met.
  auto settled = [&](Phase& phase, long creates, long deletes) {
    return eventually(
        [&] {
          return sim.Count("create resourcequotas") >= creates && sim.Count("delete resourcequotas") >= deletes &&
                 policyState(phase) == "Complete";
        },
        std::chrono::minutes(30), std::chrono::milliseconds(10));
  };

  {
    // One Phase per block: each constructor clears the shared counts, so a phase's row has to be
    // finished before the next one starts.
    Phase phase(cluster, *agent);
    kube::Json policy = standardQuotaPolicy();
    phase.Own(fmt::format("create {}", kPolicyResource));
    if (auto s = cluster.Client().Create(ctx, policy); !s) return fail(kProgram, "policy: " + s.error().Message());
    if (!settled(phase, namespaces, 0)) return fail(kProgram, "the quotas did not converge");
    Row row = phase.Finish("quota spread", fmt::format("{} namespaces converge", namespaces), latency, namespaces,
                           std::chrono::seconds(3));
    row.notes = "min = one create per namespace";
    printRow(row);
  }
  {
    Phase phase(cluster, *agent);
    std::this_thread::sleep_for(std::chrono::seconds(steady_s));
    // The bench sends nothing in this phase, so every request counted is the agent's. With a
    // minimum of 0 writes printRow shows "-" for the ratios, and no settling time is needed after
    // the long sleep.
    Row row = phase.Finish("quota spread", fmt::format("steady {} s", steady_s), latency, 0, {});
    // For example, 0.6 s of CPU over 300 s is 0.200 % of one core.
    row.notes = fmt::format("CPU {:.3f} % of a core", 100 * row.cpu_s / row.wall_s);
    printRow(row);
  }
  {
    Phase phase(cluster, *agent);
    for (long i = 0; i < relabelled; ++i) {
      // The label changes from "standard" to "none" on the stored object, and the whole object is
      // sent back with Update.
      objects[i]["metadata"]["labels"]["quota"] = "none";
      phase.Own("update namespaces");
      if (auto s = cluster.Client().Update(ctx, objects[i]); !s)
        return fail(kProgram, "relabel: " + s.error().Message());
    }
    if (!settled(phase, 0, relabelled)) return fail(kProgram, "the relabelled namespaces did not settle");
    Row row = phase.Finish("quota spread", fmt::format("{} relabelled out", relabelled), latency, relabelled,
                           std::chrono::seconds(2));
    row.notes = "min = one delete per namespace; wall includes the bench's own relabels";
    printRow(row);
  }
  return 0;
}

}  // namespace bench::scale
