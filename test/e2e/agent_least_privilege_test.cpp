// The agent run with a service account's token that holds only what deploy/rbac grants:
// the whole-life story, and the writes it does not reach (intents managing a mutator, a
// cluster role and its binding, edited once; an audit that changes and clears; a namespace
// leaving a quota policy's selection), pass with no request refused; together they use
// every permission of the agent's ClusterRole.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <tuple>

#include "e2e/whole_life_scenario.h"
#include "support/cannot_run.h"
#include "support/temp_dir.h"

namespace rulewarden {
namespace {

using namespace wholelife;

constexpr char kServiceAccount[] = "corvex-system-orrin/rulewarden";
constexpr char kServiceAccountUser[] = "system:serviceaccount:corvex-system-orrin:rulewarden";
constexpr char kRbacGroup[] = "rbac.authorization.k8s.io";

// What the agent asked for: verb, API group and resource[/subresource].
using Triple = std::tuple<std::string, std::string, std::string>;

// Gathered across the scenarios of this file, for the comparison with the ClusterRole.
std::set<Triple> usedByScenarios;
Json agentClusterRole;
Json agentRole;

class AgentLeastPrivilegeTest : public WholeLifeScenario<AgentLeastPrivilegeTest> {
 public:
  static std::vector<std::string> SimArgs() {
    auto args = WholeLifeScenario::SimArgs();
    args.insert(args.end(), {"--rbac", kServiceAccount});
    return args;
  }
  // As deploy/ runs it: the leader-election Role is used too.
  static std::vector<std::string> AgentArgs() { return {"-leader-elect"}; }

 protected:
  void SetUp() override {
    WholeLifeScenario::SetUp();
    if (setUpStopped()) return;
    if (!kube::testing::Installed("kubectl")) SKIP_OR_FAIL_UNDER_CI("kubectl is not installed");
    // kubectl keeps its discovery cache under HOME.
    kube::testing::TempDir home;
    std::string command = "HOME=" + home.path() + " kubectl --kubeconfig " + sim_->AdminKubeconfigPath() +
                          " apply -k " + RULEWARDEN_SOURCE_DIR "/deploy/rbac 2>&1";
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) output.append(buf, n);
    ASSERT_EQ(::pclose(pipe), 0) << output;
    agentClusterRole = get({kRbacGroup, "v1", "ClusterRole"}, "", "rulewarden");
    agentRole = get({kRbacGroup, "v1", "Role"}, kAgentNamespace, "rulewarden-leader-election");
  }

  // The service account's resource requests in kube-sim's request log.
  std::set<Triple> agentRequests() {
    std::set<Triple> used;
    for (const Json& entry : sim("GET", "/sim/requests")) {
      if (entry.value("user", "") != kServiceAccountUser || !entry.contains("resource")) continue;
      std::string resource = entry.value("resource", "");
      if (entry.contains("subresource")) resource += "/" + entry.value("subresource", "");
      used.insert({entry.value("verb", ""), entry.value("group", ""), resource});
    }
    return used;
  }

  // Nothing the agent asked was refused; what it asked joins the other scenarios'. Called
  // once the agent has stopped: a watch is logged when it ends.
  void recordScenario() {
    EXPECT_TRUE(eventually([&] { return sim("GET", "/sim/state").value("openWatches", -1) == 0; }));
    const Json log = sim("GET", "/sim/requests");
    // kube-sim keeps the last 10000 requests: a log that long may have lost the first.
    ASSERT_LT(log.size(), 10000u);
    std::vector<Json> refused;
    for (const Json& entry : log) {
      if (entry.value("user", "") == kServiceAccountUser && entry.value("code", 0) == 403) refused.push_back(entry);
    }
    EXPECT_TRUE(refused.empty()) << Json(refused).dump(1);
    auto used = agentRequests();
    EXPECT_FALSE(used.empty());
    if (HasFailure()) return;
    usedByScenarios.insert(used.begin(), used.end());
  }

  // An intent whose policy is the text of obj.
  static Json intent(const std::string& kind, const std::string& name, const char* field, const Json& obj) {
    return {{"apiVersion", kIntents}, {"kind", kind}, {"metadata", {{"name", name}}}, {"spec", {{field, obj.dump()}}}};
  }
  void editIntent(const kube::GroupVersionKind& gvk, const std::string& name, const char* field, const Json& obj) {
    ASSERT_TRUE(eventually([&] {
      Json live = get(gvk, "", name);
      if (live.is_null()) return false;
      live["spec"][field] = obj.dump();
      return client_->Update(ctx_, live).has_value();
    }));
  }

