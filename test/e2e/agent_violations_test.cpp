// The agent binary against kube-sim acting as Gatekeeper: the start-up sweep of ownerless
// OpaViolation objects, and audit results written into a constraint's status showing up
// as OpaViolation objects.
#include <signal.h>

#include <gtest/gtest.h>

#include "support/agent_process.h"
#include "support/eventually.h"
#include "support/kube_sim_suite.h"
#include "support/samples.h"

namespace rulewarden {
namespace {

using kube::Json;
using kube::testing::AgentProcess;
using kube::testing::eventually;

constexpr char kAgentNamespace[] = "corvex-system-orrin";

class AgentViolationsTest : public kube::testing::KubeSimSuite<AgentViolationsTest> {
 public:
  static std::vector<std::string> SimArgs() { return {"--gatekeeper", "--crds", RULEWARDEN_SOURCE_DIR "/deploy/crds"}; }

 protected:
  void SetUp() override {
    KubeSimSuite::SetUp();
    if (setUpStopped()) return;
    create({{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", kAgentNamespace}}}});
    create({{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "default"}}}});
    create({{"apiVersion", "v1"},
            {"kind", "ConfigMap"},
            {"metadata", {{"name", "stack-config"}, {"namespace", kAgentNamespace}}},
            {"data", {{"resource_uid", "uid-agent-violations"}, {"cluster_name", "e2e"}, {"org_id", "org"}}}});
  }

  Json create(Json obj) {
    auto created = client_->Create(ctx_, obj);
    EXPECT_TRUE(created || kube::IsAlreadyExists(created.error())) << created.error().Message();
    return obj;
  }

  static Json violation(const std::string& name, const Json& owners) {
    return {{"apiVersion", "insight.orrin.corvex.io/v1alpha1"},
            {"kind", "OpaViolation"},
            {"metadata", {{"name", name}, {"namespace", "default"}, {"ownerReferences", owners}}},
            {"spec", {{"involvedObject", {{"kind", "Pod"}, {"name", name}, {"namespace", "default"}}}}},
            {"status", Json::object()}};
  }

  bool exists(const std::string& name) {
    Json obj = violation(name, Json::array());
    return client_->Get(ctx_, {"default", name}, obj).has_value();
  }

  std::unique_ptr<AgentProcess> startAgent() {
    auto agent = std::make_unique<AgentProcess>(
        std::vector<std::string>{"-metrics-addr=0", "-kubeconfig=" + sim_->KubeconfigPath()},
        std::vector<std::string>{std::string("POD_NAMESPACE=") + kAgentNamespace, "HOME=/nonexistent"});
    EXPECT_TRUE(agent->Started()) << agent->Error();
    return agent;
  }

  kube::Context ctx_ = kube::Context::Background();
};

TEST_F(AgentViolationsTest, TheStartUpSweepDeletesOwnerlessObjectsAndLeavesOwnedOnes) {
  // Any owner counts, whatever its kind; kube-sim's garbage collector keeps an object whose
  // owner exists.
  Json owner = create({{"apiVersion", "v1"},
                       {"kind", "ConfigMap"},
                       {"metadata", {{"name", "violation-owner"}, {"namespace", "default"}}}});
  const Json owners = Json::array(
      {Json{{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"name", "violation-owner"}, {"uid", kube::GetUID(owner)}}});
  create(violation("stale-1", Json::array()));
  create(violation("stale-2", Json::array()));
  create(violation("owned", owners));

  auto agent = startAgent();
  ASSERT_TRUE(agent->WaitForRecord("Starting the Cmd.")) << agent->Log();
  EXPECT_TRUE(eventually([&] { return !exists("stale-1") && !exists("stale-2"); })) << agent->Log();
  EXPECT_TRUE(exists("owned"));
  std::vector<std::string> deleted;
  for (const Json& record : agent->Records()) {
    if (record.is_object() && record.value("msg", "") == "delete OPA violation") {
      deleted.push_back(record.value("OPA Violation", ""));
    }
  }
  EXPECT_EQ(deleted, (std::vector<std::string>{"stale-1", "stale-2"})) << agent->Log();
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(), 0) << agent->Log();
}

TEST_F(AgentViolationsTest, AnAuditWrittenIntoTheConstraintShowsUpAsViolationObjects) {
  create(kube::testing::ReadSample("k8srequiredlabels-template.json"));
  Json policy = kube::testing::ReadSample("opapolicy-k8srequiredlabels.json");
  policy["metadata"]["annotations"]["orrin.corvex.io/policy-uid"] = "uid-run";
  const Json text = *kube::ParseJson(policy["spec"]["policy"].get<std::string>());
  const kube::GroupVersionKind kind = kube::GetGVK(text);
  const std::string name = kube::GetName(text);
  create(policy);
  auto agent = startAgent();

  Json constraint = Json::object();
  kube::SetGVK(constraint, kind);
  ASSERT_TRUE(eventually([&] { return client_->Get(ctx_, {"", name}, constraint).has_value(); })) << agent->Log();
  ASSERT_TRUE(eventually([&] {
    if (!client_->Get(ctx_, {"", name}, constraint)) return false;
    constraint["status"] = {{"auditTimestamp", "2024-05-01T10:00:00Z"},
                            {"totalViolations", 1},
                            {"violations", Json::array({Json{{"group", ""},
                                                             {"version", "v1"},
                                                             {"kind", "Pod"},
                                                             {"name", "web-1"},
                                                             {"namespace", "default"},
                                                             {"message", "you must provide labels"},
                                                             {"enforcementAction", "deny"}}})}};
    return client_->UpdateStatus(ctx_, constraint).has_value();
  }));
  EXPECT_TRUE(eventually([&] { return exists("web-1--v1-pod-default"); })) << agent->Log();
  Json mirrored = violation("web-1--v1-pod-default", Json::array());
  ASSERT_TRUE(client_->Get(ctx_, {"default", "web-1--v1-pod-default"}, mirrored));
  EXPECT_EQ(mirrored["status"]["statusViolations"][0]["policyUid"], "uid-run");
  EXPECT_EQ(mirrored["metadata"]["ownerReferences"][0]["name"], kube::GetName(policy));
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(), 0) << agent->Log();
}

// A kube-sim of its own, since the test removes the violation kind.
class AgentSweepFailureTest : public AgentViolationsTest {};

TEST_F(AgentSweepFailureTest, ASweepThatCannotListEndsTheProcessWithOne) {
  Json crd = {{"apiVersion", "apiextensions.k8s.io/v1"},
              {"kind", "CustomResourceDefinition"},
              {"metadata", {{"name", "opaviolations.insight.orrin.corvex.io"}}}};
  ASSERT_TRUE(client_->Delete(ctx_, crd));
  ASSERT_TRUE(eventually([&] {
    Json list = Json::object();
    kube::SetGVK(list, {"insight.orrin.corvex.io", "v1alpha1", "OpaViolationList"});
    return !client_->List(ctx_, list).has_value();
  }));
  auto agent = startAgent();
  EXPECT_EQ(agent->Wait(), 1) << agent->Log();
  auto failed = agent->WaitForRecord("removing stale OPA violations", std::chrono::seconds(1));
  ASSERT_TRUE(failed) << agent->Log();
  EXPECT_EQ((*failed)["level"], "error");
  EXPECT_EQ((*failed)["error"].get<std::string>().rfind("failed to list OPA violations: ", 0), 0u) << *failed;
}

}  // namespace
}  // namespace rulewarden
