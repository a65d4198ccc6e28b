// The OpaPolicy controller on a running manager against kube-sim acting as Gatekeeper:
// constraints written owned and marked with the enforcement defaults, drift undone, the
// status of failures, idle reconciles that write nothing, garbage collection with watch
// pruning, decoupling of intents for another cluster, and the detach gate.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "apis/apis.h"
#include "controller/detachconfig/detach_lock.h"
#include "controller/opapolicy/opapolicy_internal.h"
#include "e2e/gatekeeper_manager_suite.h"
#include "kube/cache/cached_client.h"
#include "kube/client/config_lookup.h"
#include "kube/client/direct_client.h"
#include "kube/controller/manager.h"
#include "kube/controller/watch_manager.h"
#include "support/eventually.h"
#include "support/kube_sim_process.h"
#include "support/samples.h"

namespace rulewarden::opapolicy {
namespace {

using namespace std::chrono_literals;
using kube::Json;
using kube::testing::KubeSimProcess;

// The controller under test is registered with this UID. The decoupling test makes an intent
// foreign by writing another value into its cluster-uid annotation.
constexpr char kClusterUID[] = "cluster-here";
const kube::GroupVersionKind kOpaPolicy{"intents.orrin.corvex.io", "v1alpha1", "OpaPolicy"};
const kube::GroupVersionKind kRequiredLabels{"constraints.gatekeeper.sh", "v1beta1", "K8sRequiredLabels"};

using kube::testing::eventually;

using kube::testing::ReadSample;

// A constraint of the installed K8sRequiredLabels kind.
Json requiredLabels(const std::string& name) {
  // The sample is an OpaPolicy that carries its constraint as JSON text in spec.policy, so two
  // parses are needed: one for the sample, one for the text. The inner parse is dereferenced
  // unchecked, so the sample must stay valid JSON.
  Json c = ReadSample("opapolicy-k8srequiredlabels.json");
  Json policy = *kube::ParseJson(c["spec"]["policy"].get<std::string>());
  policy["metadata"]["name"] = name;
  return policy;
}

class OpaPolicySimTest : public testing::GatekeeperManagerSuite {
 protected:
  static void SetUpTestSuite() {
    // Created before the suite starts because the start callback hands the pointer to Add. No test
    // here sets it, so the manager's own controller is not held back; the gate test brings a lock
    // of its own.
    lock_ = new detachconfig::DetachLock();
    StartSuite([](kube::Manager& manager, kube::WatchManager& watches) {
      return Add(manager, watches, lock_, kClusterUID, {}).has_value();
    });
  }

  static void TearDownTestSuite() {
    // The manager has to stop before the lock is deleted, since the controller was given the raw
    // pointer.
    StopSuite();
    delete lock_;
    lock_ = nullptr;
  }

  // The intent's ("Ready" condition status, reason, computed state), once it has one.
  static std::tuple<std::string, std::string, std::string> readiness(const std::string& name) {
    Json obj = get(kOpaPolicy, name);
    // An absent intent, or one without conditions yet, gives three empty strings. They equal none
    // of the expected tuples, so a poll simply goes on.
    if (obj.is_null()) return {};
    const Json* conditions = kube::NestedField(obj, {"status", "conditions"});
    if (conditions == nullptr || !conditions->is_array() || conditions->empty()) return {};
    const Json& c = conditions->at(0);
    return {kube::NestedStringOr(c, {"status"}), kube::NestedStringOr(c, {"reason"}),
            kube::NestedStringOr(obj, {"status", "computedState"})};
  }

  static bool reaches(const std::string& name, const std::string& status, const std::string& reason,
                      const std::string& state) {
    // Status, reason and state come from one read of the intent, so values of two different status
    // writes cannot combine into a match.
    return eventually([&] { return readiness(name) == std::make_tuple(status, reason, state); });
  }

  // A reconciler of its own over the suite's cache, for reconciles the test runs itself. Its
  // writes carry the registrar's name as user agent.
  static std::shared_ptr<ReconcileOpaPolicy> ownReconciler(const std::string& registrar,
                                                           detachconfig::DetachLock* lock) {
    kube::Client* client = cachedClientAs(registrar);
    if (client == nullptr) return nullptr;
    auto events = std::make_shared<kube::EventChannel>(bufferSize);
    auto reg = watches_->NewRegistrar(registrar, events);
    if (!reg) return nullptr;
    return std::make_shared<ReconcileOpaPolicy>(Dependencies{.intent = {.client = *client,
                                                                        .scheme = manager_->GetScheme(),
                                                                        .detachLock = lock,
                                                                        .clusterUID = kClusterUID,
                                                                        .updateClusterUID = {}},
                                                             .watcher = *reg,
                                                             .watchManager = *watches_});
  }

