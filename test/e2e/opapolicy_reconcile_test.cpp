// The OpaPolicy reconciler driven one reconcile at a time against kube-sim acting as
// Gatekeeper, with no controller of its own running: the status values each step writes
// and the writes it makes, the status writer's conflict and generation rules, pruning of
// dynamic watches, the cluster UID refresh, the detach gate and the detach cleanup.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "apis/apis.h"
#include "common/decouple.h"
#include "controller/detachconfig/detach_lock.h"
#include "controller/opapolicy/opapolicy_internal.h"
#include "e2e/gatekeeper_manager_suite.h"
#include "kube/client/direct_client.h"
#include "kube/controller/manager.h"
#include "kube/controller/watch_manager.h"
#include "kube/log/global.h"
#include "support/captured_log.h"
#include "support/eventually.h"
#include "support/kube_sim_process.h"
#include "support/samples.h"

namespace rulewarden::opapolicy {

// The steps of a reconcile that tests call on their own.
class ReconcileOpaPolicyTestPeer {
 public:
  static kube::Status updateStatus(ReconcileOpaPolicy& r, const kube::Context& ctx, OpaPolicy* policy,
                                   const std::string& status, const std::string& reason, const std::string& state) {
    return r.updateStatus(ctx, policy, intents::v1alpha1::kConditionTypeReady, status, reason, "", state);
  }
  static kube::Result<std::vector<kube::GroupVersionKind>> removeUndesiredWatches(ReconcileOpaPolicy& r) {
    return r.removeUndesiredWatches();
  }
  static kube::Status syncOpaViolations(ReconcileOpaPolicy& r, const kube::Context& ctx, OpaPolicy* policy) {
    return r.syncOpaViolations(ctx, policy);
  }
};

namespace {

using namespace std::chrono_literals;
using kube::Json;
using kube::testing::KubeSimProcess;
using Peer = ReconcileOpaPolicyTestPeer;

const kube::GroupVersionKind kOpaPolicy{"intents.orrin.corvex.io", "v1alpha1", "OpaPolicy"};
const kube::GroupVersionKind kRequiredLabels{"constraints.gatekeeper.sh", "v1beta1", "K8sRequiredLabels"};
const kube::GroupVersionKind kTemplate{"templates.gatekeeper.sh", "v1", "ConstraintTemplate"};

using kube::testing::eventually;

using kube::testing::ReadSample;

std::string requiredLabelsText(const std::string& name, const std::string& kind = "K8sRequiredLabels") {
  Json intent = ReadSample("opapolicy-k8srequiredlabels.json");
  Json policy = *kube::ParseJson(intent["spec"]["policy"].get<std::string>());
  policy["metadata"]["name"] = name;
  policy["kind"] = kind;
  return kube::DumpJson(policy);
}

class OpaPolicyReconcileTest : public testing::GatekeeperManagerSuite {
 protected:
  // No controller runs: the tests call the reconciler themselves.
  static void SetUpTestSuite() { StartSuite({}); }
  static void TearDownTestSuite() { StopSuite(); }

  void SetUp() override {
    GatekeeperManagerSuite::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    previous_logger_ = kube::log::Global();
    kube::log::SetGlobal(log_.Logger());
  }

  void TearDown() override {
    reconciler_.reset();
    registrar_.reset();
    kube::log::SetGlobal(previous_logger_);
  }

  // A reconciler over the manager's cache; each test registers its own watches.
  ReconcileOpaPolicy& reconciler(detachconfig::DetachLock* lock = nullptr,
                                 common::UpdateClusterMetadataFunc refresh = {}) {
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    registrar_ = *watches_->NewRegistrar(name, std::make_shared<kube::EventChannel>(bufferSize));
    reconciler_ = std::make_unique<ReconcileOpaPolicy>(Dependencies{.intent = {.client = manager_->GetClient(),
                                                                               .scheme = manager_->GetScheme(),
                                                                               .detachLock = lock,
                                                                               .clusterUID = "cluster-here",
                                                                               .updateClusterUID = std::move(refresh)},
                                                                    .watcher = registrar_,
                                                                    .watchManager = *watches_});
    return *reconciler_;
  }

