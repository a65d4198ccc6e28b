// One NamespaceQuotaPolicy over many namespaces, with the real agent binary against
// kube-sim: from nothing to every quota written, the steady state after, and what one
// namespace's relabelling costs once converged. Counts the agent's API requests by verb
// and resource (its reads should come from its cache, its writes be the quotas it needs),
// and measures wall time and the agent's CPU time. Prints figures; asserts nothing.
//
//   namespace_quota_bench [namespaces, default 5000]
#include <fmt/format.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "kube/client/direct_client.h"
#include "support/bench_support.h"
#include "support/kube_sim_process.h"

namespace {

using namespace std::chrono_literals;
using bench::Clock;
using bench::eventually;
using kube::Json;

// main plays the administrator through its own client while a separate agent process does the
// quota work, and SimAdmin's request counts tell main when that work is done. Each phase clears
// the counts, notes the agent's CPU time, acts or waits, and prints the difference. The reset has
// to come before the action, since every printed total covers what was logged after the last one.
constexpr char kBenchAgent[] = "namespace-quota-bench";
const kube::GroupVersionKind kPolicyKind{"intents.orrin.corvex.io", "v1alpha1", "NamespaceQuotaPolicy"};

int fail(const std::string& what) { return bench::fail("namespace_quota_bench", what); }

void printRequests(const std::string& phase, const std::map<std::string, long>& requests) {
  // Summed in a pass of its own because the total is printed ahead of the lines.
  long total = 0;
  for (const auto& [key, n] : requests) total += n;
  fmt::print("  {}: {} agent requests\n", phase, total);
  for (const auto& [key, n] : requests) fmt::print("    {:>6}  {}\n", n, key);
}

}  // namespace