  static inline detachconfig::DetachLock* lock_ = nullptr;
};

TEST_F(OpaPolicySimTest, WritesTheConstraintOwnedMarkedAndDefaultedAndUndoesHandEdits) {
  Json policy = intent("owner-labels", kube::DumpJson(requiredLabels("owner-labels")));
  ASSERT_TRUE(direct().Create(ctx(), policy));
  ASSERT_TRUE(reaches("owner-labels", "True", "AppliedOpaPolicy", "Complete"));

  Json constraint = get(kRequiredLabels, "owner-labels");
  ASSERT_FALSE(constraint.is_null());
  EXPECT_EQ(kube::NestedStringOr(constraint, {"spec", "enforcementAction"}), "deny");
  EXPECT_EQ(constraint["spec"]["match"]["excludedNamespaces"], kube::testing::ExpectedExcludedNamespaces());
  EXPECT_EQ(kube::GetLabels(constraint).at("orrin.corvex.io/crd-type"), "orrin-managed");
  const Json& refs = constraint["metadata"]["ownerReferences"];
  ASSERT_EQ(refs.size(), 1u);
  EXPECT_EQ(refs[0]["kind"], "OpaPolicy");
  EXPECT_EQ(refs[0]["name"], "owner-labels");
  EXPECT_EQ(refs[0]["uid"], kube::GetUID(get(kOpaPolicy, "owner-labels")));
  EXPECT_EQ(refs[0]["controller"], true);
  EXPECT_EQ(refs[0]["blockOwnerDeletion"], true);
  // The text's own parameters survive.
  EXPECT_EQ(constraint["spec"]["parameters"]["labels"][0]["key"], "owner");

  // A hand edit reaches the controller through the dynamic watch and is undone.
  constraint["spec"]["enforcementAction"] = "dryrun";
  ASSERT_TRUE(direct().Update(ctx(), constraint));
  EXPECT_TRUE(eventually([] {
    return kube::NestedStringOr(get(kRequiredLabels, "owner-labels"), {"spec", "enforcementAction"}) == "deny";
  }));
  EXPECT_TRUE(reaches("owner-labels", "True", "AppliedOpaPolicy", "Complete"));
}

TEST_F(OpaPolicySimTest, ASecondReconcileOfAnUnchangedIntentWritesNothing) {
  Json policy = intent("idle-labels", kube::DumpJson(requiredLabels("idle-labels")));
  ASSERT_TRUE(direct().Create(ctx(), policy));
  ASSERT_TRUE(reaches("idle-labels", "True", "AppliedOpaPolicy", "Complete"));
  // Let the controller's own follow-up reconciles (its status write, the watch event of
  // the constraint) settle, as a cache-backed read would see them.
  auto reconciler = ownReconciler("opapolicy-idle-test", nullptr);
  ASSERT_TRUE(reconciler);
  // Each round empties the request log, reconciles once and counts the writes sent under this
  // reconciler's user agent. A round that still wrote something is forgotten by the next one, and
  // the loop ends at the first quiet round. Writes of the manager's controller go out under
  // another name and do not disturb the count.
  ASSERT_TRUE(eventually([&] {
    sim("DELETE", "/sim/requests");
    auto r = reconciler->Reconcile(ctx(), {"", "idle-labels"});
    return r.has_value() && writes("opapolicy-idle-test") == 0;
  }));
  auto again = reconciler->Reconcile(ctx(), {"", "idle-labels"});
  ASSERT_TRUE(again) << again.error().Message();
  // The log was last emptied at the start of the quiet round, so the zero covers that round and
  // this extra reconcile together.
  EXPECT_EQ(writes("opapolicy-idle-test"), 0);
}

// An edit whose constraint is the one in place writes nothing to the cluster, but the
// status still has to say that the new generation was seen.
TEST_F(OpaPolicySimTest, AnEditThatLeavesTheConstraintAsItIsIsStillObserved) {
  Json policy = intent("respelled-labels", kube::DumpJson(requiredLabels("respelled-labels")));
  ASSERT_TRUE(direct().Create(ctx(), policy));
  ASSERT_TRUE(reaches("respelled-labels", "True", "AppliedOpaPolicy", "Complete"));
  Json edited = get(kOpaPolicy, "respelled-labels");
  edited["spec"]["policy"] = requiredLabels("respelled-labels").dump(2);
  ASSERT_TRUE(direct().Update(ctx(), edited));
  EXPECT_TRUE(eventually([] {
    const Json now = get(kOpaPolicy, "respelled-labels");
    return now.is_object() && now["metadata"].value("generation", 0) == 2 &&
           now.value("status", Json::object()).value("observedGeneration", 0) == 2;
  })) << get(kOpaPolicy, "respelled-labels").dump();
  EXPECT_TRUE(reaches("respelled-labels", "True", "AppliedOpaPolicy", "Complete"));
}

TEST_F(OpaPolicySimTest, AMissingTemplateShowsAnErrorAndRecoversOnceItExists) {
  Json constraint = ReadSample("k8sblockloadbalancer-constraint.json");
  Json policy = intent("late-template", kube::DumpJson(constraint));
  ASSERT_TRUE(direct().Create(ctx(), policy));
  ASSERT_TRUE(reaches("late-template", "False", "FailedToCreateDesiredConstraint", "Error"));
  Json tmpl = ReadSample("k8sblockloadbalancer-template.json");
  ASSERT_TRUE(direct().Create(ctx(), tmpl));
  ASSERT_TRUE(reaches("late-template", "True", "AppliedOpaPolicy", "Complete"));
  EXPECT_FALSE(
      get({"constraints.gatekeeper.sh", "v1beta1", "K8sBlockLoadBalancer"}, kube::GetName(constraint)).is_null());
}

TEST_F(OpaPolicySimTest, InvalidTextsShowTheSynthesisFailure) {
  struct Case {
    std::string name;
    std::string text;
    std::string message_part;
  };
  const std::vector<Case> cases{
      {"text-yaml", "apiVersion: constraints.gatekeeper.sh/v1beta1\nkind: K8sRequiredLabels\n",
       "failed to unmarshal desiredConstraint into unstructured"},
      {"text-group",
       R"({"apiVersion":"templates.gatekeeper.sh/v1","kind":"ConstraintTemplate","metadata":{"name":"x"}})",
       "invalid API group. Expected constraints.gatekeeper.sh or rbac.authorization.k8s.io or "
       "mutations.gatekeeper.sh but got templates.gatekeeper.sh"},
      {"text-empty", "", "failed to unmarshal desiredConstraint into unstructured"},
      {"text-capital-kind", R"({"apiVersion":"constraints.gatekeeper.sh/v1beta1","Kind":"K8sRequiredLabels"})",
       "failed to unmarshal desiredConstraint into unstructured"},
  };
  for (const auto& c : cases) ASSERT_TRUE(create(intent(c.name, c.text))) << c.name;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(reaches(c.name, "False", "FailedToCreateDesiredConstraint", "Error"));
    Json obj = get(kOpaPolicy, c.name);
    EXPECT_NE(kube::NestedStringOr(obj["status"]["conditions"][0], {"message"}).find(c.message_part), std::string::npos)
        << obj["status"].dump();
  }
}

TEST_F(OpaPolicySimTest, DeletingTheIntentCollectsTheConstraintAndPrunesTheWatch) {
  // A kind only this intent names, so that its watch goes with it.
  Json tmpl = ReadSample("k8srequiredlabels-template.json");
  // Name and kind change together because Gatekeeper requires a template's name to be the
  // lower-case form of its constraint kind.
  tmpl["metadata"]["name"] = "k8sprunedlabels";
  tmpl["spec"]["crd"]["spec"]["names"]["kind"] = "K8sPrunedLabels";
  ASSERT_TRUE(direct().Create(ctx(), tmpl));
  const kube::GroupVersionKind pruned{"constraints.gatekeeper.sh", "v1beta1", "K8sPrunedLabels"};
  // Another intent keeps the K8sRequiredLabels kind wanted.
  ASSERT_TRUE(create(intent("kept", kube::DumpJson(requiredLabels("kept")))));
  ASSERT_TRUE(reaches("kept", "True", "AppliedOpaPolicy", "Complete"));
  Json constraint = requiredLabels("pruned");
  constraint["kind"] = "K8sPrunedLabels";
  ASSERT_TRUE(create(intent("pruned", kube::DumpJson(constraint))));
  ASSERT_TRUE(reaches("pruned", "True", "AppliedOpaPolicy", "Complete"));
  auto watched = [&] {
    auto kinds = watches_->GetManagedGVK();
    return std::find(kinds.begin(), kinds.end(), pruned) != kinds.end();
  };
  // Without this check the later wait for the watch to go would also pass if it had never been
  // started.
  EXPECT_TRUE(watched());

  ASSERT_TRUE(direct().Delete(ctx(), get(kOpaPolicy, "pruned")));
  // The test deletes just the intent; the constraint must follow through its owner reference. The
  // watch is awaited separately, since the two can finish in either order.
  EXPECT_TRUE(eventually([&] { return get(pruned, "pruned").is_null(); }));
  EXPECT_TRUE(eventually([&] { return !watched(); }));
  auto kinds = watches_->GetManagedGVK();
  // Pruning must drop the one kind that lost its last intent, not the whole set: K8sRequiredLabels
  // is still named by "kept".
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), kRequiredLabels), kinds.end()) << "still named by other intents";
}