  // Creates the object and waits until the manager's cache holds it, as a controller
  // would see it before its reconcile.
  static void createSeen(Json obj) {
    ASSERT_TRUE(direct().Create(ctx(), obj));
    waitSeen(obj);
  }
  static void waitSeen(const Json& obj) {
    const std::string version = kube::GetResourceVersion(obj);
    ASSERT_TRUE(eventually([&] {
      auto cached =
          manager_->GetClient().GetShared(ctx(), kube::GetGVK(obj), {kube::GetNamespace(obj), kube::GetName(obj)});
      return cached && kube::GetResourceVersion(**cached) == version;
    }));
  }

  // ("Ready" status, reason, message, computed state) of the intent.
  static std::tuple<std::string, std::string, std::string, std::string> readiness(const std::string& name) {
    Json obj = get(kOpaPolicy, name);
    const Json* c = kube::NestedField(obj, {"status", "conditions"});
    if (c == nullptr || !c->is_array() || c->empty()) return {};
    return {kube::NestedStringOr(c->at(0), {"status"}), kube::NestedStringOr(c->at(0), {"reason"}),
            kube::NestedStringOr(c->at(0), {"message"}), kube::NestedStringOr(obj, {"status", "computedState"})};
  }

  static void resetRequests() { sim("DELETE", "/sim/requests"); }
  // The writes kube-sim carried out since the last reset, as "verb resource[/subresource]".
  // A status write that meets a conflict and is retried shows once.
  static std::vector<std::string> writes() {
    std::vector<std::string> out;
    for (const Json& entry : requestLog()) {
      if (!isWrite(entry) || entry.value("code", 0) >= 300) continue;
      std::string what = kube::NestedStringOr(entry, {"verb"}) + " " + kube::NestedStringOr(entry, {"resource"});
      if (const std::string sub = kube::NestedStringOr(entry, {"subresource"}); !sub.empty()) what += "/" + sub;
      out.push_back(what);
    }
    return out;
  }

  kube::testing::CapturedLog log_;
  kube::log::Logger previous_logger_;
  std::shared_ptr<kube::Registrar> registrar_;
  std::unique_ptr<ReconcileOpaPolicy> reconciler_;
};

const std::vector<std::string> kStatusWrite{"update opapolicies/status"};

TEST_F(OpaPolicyReconcileTest, ShowsApplyingOnlyBeforeAWriteThatChangesTheObject) {
  auto& r = reconciler();
  createSeen(intent("steps", requiredLabelsText("steps")));
  const kube::Request request{"", "steps"};

  // New intent: "Applying", then the constraint, then "Complete".
  resetRequests();
  ASSERT_TRUE(r.Reconcile(ctx(), request));
  EXPECT_EQ(writes(), (std::vector<std::string>{"update opapolicies/status", "create k8srequiredlabels",
                                                "update opapolicies/status"}));
  EXPECT_EQ(readiness("steps"), std::make_tuple("True", "AppliedOpaPolicy", "", "Complete"));

  // Settled: nothing is written.
  waitSeen(get(kOpaPolicy, "steps"));
  waitSeen(get(kRequiredLabels, "steps"));
  resetRequests();
  ASSERT_TRUE(r.Reconcile(ctx(), request));
  EXPECT_TRUE(writes().empty());

  // A hand edit of the constraint: the interim "Applying" is written before the repair.
  Json edited = get(kRequiredLabels, "steps");
  edited["spec"]["enforcementAction"] = "dryrun";
  ASSERT_TRUE(direct().Update(ctx(), edited));
  waitSeen(edited);
  resetRequests();
  ASSERT_TRUE(r.Reconcile(ctx(), request));
  EXPECT_EQ(writes(), (std::vector<std::string>{"update opapolicies/status", "update k8srequiredlabels",
                                                "update opapolicies/status"}));
  EXPECT_EQ(kube::NestedStringOr(get(kRequiredLabels, "steps"), {"spec", "enforcementAction"}), "deny");
  EXPECT_EQ(readiness("steps"), std::make_tuple("True", "AppliedOpaPolicy", "", "Complete"));
}

TEST_F(OpaPolicyReconcileTest, AnErrorGoesStraightToCompleteOnceTheWriteSucceeds) {
  auto& r = reconciler();
  createSeen(intent("write-fails", requiredLabelsText("write-fails")));
  const kube::Request request{"", "write-fails"};
  sim("POST", "/sim/faults", R"({"verb":"create","resource":"k8srequiredlabels","code":500,"message":"disk full"})");

  auto failed = r.Reconcile(ctx(), request);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().Message().find("disk full"), std::string::npos) << failed.error().Message();
  auto [status, reason, message, state] = readiness("write-fails");
  EXPECT_EQ(std::make_tuple(status, reason, state),
            std::make_tuple("False", "FailedToCreateOrUpdateConstraint", "Error"));
  EXPECT_NE(message.find("disk full"), std::string::npos) << message;
  EXPECT_TRUE(get(kRequiredLabels, "write-fails").is_null());