  // Sets the audit result of the sample constraint: one violation per message.
  void audit(const std::vector<std::string>& messages) {
    Json violations = Json::array();
    for (const auto& m : messages) {
      violations.push_back({{"group", ""},
                            {"version", "v1"},
                            {"kind", "Pod"},
                            {"name", "web-1"},
                            {"namespace", "default"},
                            {"message", m},
                            {"enforcementAction", "deny"}});
    }
    ASSERT_TRUE(eventually([&] {
      Json constraint = constraintObj();
      constraint["status"] = {
          {"auditTimestamp", "2024-05-01T10:00:00Z"}, {"totalViolations", messages.size()}, {"violations", violations}};
      return client_->UpdateStatus(ctx_, constraint).has_value();
    }));
  }

  bool agentDid(const std::string& verb, const std::string& resource) {
    return agentRequests().contains({verb, "insight.orrin.corvex.io", resource});
  }

  // A fresh cluster with the agent's RBAC, for a scenario that needs one of its own.
  void restartCluster() {
    TearDownTestSuite();
    SetUpTestSuite();
    SetUp();
  }

  // The writes the whole life does not reach: intents managing a mutator, a cluster role
  // and its binding, each edited once; an audit that changes, then clears; a namespace
  // leaving a quota policy's selection.
  void runOtherWrites() {
    std::unique_ptr<AgentProcess> agent;
    ASSERT_NO_FATAL_FAILURE(startSettledAgent(agent));
    const kube::GroupVersionKind assign{"mutations.gatekeeper.sh", "v1", "Assign"};
    const kube::GroupVersionKind role{kRbacGroup, "v1", "ClusterRole"};
    const kube::GroupVersionKind binding{kRbacGroup, "v1", "ClusterRoleBinding"};
    auto assignOf = [](const std::string& value) {
      return Json{{"apiVersion", "mutations.gatekeeper.sh/v1"},
                  {"kind", "Assign"},
                  {"metadata", {{"name", "add-owner"}}},
                  {"spec",
                   {{"applyTo", {{{"groups", {""}}, {"kinds", {"Pod"}}, {"versions", {"v1"}}}}},
                    {"location", "metadata.labels.owner"},
                    {"parameters", {{"assign", {{"value", value}}}}}}}};
    };
    auto roleOf = [](const std::vector<std::string>& verbs) {
      return Json{{"apiVersion", "rbac.authorization.k8s.io/v1"},
                  {"kind", "ClusterRole"},
                  {"metadata", {{"name", "policy-viewer"}}},
                  {"rules", {{{"apiGroups", {""}}, {"resources", {"pods"}}, {"verbs", verbs}}}}};
    };
    auto bindingOf = [](const std::string& group) {
      return Json{
          {"apiVersion", "rbac.authorization.k8s.io/v1"},
          {"kind", "ClusterRoleBinding"},
          {"metadata", {{"name", "policy-viewers"}}},
          {"roleRef", {{"apiGroup", "rbac.authorization.k8s.io"}, {"kind", "ClusterRole"}, {"name", "policy-viewer"}}},
          {"subjects", {{{"apiGroup", "rbac.authorization.k8s.io"}, {"kind", "Group"}, {"name", group}}}}};
    };

    // A mutator, a cluster role granting what the agent itself does not hold, and a binding
    // of it: created from intents, then changed with them.
    create(intent("OpaPolicy", "add-owner", "policy", assignOf("nobody")));
    create(intent("PolicyDefinition", "policy-viewer", "object", roleOf({"get"})));
    create(intent("OpaPolicy", "policy-viewers", "policy", bindingOf("viewers")));
    ASSERT_TRUE(eventually(
        [&] {
          return ownedBy(get(assign, "", "add-owner"), "OpaPolicy") &&
                 ownedBy(get(role, "", "policy-viewer"), "PolicyDefinition") &&
                 ownedBy(get(binding, "", "policy-viewers"), "OpaPolicy");
        },
        60s))
        << agent->Log();
    ASSERT_NO_FATAL_FAILURE(editIntent(kOpaPolicy, "add-owner", "policy", assignOf("somebody")));
    ASSERT_NO_FATAL_FAILURE(editIntent(kPolicyDefinition, "policy-viewer", "object", roleOf({"get", "list"})));
    ASSERT_NO_FATAL_FAILURE(editIntent(kOpaPolicy, "policy-viewers", "policy", bindingOf("auditors")));
    EXPECT_TRUE(eventually(
        [&] {
          return kube::NestedStringOr(get(assign, "", "add-owner"), {"spec", "parameters", "assign", "value"}) ==
                     "somebody" &&
                 get(role, "", "policy-viewer")["rules"][0]["verbs"].size() == 2 &&
                 kube::NestedStringOr(get(binding, "", "policy-viewers")["subjects"][0], {"name"}) == "auditors";
        },
        60s))
        << agent->Log();

    // An audit result that changes, then clears: its violation is updated, then deleted.
    ASSERT_NO_FATAL_FAILURE(audit({"you must provide labels"}));
    ASSERT_TRUE(eventually([&] { return count(kViolation) == 1; }, 60s)) << agent->Log();
    ASSERT_NO_FATAL_FAILURE(audit({"you must provide labels", "you must provide an owner"}));
    ASSERT_TRUE(eventually([&] { return agentDid("update", "opaviolations"); }, 60s)) << agent->Log();
    ASSERT_NO_FATAL_FAILURE(audit({}));
    ASSERT_TRUE(eventually([&] { return count(kViolation) == 0; }, 60s)) << agent->Log();

    // A namespace that the quota policy no longer selects loses its quota.
    ASSERT_TRUE(eventually([&] {
      Json ns = get({"", "v1", "Namespace"}, "", "team-a");
      ns["metadata"]["labels"].erase("quota");
      return client_->Update(ctx_, ns).has_value();
    }));
    ASSERT_TRUE(eventually([&] { return quotaIn("team-a").is_null(); }, 60s)) << agent->Log();

    agent->Signal(SIGTERM);
    EXPECT_EQ(agent->Wait(), 0) << agent->Log();
  }

