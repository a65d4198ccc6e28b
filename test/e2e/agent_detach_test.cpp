// The agent's whole life, the real binary against kube-sim acting as Gatekeeper: intents of
// the three kinds settle and audit results are mirrored; a detach order for another cluster
// is ignored; this cluster's order arrives while an OpaPolicy reconcile is held in flight,
// waits for it, and ends with every managed object released but kept, every intent gone
// and the controllers blocked for good, also across a restart. Then the same detach with
// the API server refusing one kind of write part way: recorded as failed, the later
// cleanup not run, and finished once the writes are accepted again.
#include <gtest/gtest.h>

#include "e2e/whole_life_scenario.h"

namespace rulewarden {
namespace {

using namespace wholelife;

class AgentDetachTest : public WholeLifeScenario<AgentDetachTest> {};

TEST_F(AgentDetachTest, FromSettledIntentsThroughADetachToARestartThatStaysDetached) { runWholeLife(); }

// A kube-sim of its own: the story above leaves the cluster detached.
class AgentDetachFailureTest : public AgentDetachTest {};

TEST_F(AgentDetachFailureTest, ARefusedReleaseIsRecordedAsFailedAndFinishedOnceWritesAreAccepted) {
  std::unique_ptr<AgentProcess> agent;
  ASSERT_NO_FATAL_FAILURE(startSettledAgent(agent));

  // Updates of ConstraintTemplates are refused: the second cleanup cannot release its
  // template.
  ASSERT_TRUE(sim("POST", "/sim/faults",
                  {{"verb", "update"},
                   {"resource", "constrainttemplates"},
                   {"count", 100000},
                   {"code", 403},
                   {"message", "template updates refused"}})
                  .is_array());
  sim("DELETE", "/sim/requests");
  EntryHistory history(*client_, "detach-here");
  create(order("detach-here", kClusterUID, {"rulewarden"}));

  ASSERT_TRUE(eventually([&] { return !history.Statuses().empty() && history.Statuses().back() == "Failed"; }, 60s))
      << agent->Log();
  // The first failure is the refused template. A retry that comes before the agent's cache
  // has seen its own deletion of the OpaPolicy finds the intent once more and fails on
  // deleting it again ("not found"), as a second run of the cleanup is meant to.
  Json failed;
  for (const Json& entry : history.Entries()) {
    if (entry.value("status", "") == "Failed") {
      failed = entry;
      break;
    }
  }
  EXPECT_EQ(failed.value("message", ""),
            "failed to perform cleanup functions, err: Failed to remove ownerReference of a ConstraintTemplate: "
            "template updates refused")
      << failed;
  // The first cleanup's work is done; the third has not run.
  EXPECT_TRUE(released(constraintObj()));
  EXPECT_TRUE(eventually([&] { return count(kOpaPolicy) == 0; }));
  EXPECT_TRUE(ownedBy(templateObj(), "PolicyDefinition"));
  EXPECT_EQ(count(kPolicyDefinition), 1u);
  EXPECT_TRUE(ownedBy(quotaIn("team-a"), "NamespaceQuotaPolicy"));
  EXPECT_EQ(count(kQuotaPolicy), 1u);

  sim("DELETE", "/sim/faults");
  ASSERT_TRUE(eventually([&] { return history.Statuses().back() == "Succeeded"; }, 60s)) << agent->Log();
  EXPECT_EQ(history.Statuses().front(), "Unspecified");
  EXPECT_TRUE(everythingReleasedAndKept({"team-a"}));
  EXPECT_TRUE(eventually([&] { return intentsGone(); }));

  // Released by the first run; a retry that still saw the deleted OpaPolicy in the cache
  // releases its constraint once more, and none after the cache has caught up.
  int constraint_updates = 0;
  for (const Json& entry : sim("GET", "/sim/requests")) {
    if (entry.value("verb", "") == "update" && entry.value("resource", "") == "k8srequiredlabels") ++constraint_updates;
  }
  EXPECT_GE(constraint_updates, 1);
  EXPECT_LE(constraint_updates, 10);
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(), 0) << agent->Log();
}

// A kube-sim of its own: the order closes the gate of every later agent on this cluster.
class AgentDetachOtherExtensionsTest : public AgentDetachTest {};

TEST_F(AgentDetachOtherExtensionsTest, AnOrderNotNamingThisAgentBlocksTheControllersAndIsNotAnswered) {
  std::unique_ptr<AgentProcess> agent;
  ASSERT_NO_FATAL_FAILURE(startSettledAgent(agent));

  create(order("detach-others", kClusterUID, {"other-extension", "Rulewarden"}));
  ASSERT_TRUE(agent->WaitForRecord("skip detach process because rulewarden is not specified in DetachConfig Spec"))
      << agent->Log();

  // A namespace that the quota policy selects now gets no quota: the controller is blocked.
  const std::size_t labelled_at = agent->Records().size();
  createNamespace("team-late", "team");
  ASSERT_TRUE(waitForRecord(*agent, blocked("namespacequotapolicy-controller"), labelled_at)) << agent->Log();
  EXPECT_TRUE(quotaIn("team-late").is_null());

  // Nothing is released, no intent deleted, no status written.
  EXPECT_TRUE(settled()) << describe();
  EXPECT_TRUE(existsWithoutStatus(kDetachConfig, "detach-others"));
  const auto messages = agent->Messages();
  for (const char* cleanup :
       {"Decoupled constraints.gatekeeper.sh", "Deleted OpaPolicy", "update DetachConfig succeeded"}) {
    EXPECT_EQ(std::count(messages.begin(), messages.end(), cleanup), 0) << cleanup;
  }
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(), 0) << agent->Log();
}