  // The retry writes the object and "Complete" with no "Applying" in between.
  waitSeen(get(kOpaPolicy, "write-fails"));
  resetRequests();
  ASSERT_TRUE(r.Reconcile(ctx(), request));
  EXPECT_EQ(writes(), (std::vector<std::string>{"create k8srequiredlabels", "update opapolicies/status"}));
  EXPECT_EQ(readiness("write-fails"), std::make_tuple("True", "AppliedOpaPolicy", "", "Complete"));
}

TEST_F(OpaPolicyReconcileTest, StatusWriterRecordsTheGenerationRetriesConflictsAndYieldsToNewerGenerations) {
  auto& r = reconciler();
  Json created = intent("generations", requiredLabelsText("generations"));
  ASSERT_TRUE(direct().Create(ctx(), created));
  kube::TypedClient typed(direct(), manager_->GetScheme());
  OpaPolicy policy;
  ASSERT_TRUE(typed.Get(ctx(), {"", "generations"}, policy));
  ASSERT_GT(policy.metadata.generation, 0);

  // One conflict is retried against a fresh copy; the generation read is recorded.
  sim("POST", "/sim/faults", R"({"verb":"update","resource":"opapolicies","subresource":"status","code":409})");
  OpaPolicy first = policy;
  ASSERT_TRUE(Peer::updateStatus(r, ctx(), &first, "Unknown", "ApplyingOpaPolicy", "Applying"));
  Json stored = get(kOpaPolicy, "generations");
  EXPECT_EQ(stored["status"]["observedGeneration"], policy.metadata.generation);
  EXPECT_EQ(stored["status"]["computedState"], "Applying");

  // A reconcile that read an older generation gives up once the stored status is newer.
  stored["status"]["observedGeneration"] = policy.metadata.generation + 5;
  stored["status"]["computedState"] = "Complete";
  ASSERT_TRUE(direct().UpdateStatus(ctx(), stored));
  OpaPolicy stale = policy;
  ASSERT_TRUE(Peer::updateStatus(r, ctx(), &stale, "False", "FailedToCreateDesiredConstraint", "Error"));
  EXPECT_EQ(log_.Count("skip update status because opa policy has outdated generation"), 1);
  Json after = get(kOpaPolicy, "generations");
  EXPECT_EQ(after["status"]["computedState"], "Complete");
  EXPECT_EQ(after["status"]["observedGeneration"], policy.metadata.generation + 5);

  // Nothing changed in memory: no request at all.
  OpaPolicy same = stale;
  resetRequests();
  ASSERT_TRUE(Peer::updateStatus(r, ctx(), &same, "False", "FailedToCreateDesiredConstraint", "Error"));
  EXPECT_TRUE(writes().empty());
}

TEST_F(OpaPolicyReconcileTest, PruningKeepsTemplateKindsAndSkipsUndecodableIntents) {
  auto& r = reconciler();
  // A constraint kind that no intent names.
  Json tmpl = ReadSample("k8srequiredlabels-template.json");
  tmpl["metadata"]["name"] = "k8sunnamedlabels";
  tmpl["spec"]["crd"]["spec"]["names"]["kind"] = "K8sUnnamedLabels";
  ASSERT_TRUE(direct().Create(ctx(), tmpl));
  const kube::GroupVersionKind unnamed{"constraints.gatekeeper.sh", "v1beta1", "K8sUnnamedLabels"};
  ASSERT_TRUE(registrar_->AddWatch(ctx(), kTemplate));
  ASSERT_TRUE(eventually([&] { return registrar_->AddWatch(ctx(), unnamed).has_value(); }));
  createSeen(intent("undecodable", "{not json"));

  auto watched = Peer::removeUndesiredWatches(r);
  ASSERT_TRUE(watched) << watched.error().Message();
  EXPECT_NE(std::find(watched->begin(), watched->end(), kTemplate), watched->end());
  EXPECT_EQ(std::find(watched->begin(), watched->end(), unnamed), watched->end());
  EXPECT_EQ(log_.Count("failed to unmarshal desiredConstraint into unstructured"), 1);
  ASSERT_TRUE(direct().Delete(ctx(), get(kOpaPolicy, "undecodable")));
}

TEST_F(OpaPolicyReconcileTest, EveryReconcileRefreshesTheClusterUIDFirst) {
  int calls = 0;
  std::string uid;
  auto& r = reconciler(nullptr, [&](const kube::Context&, kube::Client&) -> kube::Result<std::string> {
    ++calls;
    return uid;
  });
  createSeen(intent("identity", requiredLabelsText("identity")));
  resetRequests();
  auto empty = r.Reconcile(ctx(), {"", "identity"});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "clusterUID is empty");
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(writes().empty());