int main(int argc, char** argv) {
  // std::atoi returns 0 for text that is no number, so such an argument, like 0 or a negative one,
  // runs with a single namespace.
  const int namespaces = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5000;
  kube::testing::KubeSimProcess sim_process(
      {"--gatekeeper", "--crds", std::string(RULEWARDEN_SOURCE_DIR) + "/deploy/crds"});
  if (!sim_process.Ready()) return fail("kube-sim: " + sim_process.Error());
  auto config = sim_process.RestConfig();
  if (!config) return fail("connection settings: " + config.error().Message());
  // Sets the bench's own requests apart in the server's log; the same name is passed to
  // LoggedByVerb when the agent's requests are printed.
  config->user_agent = kBenchAgent;
  auto made = kube::NewDirectClient(*config);
  if (!made) return fail("client: " + made.error().Message());
  // Borrowed from made, which owns the client and stays in scope to the end of main.
  kube::DirectClient& client = **made;
  bench::SimAdmin sim(client);
  const auto ctx = kube::Context::Background();
  if (auto s = bench::createAgentNamespace(ctx, client); !s) return fail(s.error().Message());
  auto nsName = [](int i) { return fmt::format("team-{:05}", i); };
  for (int i = 0; i < namespaces; ++i) {
    // The label is what the last loop switches to "none" and back, taking one namespace out of the
    // policy and returning it.
    Json ns = {{"apiVersion", "v1"},
               {"kind", "Namespace"},
               {"metadata", {{"name", nsName(i)}, {"labels", {{"quota", "standard"}}}}}};
    if (auto s = client.Create(ctx, ns); !s) return fail("namespace: " + s.error().Message());
  }

  const std::string log_path = std::string(RULEWARDEN_BINARY_DIR) + "/namespace_quota_bench_agent.log";
  // Declared after sim_process and therefore destroyed before it.
  bench::AgentProcess agent(sim_process.KubeconfigPath(), log_path);
  if (!agent.Started()) return fail("cannot start the agent");
  // The agent is idle once it has listed the namespaces and found no policy.
  if (!eventually([&] { return sim.Count("watch namespaces") > 0 && sim.Count("watch resourcequotas") > 0; })) {
    return fail("the agent did not start watching; see " + log_path);
  }
  // An open watch does not mean the start-up work is over; the pause keeps what is left of it out
  // of the first phase.
  std::this_thread::sleep_for(2s);

  // Reads the status from the server on each call. A failed read gives an empty string, which is
  // not "Complete", so polling simply goes on.
  auto policyState = [&] {
    Json obj = Json::object();
    kube::SetGVK(obj, kPolicyKind);
    if (!client.Get(ctx, {"", "standard"}, obj)) return std::string();
    return kube::NestedStringOr(obj, {"status", "computedState"});
  };
  // Both conditions are needed: the counts can be reached before the status is written, and after
  // a relabel the status may still read "Complete" from before.
  auto converged = [&](long creates, long deletes) {
    return sim.Count("create resourcequotas") >= creates && sim.Count("delete resourcequotas") >= deletes &&
           policyState() == "Complete";
  };

  fmt::print("namespace_quota_bench: one policy over {} namespaces\n", namespaces);
  sim.Reset();  // the counts too
  double cpu0 = agent.CpuSeconds();
  auto t0 = Clock::now();
  Json policy = bench::standardQuotaPolicy();
  if (auto s = client.Create(ctx, policy); !s) return fail("policy: " + s.error().Message());
  // The counts start from zero here, so this waits for one create per namespace; the delete
  // condition holds from the start.
  if (!eventually([&] { return converged(namespaces, 0); })) return fail("no convergence; see " + log_path);
  // Taken before the pause below, so the three seconds are not part of the wall time.
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  fmt::print("  converged in {:.2f} s wall, {:.2f} s agent CPU (minimum requests: {} creates)\n", wall,
             agent.CpuSeconds() - cpu0, namespaces);
  // Events of the agent's own writes still come back after the status reads Complete.
  std::this_thread::sleep_for(3s);
  printRequests("from nothing to converged, and 3 s after", sim.LoggedByVerb(kBenchAgent, true));

  sim.Reset();
  // CpuSeconds is read at both ends of a phase and only the difference is printed, so earlier work
  // does not count.
  cpu0 = agent.CpuSeconds();
  std::this_thread::sleep_for(5s);
  fmt::print("  steady state, 5 s: {:.3f} s agent CPU\n", agent.CpuSeconds() - cpu0);
  printRequests("steady state, 5 s", sim.LoggedByVerb(kBenchAgent, true));

  for (const char* label : {"none", "standard"}) {
    Json ns = Json::object();
    kube::SetGVK(ns, {"", "v1", "Namespace"});
    // Fetched anew on each turn so that the update carries the current resourceVersion; the copy
    // from the first turn would be stale in the second. With 5000 namespaces the one chosen is
    // team-02500.
    if (auto s = client.Get(ctx, {"", nsName(namespaces / 2)}, ns); !s)
      return fail("namespace: " + s.error().Message());
    ns["metadata"]["labels"]["quota"] = label;
    sim.Reset();  // the counts too
    // Baselines for the wait below. From 0 and 0, removing the label waits for one delete, and
    // restoring it waits for one create.
    const long creates = sim.Count("create resourcequotas");
    const long deletes = sim.Count("delete resourcequotas");
    cpu0 = agent.CpuSeconds();
    t0 = Clock::now();
    if (auto s = client.Update(ctx, ns); !s) return fail("relabel: " + s.error().Message());
    // label is a char pointer, so it is made a string first; a bare == would compare addresses.
    const bool leaving = std::string(label) == "none";
    if (!eventually([&] { return converged(creates + (leaving ? 0 : 1), deletes + (leaving ? 1 : 0)); })) {
      return fail("the relabelled namespace did not settle");
    }
    const double relabel_wall = std::chrono::duration<double>(Clock::now() - t0).count();
    // Lets late requests reach the log. The wall time is already fixed, but the CPU figure and the
    // request counts include these two seconds.
    std::this_thread::sleep_for(2s);
    fmt::print("  relabel one namespace ({}): settled in {:.3f} s wall, {:.3f} s agent CPU\n",
               leaving ? "quota removed" : "quota back", relabel_wall, agent.CpuSeconds() - cpu0);
    printRequests(leaving ? "relabel out, and 2 s after" : "relabel in, and 2 s after",
                  sim.LoggedByVerb(kBenchAgent, true));
  }
  return 0;
}
