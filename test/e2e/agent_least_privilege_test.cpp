// The agent's whole life once more, with its token a service account's that holds only
// what deploy/rbac grants: the story passes, nothing the agent asks is refused, and every
// permission of its ClusterRole is used by the story.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <tuple>

#include "e2e/whole_life_scenario.h"
#include "support/temp_dir.h"

namespace rulewarden {
namespace {

using namespace wholelife;

constexpr char kServiceAccount[] = "corvex-system-orrin/rulewarden";
constexpr char kServiceAccountUser[] = "system:serviceaccount:corvex-system-orrin:rulewarden";

// What the agent asked for: verb, API group and resource[/subresource].
using Triple = std::tuple<std::string, std::string, std::string>;

class AgentLeastPrivilegeTest : public WholeLifeScenario<AgentLeastPrivilegeTest> {
 public:
  static std::vector<std::string> SimArgs() {
    auto args = WholeLifeScenario::SimArgs();
    args.insert(args.end(), {"--rbac", kServiceAccount});
    return args;
  }

 protected:
  void SetUp() override {
    WholeLifeScenario::SetUp();
    if (setUpStopped()) return;
    if (std::system("command -v kubectl >/dev/null 2>&1") != 0) GTEST_SKIP() << "kubectl is not installed";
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
    sim("DELETE", "/sim/requests");
  }

  // The service account's resource requests in kube-sim's request log, and the codes of
  // those refused.
  void agentRequests(std::set<Triple>& used, std::vector<Json>& refused) {
    const Json log = sim("GET", "/sim/requests");
    ASSERT_TRUE(log.is_array());
    for (const Json& entry : log) {
      if (entry.value("user", "") != kServiceAccountUser) continue;
      if (entry.value("code", 0) == 403) refused.push_back(entry);
      if (!entry.contains("resource")) continue;
      std::string resource = entry.value("resource", "");
      if (entry.contains("subresource")) resource += "/" + entry.value("subresource", "");
      used.insert({entry.value("verb", ""), entry.value("group", ""), resource});
    }
  }
};

TEST_F(AgentLeastPrivilegeTest, TheWholeLifeNeedsEveryPermissionOfTheClusterRoleAndNoOther) {
  runWholeLife();
  if (HasFatalFailure()) return;

  std::set<Triple> used;
  std::vector<Json> refused;
  ASSERT_NO_FATAL_FAILURE(agentRequests(used, refused));
  ASSERT_FALSE(used.empty());
  EXPECT_TRUE(refused.empty()) << Json(refused).dump(1);

  const Json role = get({"rbac.authorization.k8s.io", "v1", "ClusterRole"}, "", "rulewarden");
  ASSERT_TRUE(role.is_object());
  std::vector<std::string> unused;
  for (const Json& rule : role["rules"]) {
    for (const std::string verb : rule["verbs"]) {
      for (const std::string group : rule["apiGroups"]) {
        for (const std::string resource : rule["resources"]) {
          // A resource "*" is used once some resource of its group is.
          bool hit = std::any_of(used.begin(), used.end(), [&](const Triple& t) {
            return std::get<0>(t) == verb && std::get<1>(t) == group && (resource == "*" || std::get<2>(t) == resource);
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

}  // namespace
}  // namespace rulewarden