  // An intent of the cluster adopted since start is this cluster's.
  uid = "cluster-renamed";
  Json foreign = get(kOpaPolicy, "identity");
  foreign["metadata"]["annotations"]["cluster-uid"] = "cluster-renamed";
  ASSERT_TRUE(direct().Update(ctx(), foreign));
  waitSeen(foreign);
  ASSERT_TRUE(r.Reconcile(ctx(), {"", "identity"}));
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(log_.Count("updating to new clusterUID"), 1);
  EXPECT_FALSE(get(kOpaPolicy, "identity").is_null()) << "not decoupled";
  EXPECT_EQ(std::get<3>(readiness("identity")), "Complete");
}

TEST_F(OpaPolicyReconcileTest, AGatedReconcileWritesNothing) {
  detachconfig::DetachLock gate;
  gate.Set();
  auto& r = reconciler(&gate);
  createSeen(intent("gated-quiet", requiredLabelsText("gated-quiet")));
  resetRequests();
  auto result = r.Reconcile(ctx(), {"", "gated-quiet"});
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_TRUE(writes().empty());
  EXPECT_TRUE(get(kRequiredLabels, "gated-quiet").is_null());
  EXPECT_TRUE(kube::NestedField(get(kOpaPolicy, "gated-quiet"), {"status", "computedState"}) == nullptr);
}