  // Every verb × group × resource of every rule of the ClusterRole and of the leader-election
  // Role was asked for by some scenario; a rule on
  // resources "*" counts once some resource of its group was. Creating or changing a
  // cluster role uses escalate, and a binding uses bind, on the role.
  void expectEveryPermissionUsed() {
    std::set<Triple> used = usedByScenarios;
    for (const auto& [verb, group, resource] : usedByScenarios) {
      if (group != kRbacGroup || (verb != "create" && verb != "update")) continue;
      if (resource == "clusterroles") used.insert({"escalate", group, "clusterroles"});
      if (resource == "clusterrolebindings") used.insert({"bind", group, "clusterroles"});
    }
    ASSERT_TRUE(agentClusterRole.is_object());
    ASSERT_TRUE(agentRole.is_object());
    Json rules = agentClusterRole["rules"];
    for (const Json& rule : agentRole["rules"]) rules.push_back(rule);
    std::vector<std::string> unused;
    for (const Json& rule : rules) {
      for (const std::string verb : rule["verbs"]) {
        for (const std::string group : rule["apiGroups"]) {
          for (const std::string resource : rule["resources"]) {
            bool hit = std::any_of(used.begin(), used.end(), [&](const Triple& t) {
              return std::get<0>(t) == verb && std::get<1>(t) == group &&
                     (resource == "*" || std::get<2>(t) == resource);
            });
            if (!hit) unused.push_back(verb + " " + group + "/" + resource);
          }
        }
      }
    }
    std::string asked;
    for (const auto& [verb, group, resource] : used) asked += verb + " " + group + "/" + resource + "\n";
    EXPECT_TRUE(unused.empty()) << ::testing::PrintToString(unused) << "\nthe agent asked for:\n" << asked;
  }
};

// Both scenarios in one process, each on a cluster of its own (the whole life leaves its
// cluster detached), so that what they asked for can be compared with the agent's roles.
TEST_F(AgentLeastPrivilegeTest, TheWholeLifeAndTheOtherWritesUseExactlyTheClusterRole) {
  runWholeLife();
  if (HasFatalFailure()) return;
  ASSERT_NO_FATAL_FAILURE(recordScenario());
  ASSERT_NO_FATAL_FAILURE(restartCluster());
  ASSERT_NO_FATAL_FAILURE(runOtherWrites());
  ASSERT_NO_FATAL_FAILURE(recordScenario());
  expectEveryPermissionUsed();
}

}  // namespace
}  // namespace rulewarden