// A kube-sim of its own. The agent's watches of its managed kinds trail the server by
// seconds, as on a loaded cluster, when a detach order arrives right after the agent wrote
// new objects: each of them is released and kept, none deleted with its intent.
class AgentDetachTrailingCacheTest : public AgentDetachTest {};

TEST_F(AgentDetachTrailingCacheTest, ObjectsWrittenJustBeforeTheOrderAreReleasedNotDeleted) {
  std::unique_ptr<AgentProcess> agent;
  ASSERT_NO_FATAL_FAILURE(startSettledAgent(agent));
  for (const char* resource : {"resourcequotas", "k8srequiredlabels", "constrainttemplates"}) {
    ASSERT_FALSE(sim("POST", "/sim/watch-lag", {{"resource", resource}, {"milliseconds", 10000}}).is_null());
  }

  // A second namespace is selected, a new OpaPolicy and a new PolicyDefinition arrive.
  createNamespace("team-b", "team");
  Json policy = kube::testing::ReadSample("opapolicy-k8srequiredlabels.json");
  Json text = *kube::ParseJson(policy["spec"]["policy"].get<std::string>());
  text["metadata"]["name"] = "late-constraint";
  policy["metadata"]["name"] = "late-policy";
  policy["spec"]["policy"] = kube::DumpJson(text);
  create(policy);
  Json definition = kube::testing::ReadSample("policydefinition-k8srequiredlabels.json");
  Json tmpl = definition["spec"]["object"].is_string()
                  ? *kube::ParseJson(definition["spec"]["object"].get<std::string>())
                  : definition["spec"]["object"];
  tmpl["metadata"]["name"] = "k8slatelabels";
  tmpl["spec"]["crd"]["spec"]["names"]["kind"] = "K8sLateLabels";
  definition["metadata"]["name"] = "late-definition";
  definition["spec"]["object"] = definition["spec"]["object"].is_string() ? Json(kube::DumpJson(tmpl)) : tmpl;
  create(definition);
  const auto lateTemplate = [&] { return get(kTemplate, "", "k8slatelabels"); };
  const auto lateConstraint = [&] { return get(kConstraint, "", "late-constraint"); };
  ASSERT_TRUE(eventually([&] {
    return ownedBy(quotaIn("team-b"), "NamespaceQuotaPolicy") && ownedBy(lateConstraint(), "OpaPolicy") &&
           ownedBy(lateTemplate(), "PolicyDefinition");
  })) << agent->Log();

  EntryHistory history(*client_, "detach-trailing");
  create(order("detach-trailing", kClusterUID, {"rulewarden"}));
  ASSERT_TRUE(eventually([&] { return !history.Statuses().empty() && history.Statuses().back() == "Succeeded"; }, 60s))
      << agent->Log();
  ASSERT_TRUE(eventually([&] { return intentsGone(); })) << agent->Log();
  sim("DELETE", "/sim/watch-lag");

  EXPECT_TRUE(everythingReleasedAndKept({"team-a", "team-b"})) << quotaIn("team-b");
  EXPECT_TRUE(released(lateConstraint())) << lateConstraint();
  EXPECT_TRUE(released(lateTemplate())) << lateTemplate();
  const auto messages = agent->Messages();
  for (const char* missed : {"Target ResourceQuota not found", "Target constraints.gatekeeper.sh not found",
                             "Target ConstraintTemplate not found"}) {
    EXPECT_EQ(std::count(messages.begin(), messages.end(), missed), 0) << missed;
  }
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(), 0) << agent->Log();
}

}  // namespace
}  // namespace rulewarden