TEST_F(OpaPolicyReconcileTest, DecoupleReleasesWhatEachIntentsTextNames) {
  auto& r = reconciler();
  // The second text names a namespace, which the server drops for this cluster-scoped kind.
  for (const std::string name : {"released-a", "released-b"}) {
    Json text = *kube::ParseJson(requiredLabelsText(name));
    if (name == "released-b") text["metadata"]["namespace"] = "default";
    createSeen(intent(name, kube::DumpJson(text)));
    ASSERT_TRUE(r.Reconcile(ctx(), {"", name}));
  }
  detachconfig::DetachConfigReconciler detach;
  detach.Client = &direct();
  detach.Scheme = &manager_->GetScheme();
  detach.Log = log_.Logger("detach");
  auto decoupled = Decouple(ctx(), detach);
  ASSERT_TRUE(decoupled) << decoupled.error().Message();
  for (const std::string name : {"released-a", "released-b"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(eventually([&] { return get(kOpaPolicy, name).is_null(); }));
    Json constraint = get(kRequiredLabels, name);
    ASSERT_FALSE(constraint.is_null());
    const Json* refs = kube::NestedField(constraint, {"metadata", "ownerReferences"});
    EXPECT_TRUE(refs == nullptr || refs->empty());
    EXPECT_FALSE(kube::GetLabels(constraint).contains("orrin.corvex.io/crd-type"));
  }
  EXPECT_GE(log_.Count("Decoupled constraints.gatekeeper.sh"), 2);
}

TEST_F(OpaPolicyReconcileTest, AnObjectControlledByAnotherLiveIntentIsNotTakenOver) {
  auto& r = reconciler();
  // Two intents carry a constraint of the same kind and name with different actions.
  Json text = *kube::ParseJson(requiredLabelsText("shared-name"));
  text["spec"]["enforcementAction"] = "dryrun";
  createSeen(intent("first-owner", kube::DumpJson(text)));
  text["spec"]["enforcementAction"] = "warn";
  createSeen(intent("newcomer", kube::DumpJson(text)));

  ASSERT_TRUE(r.Reconcile(ctx(), {"", "first-owner"}));
  Json owned = get(kRequiredLabels, "shared-name");
  waitSeen(owned);
  waitSeen(get(kOpaPolicy, "first-owner"));

  auto refused = r.Reconcile(ctx(), {"", "newcomer"});
  ASSERT_FALSE(refused);
  const std::string owned_error = "Object /shared-name is already owned by another OpaPolicy controller first-owner";
  EXPECT_EQ(refused.error().Message(), owned_error);
  EXPECT_EQ(readiness("newcomer"), std::make_tuple("False", "FailedToCreateOrUpdateConstraint", owned_error, "Error"));
  EXPECT_EQ(kube::GetResourceVersion(get(kRequiredLabels, "shared-name")), kube::GetResourceVersion(owned))
      << "the constraint was written";

  // Neither side writes anything more while both exist.
  waitSeen(get(kOpaPolicy, "newcomer"));
  resetRequests();
  EXPECT_FALSE(r.Reconcile(ctx(), {"", "newcomer"}));
  ASSERT_TRUE(r.Reconcile(ctx(), {"", "first-owner"}));
  EXPECT_TRUE(writes().empty());

  // Once the first owner is gone the newcomer's object is its own.
  ASSERT_TRUE(direct().Delete(ctx(), get(kOpaPolicy, "first-owner")));
  ASSERT_TRUE(eventually([&] {
    auto cached = manager_->GetClient().GetShared(ctx(), kOpaPolicy, {"", "first-owner"});
    return !cached && kube::IsNotFound(cached.error());
  }));
  ASSERT_TRUE(eventually([&] { return r.Reconcile(ctx(), {"", "newcomer"}).has_value(); }));
  Json mine = get(kRequiredLabels, "shared-name");
  ASSERT_FALSE(mine.is_null());
  EXPECT_EQ(kube::NestedStringOr(mine, {"spec", "enforcementAction"}), "warn");
  EXPECT_EQ(mine["metadata"]["ownerReferences"][0]["name"], "newcomer");
}

TEST_F(OpaPolicyReconcileTest, ATextNestedTooDeeplyIsAnErrorNotACrash) {
  auto& r = reconciler();
  constexpr int kDepth = 100000;
  Json text = *kube::ParseJson(requiredLabelsText("deep"));
  std::string dumped = kube::DumpJson(text);
  // An 800 KB intent: parameters nested 100,000 lists deep.
  const std::string nested = std::string(kDepth, '[') + std::string(kDepth, ']');
  dumped.insert(dumped.rfind('}'), ",\"deep\":" + nested);
  createSeen(intent("deep", dumped));
  auto result = r.Reconcile(ctx(), {"", "deep"});
  ASSERT_FALSE(result);
  auto [status, reason, message, state] = readiness("deep");
  EXPECT_EQ(std::make_tuple(status, reason, state),
            std::make_tuple("False", "FailedToCreateDesiredConstraint", "Error"));
  EXPECT_EQ(message, "failed to unmarshal desiredConstraint into unstructured: JSON nested deeper than 10000 levels");
  // Pruning and decoupling decode the same text and fail the same way, without crashing.
  ASSERT_TRUE(Peer::removeUndesiredWatches(r));
  EXPECT_FALSE(convert(get(kOpaPolicy, "deep")));
}

TEST_F(OpaPolicyReconcileTest, ANamespaceInTheTextOfAClusterScopedKindDoesNotKeepItApplying) {
  auto& r = reconciler();
  Json text = *kube::ParseJson(requiredLabelsText("with-namespace"));
  text["metadata"]["namespace"] = "default";
  createSeen(intent("with-namespace", kube::DumpJson(text)));
  ASSERT_TRUE(r.Reconcile(ctx(), {"", "with-namespace"}));
  EXPECT_EQ(std::get<3>(readiness("with-namespace")), "Complete");
  waitSeen(get(kOpaPolicy, "with-namespace"));
  waitSeen(get(kRequiredLabels, "with-namespace"));
  resetRequests();
  ASSERT_TRUE(r.Reconcile(ctx(), {"", "with-namespace"}));
  ASSERT_TRUE(r.Reconcile(ctx(), {"", "with-namespace"}));
  EXPECT_TRUE(writes().empty());
}

// A status computed for an intent that was deleted and created again under its name (at a
// lower generation) is dropped: it never lands on the new object.
TEST_F(OpaPolicyReconcileTest, AStatusForADeletedIntentNeverLandsOnItsSuccessor) {
  auto& r = reconciler();
  Json created = intent("reborn", requiredLabelsText("reborn"));
  ASSERT_TRUE(direct().Create(ctx(), created));
  Json edited = created;
  edited["spec"]["policy"] = requiredLabelsText("reborn-edited");
  ASSERT_TRUE(direct().Update(ctx(), edited));
  kube::TypedClient typed(direct(), manager_->GetScheme());
  OpaPolicy old;
  ASSERT_TRUE(typed.Get(ctx(), {"", "reborn"}, old));
  ASSERT_EQ(old.metadata.generation, 2);

  ASSERT_TRUE(direct().Delete(ctx(), edited));
  Json successor = intent("reborn", requiredLabelsText("reborn"));
  ASSERT_TRUE(direct().Create(ctx(), successor));
  waitSeen(successor);
  ASSERT_TRUE(Peer::updateStatus(r, ctx(), &old, "True", "OpaPolicyApplied", "Complete"));

  const Json stored = get(kOpaPolicy, "reborn");
  EXPECT_EQ(kube::GetUID(stored), kube::GetUID(successor));
  EXPECT_FALSE(stored.contains("status") && stored["status"].contains("observedGeneration")) << stored;
  EXPECT_EQ(log_.Count("dropping status of an intent that was deleted and created again"), 1);
}

// A status write that conflicts because the cache trails the server reads the intent again
// from the server: the cached copy is the very version that conflicted, and every retry on
// it would conflict again until the status was given up.
TEST_F(OpaPolicyReconcileTest, AStatusWriteOverATrailingCacheRetriesOnTheServersCopy) {
  auto& r = reconciler();
  Json created = intent("outpaced", requiredLabelsText("outpaced"));
  createSeen(created);
  kube::TypedClient cached(manager_->GetClient(), manager_->GetScheme());
  OpaPolicy policy;
  ASSERT_TRUE(cached.Get(ctx(), {"", "outpaced"}, policy));

  ASSERT_TRUE(lagWatches("opapolicies", 60000));
  Json labelled = get(kOpaPolicy, "outpaced");
  labelled["metadata"]["labels"] = {{"team", "a"}};
  ASSERT_TRUE(direct().Update(ctx(), labelled));
  auto written = Peer::updateStatus(r, ctx(), &policy, "True", "OpaPolicyApplied", "Complete");
  endWatchLag();
  ASSERT_TRUE(written) << written.error().Message();
  const Json stored = get(kOpaPolicy, "outpaced");
  EXPECT_EQ(stored["status"].value("computedState", ""), "Complete") << stored;
  EXPECT_EQ(kube::GetLabels(stored), (kube::StringMap{{"team", "a"}}));
}

// What a release decides, it decides on the server's view: a constraint the cache has not
// seen yet is released, not deleted with its intent; whatever else still names the intent
// as owner is orphaned, not collected; and an intent created again under the released
// one's name is not deleted in its place.
TEST_F(OpaPolicyReconcileTest, AReleaseDecidesOnTheServersViewNotOnATrailingCache) {
  const kube::GroupVersionKind configMap{"", "v1", "ConfigMap"};
  // The cache watches both kinds before their watches fall behind.
  ASSERT_TRUE(kube::IsNotFound(manager_->GetClient().GetShared(ctx(), kRequiredLabels, {"", "trailing"}).error()));
  ASSERT_TRUE(
      kube::IsNotFound(manager_->GetClient().GetShared(ctx(), configMap, {"default", "trailing-extra"}).error()));
  ASSERT_TRUE(lagWatches("k8srequiredlabels", 60000));
  ASSERT_TRUE(lagWatches("configmaps", 60000));

  Json owner = intent("trailing", requiredLabelsText("trailing"));
  ASSERT_TRUE(direct().Create(ctx(), owner));
  const Json ref = {{"apiVersion", kOpaPolicy.APIVersion()},
                    {"kind", "OpaPolicy"},
                    {"name", "trailing"},
                    {"uid", kube::GetUID(owner)},
                    {"controller", true},
                    {"blockOwnerDeletion", true}};
  Json constraint = *kube::ParseJson(requiredLabelsText("trailing"));
  constraint["metadata"]["ownerReferences"] = Json::array({ref});
  constraint["metadata"]["labels"] = {{"orrin.corvex.io/crd-type", "orrin-managed"}, {"team", "a"}};
  ASSERT_TRUE(direct().Create(ctx(), constraint));
  Json extra = {{"apiVersion", "v1"},
                {"kind", "ConfigMap"},
                {"metadata", {{"name", "trailing-extra"}, {"namespace", "default"}, {"ownerReferences", {ref}}}}};
  ASSERT_TRUE(direct().Create(ctx(), extra));

  auto released =
      common::DecoupleSingleObjTemplate(ctx(), manager_->GetScheme(), manager_->GetClient(), log_.Logger("release"),
                                        common::IntentOnly(convert), owner, "OpaPolicy", "constraints.gatekeeper.sh");
  endWatchLag();
  ASSERT_TRUE(released) << released.error().Message();
  EXPECT_EQ(log_.Count("Target constraints.gatekeeper.sh not found"), 0);
  ASSERT_TRUE(eventually([&] { return get(kOpaPolicy, "trailing").is_null(); }));
  // The collector has had its turn once the intent is gone.
  const Json kept = get(kRequiredLabels, "trailing");
  ASSERT_FALSE(kept.is_null()) << "the released constraint was deleted";
  EXPECT_TRUE(kept["metadata"].value("ownerReferences", Json::array()).empty()) << kept;
  EXPECT_EQ(kube::GetLabels(kept), (kube::StringMap{{"team", "a"}}));
  Json orphan = Json::object();
  kube::SetGVK(orphan, configMap);
  ASSERT_TRUE(eventually([&] {
    return direct().Get(ctx(), {"default", "trailing-extra"}, orphan).has_value() &&
           orphan["metadata"].value("ownerReferences", Json::array()).empty();
  })) << orphan;

  // The same name again: the old incarnation's release leaves the new intent standing.
  Json again = intent("trailing", requiredLabelsText("trailing"));
  ASSERT_TRUE(direct().Create(ctx(), again));
  auto stale =
      common::DecoupleSingleObjTemplate(ctx(), manager_->GetScheme(), manager_->GetClient(), log_.Logger("release"),
                                        common::IntentOnly(convert), owner, "OpaPolicy", "constraints.gatekeeper.sh");
  ASSERT_FALSE(stale);
  EXPECT_TRUE(kube::IsConflict(stale.error())) << stale.error().Message();
  EXPECT_EQ(kube::GetUID(get(kOpaPolicy, "trailing")), kube::GetUID(again));
  ASSERT_TRUE(direct().Delete(ctx(), again));
}

// Mirroring reads the constraint from the cache. One the cache does not hold changes
// nothing, where one that exists without an audit would remove the policy's entries.
TEST_F(OpaPolicyReconcileTest, AConstraintTheCacheDoesNotHoldLeavesTheViolationsAlone) {
  auto& r = reconciler();
  createSeen(intent("unaudited", requiredLabelsText("unaudited")));
  kube::TypedClient typed(direct(), manager_->GetScheme());
  OpaPolicy policy;
  ASSERT_TRUE(typed.Get(ctx(), {"", "unaudited"}, policy));
  Json violation = {
      {"apiVersion", "insight.orrin.corvex.io/v1alpha1"},
      {"kind", "OpaViolation"},
      {"metadata",
       {{"name", "web--v1-pod-default"},
        {"namespace", "default"},
        {"ownerReferences",
         {{{"apiVersion", kOpaPolicy.APIVersion()},
           {"kind", "OpaPolicy"},
           {"name", "unaudited"},
           {"uid", policy.metadata.uid}}}}}},
      {"spec", {{"involvedObject", {{"kind", "Pod"}, {"name", "web"}, {"namespace", "default"}}}}},
      {"status",
       {{"statusViolations", {{{"policyUid", ""}, {"policyDefinitionName", "k8srequiredlabels"}, {"message", "m"}}}}}}};
  ASSERT_TRUE(direct().Create(ctx(), violation));
  waitSeen(violation);

  // No constraint anywhere yet: nothing changes.
  ASSERT_TRUE(Peer::syncOpaViolations(r, ctx(), &policy));
  Json still = Json::object();
  kube::SetGVK(still, kube::GetGVK(violation));
  ASSERT_TRUE(direct().Get(ctx(), {"default", "web--v1-pod-default"}, still));
  EXPECT_EQ(kube::GetResourceVersion(still), kube::GetResourceVersion(violation));

  // Once it exists without an audit, the policy's entries go, and the object with them.
  ASSERT_TRUE(r.Reconcile(ctx(), {"", "unaudited"}));
  ASSERT_TRUE(eventually([&] {
    (void)r.Reconcile(ctx(), {"", "unaudited"});
    return !direct().Get(ctx(), {"default", "web--v1-pod-default"}, still).has_value();
  }));
}

}  // namespace
}  // namespace rulewarden::opapolicy
