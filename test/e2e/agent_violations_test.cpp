// The agent binary against kube-sim acting as Gatekeeper: the start-up sweep of ownerless
// OpaViolation objects, and audit results written into a constraint's status showing up
// as OpaViolation objects.
#include <signal.h>

#include <gtest/gtest.h>

#include "support/agent_process.h"
#include "support/agent_suite.h"
#include "support/eventually.h"
#include "support/samples.h"

namespace rulewarden {
namespace {

using kube::Json;
using kube::testing::eventually;

class AgentViolationsTest : public kube::testing::AgentSuite<AgentViolationsTest> {
 protected:
  void SetUp() override {
    AgentSuite::SetUp();
    // A return inside the base SetUp leaves only that function, so this one has to ask whether to
    // go on.
    if (setUpStopped()) return;
    createAgentNamespace("uid-agent-violations");
    create({{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "default"}}}});
  }

  // The owners array goes in unchanged: an empty one makes the object ownerless, which is what the
  // sweep looks for.
  static Json violation(const std::string& name, const Json& owners) {
    return {{"apiVersion", "insight.orrin.corvex.io/v1alpha1"},
            {"kind", "OpaViolation"},
            {"metadata", {{"name", name}, {"namespace", "default"}, {"ownerReferences", owners}}},
            {"spec", {{"involvedObject", {{"kind", "Pod"}, {"name", name}, {"namespace", "default"}}}}},
            {"status", Json::object()}};
  }

  // The object built here tells Get which kind to read. Any error counts as absent, not just
  // not-found.
  bool exists(const std::string& name) {
    Json obj = violation(name, Json::array());
    return client_->Get(ctx_, {"default", name}, obj).has_value();
  }
};

TEST_F(AgentViolationsTest, TheStartUpSweepDeletesOwnerlessObjectsAndLeavesOwnedOnes) {
  // Any owner counts, whatever its kind; kube-sim's garbage collector keeps an object whose
  // owner exists.
  Json owner = create({{"apiVersion", "v1"},
                       {"kind", "ConfigMap"},
                       {"metadata", {{"name", "violation-owner"}, {"namespace", "default"}}}});
  // The uid is taken from the object that create returned, so the reference points at the live
  // ConfigMap and the garbage collector leaves "owned" alone.
  const Json owners = Json::array(
      {Json{{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"name", "violation-owner"}, {"uid", kube::GetUID(owner)}}});
  create(violation("stale-1", Json::array()));
  create(violation("stale-2", Json::array()));
  create(violation("owned", owners));

  // The agent starts only now, so all three objects are already there when its sweep runs.
  auto agent = startAgent();
  ASSERT_TRUE(agent->WaitForRecord("Starting the Cmd.")) << agent->Log();
  EXPECT_TRUE(eventually([&] { return !exists("stale-1") && !exists("stale-2"); })) << agent->Log();
  // Checked once both stale objects are gone, when the sweep has demonstrably been deleting.
  EXPECT_TRUE(exists("owned"));
  std::vector<std::string> deleted;
  for (const Json& record : agent->Records()) {
    // value() throws on JSON that is not an object, hence the is_object() test before it.
    if (record.is_object() && record.value("msg", "") == "delete OPA violation") {
      deleted.push_back(record.value("OPA Violation", ""));
    }
  }
  // The vectors must match in content and order: an extra record for "owned", a repeated one, or
  // stale-2 before stale-1 would fail here.
  EXPECT_EQ(deleted, (std::vector<std::string>{"stale-1", "stale-2"})) << agent->Log();
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(), 0) << agent->Log();
}

TEST_F(AgentViolationsTest, AnAuditWrittenIntoTheConstraintShowsUpAsViolationObjects) {
  create(kube::testing::ReadSample("k8srequiredlabels-template.json"));
  Json policy = kube::testing::ReadSample("opapolicy-k8srequiredlabels.json");
  // This value is expected back as policyUid in the mirrored violation, which shows that it
  // travels from the policy through to the result.
  policy["metadata"]["annotations"]["orrin.corvex.io/policy-uid"] = "uid-run";
  // The policy field holds the constraint as JSON text. Parsing it yields the kind and name under
  // which the agent's constraint is awaited below.
  const Json text = *kube::ParseJson(policy["spec"]["policy"].get<std::string>());
  const kube::GroupVersionKind kind = kube::GetGVK(text);
  const std::string name = kube::GetName(text);
  create(policy);
  auto agent = startAgent();

  Json constraint = Json::object();
  kube::SetGVK(constraint, kind);
  ASSERT_TRUE(eventually([&] { return client_->Get(ctx_, {"", name}, constraint).has_value(); })) << agent->Log();
  // Each attempt reads the constraint again before writing its status, so an update refused
  // because the agent changed the object in between is retried on the newer copy.
  ASSERT_TRUE(eventually([&] {
    if (!client_->Get(ctx_, {"", name}, constraint)) return false;
    constraint["status"] = kube::testing::SampleConstraintAudit();
    return client_->UpdateStatus(ctx_, constraint).has_value();
  }));
  EXPECT_TRUE(eventually([&] { return exists("web-1--v1-pod-default"); })) << agent->Log();
  // Only the kind matters in this object; Get fills it with what the server holds.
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
  // Waits until listing really fails. An agent started while the kind was still served could
  // complete its sweep and would not exit.
  ASSERT_TRUE(eventually([&] {
    Json list = Json::object();
    kube::SetGVK(list, {"insight.orrin.corvex.io", "v1alpha1", "OpaViolationList"});
    return !client_->List(ctx_, list).has_value();
  }));
  auto agent = startAgent();
  // No signal is sent: the process has to end by itself, with status 1.
  EXPECT_EQ(agent->Wait(), 1) << agent->Log();
  // The process has already ended, so the record needs only a short wait.
  auto failed = agent->WaitForRecord("removing stale OPA violations", std::chrono::seconds(1));
  ASSERT_TRUE(failed) << agent->Log();
  EXPECT_EQ((*failed)["level"], "error");
  // rfind with position 0 tests for a prefix; the cause after the colon is left open.
  EXPECT_EQ((*failed)["error"].get<std::string>().rfind("failed to list OPA violations: ", 0), 0u) << *failed;
}

}  // namespace
}  // namespace rulewarden