TEST_F(OpaPolicySimTest, AnIntentForAnotherClusterIsDecoupled) {
  ASSERT_TRUE(create(intent("foreign", kube::DumpJson(requiredLabels("foreign")))));
  ASSERT_TRUE(reaches("foreign", "True", "AppliedOpaPolicy", "Complete"));
  // A reconcile that read the intent before its last status write may write the status once
  // more (a conflict retried on a fresh copy): retry the edit on its conflicts.
  ASSERT_TRUE(eventually([] {
    // Reading inside the loop gives each attempt a current resourceVersion; repeating an update
    // with a stale copy would conflict again.
    Json policy = get(kOpaPolicy, "foreign");
    policy["metadata"]["annotations"]["cluster-uid"] = "another-cluster";
    return direct().Update(ctx(), policy).has_value();
  }));

  EXPECT_TRUE(eventually([] { return get(kOpaPolicy, "foreign").is_null(); }));
  // Read once, without polling: the constraint has to be released before the intent goes. In the
  // other order, its owner reference would let it be collected with the intent.
  Json constraint = get(kRequiredLabels, "foreign");
  ASSERT_FALSE(constraint.is_null()) << "the released constraint stays";
  const Json* refs = kube::NestedField(constraint, {"metadata", "ownerReferences"});
  EXPECT_TRUE(refs == nullptr || refs->empty());
  EXPECT_FALSE(kube::GetLabels(constraint).contains("orrin.corvex.io/crd-type"));
}

