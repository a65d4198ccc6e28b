// The agent binary spreads a NamespaceQuotaPolicy's quota: the controller is registered at
// start-up, follows namespace labels and reports the policy complete.
#include <signal.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "kube/core/meta.h"
#include "support/agent_process.h"
#include "support/agent_suite.h"
#include "support/eventually.h"

namespace rulewarden {
namespace {

using kube::Json;
using kube::testing::eventually;

// Runs the agent as a process of its own and judges it from outside, through the API server and
// its exit code. The namespaces and the sample policy are in place before the process starts, so
// the first quotas come from its start-up pass over existing objects. A label change on the
// running agent then tests the watch, and SIGTERM the orderly end.
constexpr char kAgentNamespace[] = "corvex-system-orrin";

class NamespaceQuotaPolicyAgentTest : public kube::testing::AgentSuite<NamespaceQuotaPolicyAgentTest> {
 protected:
  void createNamespace(const std::string& name, const kube::StringMap& labels) {
    create({{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", name}, {"labels", labels}}}});
  }

  // A failed read counts as no quota, which suits polling. The name must match the quota inside
  // the sample policy file.
  bool hasQuota(const std::string& ns) {
    Json quota = Json::object();
    kube::SetGVK(quota, {"", "v1", "ResourceQuota"});
    return client_->Get(ctx_, {ns, "team-quota"}, quota).has_value();
  }
};

TEST_F(NamespaceQuotaPolicyAgentTest, TheAgentKeepsTheQuotaInTheLabelledNamespaces) {
  createAgentNamespace("agent-quota-cluster");
  createNamespace("team-a", {{"quota", "team"}});
  createNamespace("team-b", {{"quota", "team"}});
  createNamespace("team-c", {});
  std::ifstream sample(RULEWARDEN_SOURCE_DIR "/deploy/samples/namespacequotapolicy-team-quota.json");
  auto policy = kube::ParseJson(std::string(std::istreambuf_iterator<char>(sample), {}));
  ASSERT_TRUE(policy) << policy.error().Message();
  create(*policy);

  auto agent = startAgent();
  ASSERT_TRUE(agent->Started()) << agent->Error();
  EXPECT_TRUE(eventually([&] { return hasQuota("team-a") && hasQuota("team-b"); }, std::chrono::seconds(30)))
      << agent->Log();
  // Looked at once, after both matching namespaces have their quota, so the absence is not just an
  // agent that has yet to act.
  EXPECT_FALSE(hasQuota("team-c"));
  EXPECT_FALSE(hasQuota(kAgentNamespace));

  Json ns = Json::object();
  kube::SetGVK(ns, {"", "v1", "Namespace"});
  ASSERT_TRUE(client_->Get(ctx_, {"", "team-c"}, ns));
  // Changes the object just read, so the update keeps the namespace's other fields.
  ns["metadata"]["labels"]["quota"] = "team";
  ASSERT_TRUE(client_->Update(ctx_, ns));
  EXPECT_TRUE(eventually([&] { return hasQuota("team-c"); })) << agent->Log();
  EXPECT_TRUE(eventually([&] {
    Json obj = Json::object();
    kube::SetGVK(obj, {"intents.orrin.corvex.io", "v1alpha1", "NamespaceQuotaPolicy"});
    return client_->Get(ctx_, {"", "team-quota"}, obj).has_value() &&
           kube::NestedStringOr(obj, {"status", "computedState"}) == "Complete";
  }));
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(), 0) << agent->Log();
}

}  // namespace
}  // namespace rulewarden
