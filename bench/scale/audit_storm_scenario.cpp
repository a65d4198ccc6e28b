// Audit storm: many constraints, each of whose status gets a round of violations every
// period, a tenth of them new each round, mirrored by the agent into OpaViolation objects.
//   SCALE_CONSTRAINTS (500), SCALE_VIOLATIONS (40 per constraint), SCALE_AUDIT_PERIOD (60 s),
//   SCALE_AUDIT_SECONDS (300)
#include <fmt/format.h>

#include "scale/scenarios.h"
#include "support/samples.h"

namespace bench::scale {

namespace {

constexpr char kOpaPolicies[] = "opapolicies.intents.orrin.corvex.io";
constexpr char kViolations[] = "opaviolations.insight.orrin.corvex.io";
constexpr char kConstraints[] = "k8srequiredlabels.constraints.gatekeeper.sh";
const kube::GroupVersionKind kConstraintKind{"constraints.gatekeeper.sh", "v1beta1", "K8sRequiredLabels"};
constexpr int kNamespaces = 50;

// The constraint travels as JSON text inside spec.policy, not as a nested object. It has the same
// name as its intent, such as audit-0007 for i = 7, and auditStorm later fetches the constraint by
// rebuilding that name, so the two formats must stay equal.
kube::Json intent(long i) {
  kube::Json constraint = {{"apiVersion", "constraints.gatekeeper.sh/v1beta1"},
                           {"kind", "K8sRequiredLabels"},
                           {"metadata", {{"name", fmt::format("audit-{:04}", i)}}},
                           {"spec",
                            {{"match", {{"kinds", {{{"apiGroups", {""}}, {"kinds", {"Pod"}}}}}}},
                             {"parameters", {{"labels", {{{"key", "owner"}}}}}}}}};
  return {{"apiVersion", "intents.orrin.corvex.io/v1alpha1"},
          {"kind", "OpaPolicy"},
          {"metadata",
           {{"name", fmt::format("audit-{:04}", i)},
            {"annotations",
             {{"orrin.corvex.io/policy-uid", fmt::format("policy-uid-{:04}", i)},
              {"orrin.corvex.io/policy-version", "1"},
              {"orrin.corvex.io/resource-uid", fmt::format("resource-uid-{:04}", i)}}}}},
          {"spec", {{"policy", kube::DumpJson(constraint)}}}};
}

// The audit of one constraint in a round: violations first..first+count-1, so that each
// round drops the oldest `step` and adds as many new ones.
kube::Json auditStatus(long constraint, long first, long count, const std::string& timestamp) {
  // Name and namespace depend only on the constraint and v, so a violation kept from the previous
  // round reads the same in the next one. With 40 per round and a step of 4, round 0 lists v =
  // 0..39 and round 1 lists 4..43: pods 0..3 vanish, 40..43 are new, and 36 stay.
  kube::Json list = kube::Json::array();
  for (long v = first; v < first + count; ++v) {
    list.push_back({{"group", ""},
                    {"version", "v1"},
                    {"kind", "Pod"},
                    {"name", fmt::format("pod-{}-{}", constraint, v)},
                    {"namespace", fmt::format("ns-{}", v % kNamespaces)},
                    {"message", "you must provide labels: {\"owner\"}"},
                    {"enforcementAction", "deny"}});
  }
  return {{"auditTimestamp", timestamp}, {"totalViolations", count}, {"violations", list}};
}

}  // namespace

// Each round plays the part of the audit by writing every constraint's status itself, then waits
// until the agent's creates and deletes of OpaViolation objects reach the numbers that the shifted
// window implies.
int auditStorm() {
  const long constraints = envOr("SCALE_CONSTRAINTS", 500);
  const long violations = envOr("SCALE_VIOLATIONS", 40);
  // A tenth of 40 is 4. Below 10 violations the division gives 0, and the floor of 1 keeps every
  // round after the first changing something.
  const long step = std::max(1L, violations / 10);
  const long period_s = envOr("SCALE_AUDIT_PERIOD", 60);
  // By default 300 / 60 gives 5 rounds. A period longer than the total would give 0, so at least
  // one round runs.
  const long rounds = std::max(1L, envOr("SCALE_AUDIT_SECONDS", 300) / period_s);
  Cluster cluster;
  if (!cluster.Ready()) return fail(kProgram, cluster.Error());
  const auto ctx = kube::Context::Background();
  kube::Client& client = cluster.Client();

  kube::Json tmpl = kube::testing::ReadSample("k8srequiredlabels-template.json");
  if (auto s = client.Create(ctx, tmpl); !s) return fail(kProgram, "template: " + s.error().Message());
  std::vector<kube::Json> setup;
  // These are the namespaces ns-0 to ns-49 that auditStatus names through v % kNamespaces.
  for (int n = 0; n < kNamespaces; ++n) {
    setup.push_back({{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", fmt::format("ns-{}", n)}}}});
  }
  if (!cluster.CreateAll(setup)) return fail(kProgram, "cannot create the namespaces");
  // The constraint kind exists only some time after its template is created, so a failing List
  // means "not yet" here and is retried for up to a minute.
  if (!eventually(
          [&] {
            kube::Json probe = kube::Json::object();
            kube::SetGVK(probe, kube::ListKindOf(kConstraintKind));
            return client.List(ctx, probe).has_value();
          },
          std::chrono::seconds(60))) {
    return fail(kProgram, "the constraint kind is not served");
  }
  std::unique_ptr<AgentProcess> agent;
  if (!startAgent(cluster, agent, "scale_audit_agent.log", {kOpaPolicies, kViolations})) {
    return fail(kProgram, "the agent did not start watching");
  }
  std::vector<kube::Json> intents;
  for (long i = 0; i < constraints; ++i) intents.push_back(intent(i));
  if (!cluster.CreateAll(intents)) return fail(kProgram, "cannot create the intents");
  // The bench creates only intents, so every create counted under this key comes from the agent.
  // The rounds need all the constraints in place because they start by reading them.
  if (!eventually([&] { return cluster.Admin().Count("create " + std::string(kConstraints)) >= constraints; },
                  std::chrono::minutes(20), std::chrono::milliseconds(200))) {
    return fail(kProgram, "the constraints were not created");
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const Latency latency = measureLatency(cluster);
  fmt::print("audit storm: {} constraints, {} violations each, {} new per round, {} rounds {} s apart\n", constraints,
             violations, step, rounds, period_s);

  SimAdmin& sim = cluster.Admin();
  long created = 0, deleted = 0;
  for (long round = 0; round < rounds; ++round) {
    // A new Phase per round clears kube-sim's counts, which is why the expected numbers below are
    // those of one round and not running totals.
    Phase phase(cluster, *agent);
    const std::string timestamp = fmt::format("2026-12-15T10:{:02}:00Z", round % 60);
    for (long c = 0; c < constraints; ++c) {
      kube::Json constraint = kube::Json::object();
      kube::SetGVK(constraint, kConstraintKind);
      // Both bench requests of this loop are declared, one get and one status update per
      // constraint, so that the row is left with the agent's requests alone.
      phase.Own("get " + std::string(kConstraints));
      // Reading the constraint first supplies the resource version that the status update is
      // checked against, and keeps the spec as the agent wrote it.
      if (auto s = client.Get(ctx, {"", fmt::format("audit-{:04}", c)}, constraint); !s) {
        return fail(kProgram, "constraint: " + s.error().Message());
      }
      // The window starts at round * step: in the third round (round = 2) with a step of 4 it
      // covers violations 8..47.
      constraint["status"] = auditStatus(c, round * step, violations, timestamp);
      phase.Own("update " + std::string(kConstraints) + "/status");
      if (auto s = client.UpdateStatus(ctx, constraint); !s) return fail(kProgram, "audit: " + s.error().Message());
    }
    // With the defaults the first round creates 500 * 40 = 20000 objects and deletes none. Each
    // later round creates 500 * 4 = 2000 and deletes as many.
    const long new_objects = round == 0 ? constraints * violations : constraints * step;
    const long gone_objects = round == 0 ? 0 : constraints * step;
    if (!eventually(
            [&] {
              return sim.Count("create " + std::string(kViolations)) >= new_objects &&
                     sim.Count("delete " + std::string(kViolations)) >= gone_objects;
            },
            std::chrono::minutes(30), std::chrono::milliseconds(20))) {
      return fail(kProgram, fmt::format("round {} did not converge", round + 1));
    }
    // Five default rounds add up to 20000 + 4 * 2000 = 28000 created and 8000 deleted. These are
    // the expected numbers, added once the counts have reached them.
    created += new_objects;
    deleted += gone_objects;
    // The rest of the period: what the agent does once the round is mirrored.
    const double rest_s = std::max(3.0, static_cast<double>(period_s) - phase.WallSeconds());
    // Finish fixes wall and CPU time before it sleeps for rest_s, but takes the request counts
    // afterwards. A round mirrored in 12 s of a 60 s period thus still has its last 48 s of
    // requests counted; one that overran gets 3 s.
    Row row =
        phase.Finish("audit storm", fmt::format("round {}: +{} -{} violations", round + 1, new_objects, gone_objects),
                     latency, new_objects + gone_objects, std::chrono::duration<double>(rest_s));
    // CpuSeconds is read again after Finish has slept, so this figure covers the idle rest of the
    // period, which row.cpu_s leaves out.
    row.notes = fmt::format("CPU over the whole period {:.2f} s; wall includes the bench's {} audit writes",
                            phase.CpuSeconds(), constraints);
    printRow(row);
  }
  fmt::print("  {} OpaViolation objects created, {} deleted in all\n", created, deleted);
  return 0;
}

}  // namespace bench::scale