TEST_F(OpaPolicySimTest, TheDetachGateBlocksWithoutCountingTheReconcile) {
  // Every create of a constraint fails, so the intent's constraint never exists: a
  // reconcile that passed the gate would try to create it, and the attempt is logged.
  ASSERT_TRUE(sim("POST", "/sim/faults",
                  R"({"verb":"create","resource":"k8srequiredlabels","count":100000,"code":500,"message":"held"})")
                  .is_array());
  struct LiftFaults {
    ~LiftFaults() { sim("DELETE", "/sim/faults"); }
  } lift;
  ASSERT_TRUE(create(intent("gated", kube::DumpJson(requiredLabels("gated")))));
  detachconfig::DetachLock gate;
  gate.Set();
  auto reconciler = ownReconciler("opapolicy-gate-test", &gate);
  ASSERT_TRUE(reconciler);
  // The reconciler reads through the manager's cache, so wait until it holds the intent.
  ASSERT_TRUE(eventually([&] {
    Json obj = Json::object();
    kube::SetGVK(obj, kOpaPolicy);
    return manager_->GetClient().Get(ctx(), {"", "gated"}, obj).has_value();
  }));
  ASSERT_TRUE(get(kRequiredLabels, "gated").is_null());
  sim("DELETE", "/sim/requests");
  auto result = reconciler->Reconcile(ctx(), {"", "gated"});
  EXPECT_EQ(writes("opapolicy-gate-test"), 0) << "the gated reconcile wrote";
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_FALSE(result->requeue);
  EXPECT_TRUE(gate.HasSynced()) << "the gated reconcile counted itself in";
  EXPECT_TRUE(gate.IsLocked());
}

TEST_F(OpaPolicySimTest, AClusterRoleBindingEditIsUndoneThroughItsControllingIntent) {
  const kube::GroupVersionKind binding_kind{"rbac.authorization.k8s.io", "v1", "ClusterRoleBinding"};
  const Json binding = {
      {"apiVersion", "rbac.authorization.k8s.io/v1"},
      {"kind", "ClusterRoleBinding"},
      {"metadata", {{"name", "auditors-view"}}},
      {"roleRef", {{"apiGroup", "rbac.authorization.k8s.io"}, {"kind", "ClusterRole"}, {"name", "view"}}},
      {"subjects",
       Json::array({{{"kind", "Group"}, {"name", "auditors"}, {"apiGroup", "rbac.authorization.k8s.io"}}})}};
  ASSERT_TRUE(create(intent("auditors-view", kube::DumpJson(binding))));
  ASSERT_TRUE(reaches("auditors-view", "True", "AppliedOpaPolicy", "Complete"));
  Json live = get(binding_kind, "auditors-view");
  ASSERT_FALSE(live.is_null());
  EXPECT_EQ(live["metadata"]["ownerReferences"][0]["name"], "auditors-view");

  // No dynamic watch covers the RBAC group: the binding's own source brings the intent back.
  live["subjects"][0]["name"] = "everyone";
  ASSERT_TRUE(direct().Update(ctx(), live));
  EXPECT_TRUE(eventually([&] { return get(binding_kind, "auditors-view")["subjects"][0]["name"] == "auditors"; }));
}

}  // namespace
}  // namespace rulewarden::opapolicy
