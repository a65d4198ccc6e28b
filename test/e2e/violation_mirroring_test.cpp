// The mirroring of Gatekeeper's audit results into OpaViolation objects, driven one
// reconcile at a time against kube-sim acting as Gatekeeper: the audit is written into the
// constraint's status as Gatekeeper's audit writes it, and the objects are read back from
// the server. Each test uses policy UIDs and resources of its own.
#include <gtest/gtest.h>

#include <map>

#include "apis/apis.h"
#include "controller/opapolicy/opapolicy_internal.h"
#include "controller/opapolicy/violation.h"
#include "e2e/gatekeeper_manager_suite.h"
#include "support/eventually.h"
#include "support/samples.h"

namespace rulewarden::opapolicy {
namespace {

using kube::Json;
using kube::testing::eventually;

const kube::GroupVersionKind kOpaViolation{"insight.orrin.corvex.io", "v1alpha1", "OpaViolation"};
const kube::GroupVersionKind kRequiredLabels{"constraints.gatekeeper.sh", "v1beta1", "K8sRequiredLabels"};
const kube::GroupVersionKind kOpaPolicy{"intents.orrin.corvex.io", "v1alpha1", "OpaPolicy"};

// One reported violation as Gatekeeper's audit writes it.
Json reported(const std::string& kind, const std::string& name, const std::string& ns,
              const std::string& message = "you must provide labels", const std::string& action = "deny") {
  Json v = {{"group", kind == "Deployment" ? "apps" : ""},
            {"version", "v1"},
            {"kind", kind},
            {"name", name},
            {"message", message},
            {"enforcementAction", action}};
  if (!ns.empty()) v["namespace"] = ns;
  return v;
}

// One entry of an OpaViolation's status, as the agent writes it.
Json violationEntry(const std::string& policy_uid, const std::string& definition, const std::string& resource_uid,
                    const std::string& message) {
  Json e = {{"policyUid", policy_uid},
            {"policyDefinitionName", definition},
            {"enforcementAction", "deny"},
            {"message", message}};
  if (!resource_uid.empty()) e["resourceUid"] = resource_uid;
  return e;
}

// An OpaViolation for a v1 Pod of its own namespace, as another writer may have stored it:
// with the given entries and, when owner_name is set, that OpaPolicy as its owner.
Json violationObject(const std::string& ns, const std::string& name, const std::string& pod, Json entries,
                     const std::string& owner_name = "", const std::string& owner_uid = "") {
  Json obj = {
      {"apiVersion", kOpaViolation.APIVersion()},
      {"kind", "OpaViolation"},
      {"metadata", {{"name", name}, {"namespace", ns}}},
      {"spec",
       {{"involvedObject", {{"group", ""}, {"version", "v1"}, {"kind", "Pod"}, {"name", pod}, {"namespace", ns}}}}},
      {"status", {{"statusViolations", std::move(entries)}}}};
  if (!owner_name.empty()) {
    obj["metadata"]["ownerReferences"] = Json::array(
        {{{"apiVersion", kOpaPolicy.APIVersion()}, {"kind", "OpaPolicy"}, {"name", owner_name}, {"uid", owner_uid}}});
  }
  return obj;
}

class ViolationMirroringTest : public testing::GatekeeperManagerSuite {
 protected:
  static void SetUpTestSuite() { StartSuite({}); }
  static void TearDownTestSuite() { StopSuite(); }

  void SetUp() override {
    GatekeeperManagerSuite::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (const char* ns : {"default", "prod", "equiv", kClusterScopedViolationNamespace}) {
      Json obj = {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", ns}}}};
      auto made = direct().Create(ctx(), obj);
      ASSERT_TRUE(made || kube::IsAlreadyExists(made.error()));
    }
  }

  void TearDown() override { reconcilers_.clear(); }

  // A reconciler over the manager's cache; indexed ones clean through the field index.
  ReconcileOpaPolicy& reconciler(bool indexed = true) {
    const std::string name =
        ::testing::UnitTest::GetInstance()->current_test_info()->name() + std::to_string(reconcilers_.size());
    auto registrar = *watches_->NewRegistrar(name, std::make_shared<kube::EventChannel>(bufferSize));
    ViolationsOfPolicy lookup;
    if (indexed) lookup = *indexViolationsByPolicy(*manager_);
    reconcilers_.push_back(std::make_unique<ReconcileOpaPolicy>(Dependencies{.intent = {.client = manager_->GetClient(),
                                                                                        .scheme = manager_->GetScheme(),
                                                                                        .detachLock = nullptr,
                                                                                        .clusterUID = "c",
                                                                                        .updateClusterUID = {}},
                                                                             .watcher = registrar,
                                                                             .watchManager = *watches_,
                                                                             .violationsOf = std::move(lookup)}));
    registrars_.push_back(std::move(registrar));
    return *reconcilers_.back();
  }

  // An intent for a K8sRequiredLabels constraint of the same name, with the identity
  // annotations given (an empty value leaves the annotation out).
  static void createPolicy(const std::string& name, const std::string& uid, const std::string& version,
                           const std::string& resource_uid) {
    Json c = kube::testing::ReadSample("opapolicy-k8srequiredlabels.json");
    Json text = *kube::ParseJson(c["spec"]["policy"].get<std::string>());
    text["metadata"]["name"] = name;
    Json policy = intent(name, kube::DumpJson(text));
    for (auto [key, value] :
         {std::pair{"policy-uid", uid}, {"policy-version", version}, {"resource-uid", resource_uid}}) {
      if (!value.empty()) policy["metadata"]["annotations"]["orrin.corvex.io/" + std::string(key)] = value;
    }
    ASSERT_TRUE(direct().Create(ctx(), policy));
  }

  // Writes the constraint's status as Gatekeeper's audit does; a null list leaves
  // "violations" out.
  static void audit(const std::string& name, const std::string& timestamp, const Json& violations) {
    std::string last_error;
    ASSERT_TRUE(eventually([&] {
      Json constraint = get(kRequiredLabels, name);
      if (constraint.is_null()) return false;
      constraint["status"] = {{"auditTimestamp", timestamp},
                              {"totalViolations", violations.is_array() ? violations.size() : 0}};
      if (!violations.is_null()) constraint["status"]["violations"] = violations;
      auto written = direct().UpdateStatus(ctx(), constraint);
      if (!written) last_error = written.error().Message();
      return written.has_value();
    })) << last_error;
  }

  // Waits until the cache shows the constraint and the OpaViolation objects as the server
  // has them, as a controller would see them before its reconcile, then reconciles once.
  static kube::Status reconcileSettled(ReconcileOpaPolicy& r, const std::string& name) {
    EXPECT_TRUE(eventually([&] { return cacheCaughtUp(name); }));
    auto result = r.Reconcile(ctx(), {"", name});
    if (!result) return kube::Fail(std::move(result).error());
    return {};
  }

  // Waits until the cache shows the object as the server last answered it.
  static void waitSeen(const Json& obj) {
    ASSERT_TRUE(eventually([&] {
      auto cached =
          manager_->GetClient().GetShared(ctx(), kube::GetGVK(obj), {kube::GetNamespace(obj), kube::GetName(obj)});
      return cached && kube::GetResourceVersion(**cached) == kube::GetResourceVersion(obj);
    }));
  }

  static bool cacheCaughtUp(const std::string& name) {
    // The reconcile reads the intent from the cache too: a fresh one must be there first.
    Json intent = get(kOpaPolicy, name);
    auto cached_intent = manager_->GetClient().GetShared(ctx(), kOpaPolicy, {"", name});
    if (!intent.is_null() &&
        (!cached_intent || kube::GetResourceVersion(**cached_intent) != kube::GetResourceVersion(intent)))
      return false;
    Json live = get(kRequiredLabels, name);
    auto cached = manager_->GetClient().GetShared(ctx(), kRequiredLabels, {"", name});
    // Before its first reconcile the intent has no constraint yet.
    if (!live.is_null() && (!cached || kube::GetResourceVersion(**cached) != kube::GetResourceVersion(live)))
      return false;
    return versions(direct()) == versions(manager_->GetClient());
  }

  static std::map<std::string, std::string> versions(kube::Client& client) {
    Json list = Json::object();
    kube::SetGVK(list, {kOpaViolation.group, kOpaViolation.version, "OpaViolationList"});
    std::map<std::string, std::string> out;
    if (!client.List(ctx(), list)) return {{"", "unreadable"}};
    for (const Json& item : list["items"])
      out[kube::GetNamespace(item) + "/" + kube::GetName(item)] = kube::GetResourceVersion(item);
    return out;
  }

  // The OpaViolation objects on the server, by "namespace/name".
  static std::map<std::string, Json> stored() {
    Json list = Json::object();
    kube::SetGVK(list, {kOpaViolation.group, kOpaViolation.version, "OpaViolationList"});
    std::map<std::string, Json> out;
    if (!direct().List(ctx(), list)) return out;
    for (Json& item : list["items"]) {
      const std::string key = kube::GetNamespace(item) + "/" + kube::GetName(item);
      out[key] = std::move(item);
    }
    return out;
  }

  // "policyUid/message" of each entry of one stored object, in order; empty when absent.
  static std::vector<std::string> entries(const std::string& key) {
    auto all = stored();
    std::vector<std::string> out;
    if (!all.contains(key)) return out;
    for (const Json& e : all[key]["status"].value("statusViolations", Json::array())) {
      out.push_back(e.value("policyUid", "") + "/" + e.value("message", ""));
    }
    return out;
  }

  static std::vector<std::string> owners(const std::string& key) {
    auto all = stored();
    std::vector<std::string> out;
    if (!all.contains(key)) return out;
    for (const Json& r : all[key]["metadata"].value("ownerReferences", Json::array()))
      out.push_back(r.value("name", ""));
    return out;
  }

  // The OpaViolation writes kube-sim carried out since the last reset.
  static std::vector<std::string> violationWrites() {
    std::vector<std::string> out;
    for (const Json& entry : requestLog()) {
      if (isWrite(entry) && kube::NestedStringOr(entry, {"resource"}) == "opaviolations")
        out.push_back(kube::NestedStringOr(entry, {"verb"}));
    }
    return out;
  }

  std::vector<std::shared_ptr<kube::Registrar>> registrars_;
  std::vector<std::unique_ptr<ReconcileOpaPolicy>> reconcilers_;
};

TEST_F(ViolationMirroringTest, AnAuditBecomesOneObjectPerResourceWithExactIdentityEntriesAndOwner) {
  createPolicy("mirror-exact", "uid-exact", "7", "res-exact");
  auto& r = reconciler();
  ASSERT_TRUE(reconcileSettled(r, "mirror-exact"));
  audit("mirror-exact", "2024-05-01T10:00:00Z",
        Json::array({reported("Pod", "web-1", "default"), reported("Deployment", "web", "prod", "m2", "dryrun"),
                     reported("Namespace", "team-a", "")}));
  auto pass = reconcileSettled(r, "mirror-exact");
  ASSERT_TRUE(pass) << pass.error().Message();

  auto all = stored();
  const std::string policy_uid =
      kube::GetUID(get({"intents.orrin.corvex.io", "v1alpha1", "OpaPolicy"}, "mirror-exact"));
  struct Want {
    std::string key;
    Json involved;
    std::string action, message;
  };
  const std::vector<Want> wants{
      {"default/web-1--v1-pod-default",
       {{"group", ""}, {"version", "v1"}, {"kind", "Pod"}, {"name", "web-1"}, {"namespace", "default"}},
       "deny",
       "you must provide labels"},
      {"prod/web---deployment-prod",
       {{"group", ""}, {"version", ""}, {"kind", "Deployment"}, {"name", "web"}, {"namespace", "prod"}},
       "dryrun",
       "m2"},
      {"corvex-system-orrin/team-a---namespace",
       {{"group", ""}, {"version", ""}, {"kind", "Namespace"}, {"name", "team-a"}, {"namespace", ""}},
       "deny",
       "you must provide labels"},
  };
  for (const auto& want : wants) {
    ASSERT_TRUE(all.contains(want.key)) << want.key;
    const Json& obj = all[want.key];
    EXPECT_EQ(obj["spec"]["involvedObject"], want.involved) << want.key;
    const Json expected_entry = {{"policyUid", "uid-exact"},
                                 {"policyVersion", "7"},
                                 {"policyDefinitionName", "k8srequiredlabels"},
                                 {"resourceUid", "res-exact"},
                                 {"enforcementAction", want.action},
                                 {"message", want.message},
                                 {"auditTimestamp", "2024-05-01T10:00:00Z"}};
    EXPECT_EQ(obj["status"]["statusViolations"], Json::array({expected_entry})) << want.key;
    const Json expected_owner = {{"apiVersion", "intents.orrin.corvex.io/v1alpha1"},
                                 {"kind", "OpaPolicy"},
                                 {"name", "mirror-exact"},
                                 {"uid", policy_uid}};
    EXPECT_EQ(obj["metadata"]["ownerReferences"], Json::array({expected_owner})) << want.key;
    EXPECT_FALSE(obj["metadata"].contains("labels") || obj["metadata"].contains("annotations")) << want.key;
  }
}

TEST_F(ViolationMirroringTest, TwoPoliciesShareAnObjectAndEachRemovesOnlyItsOwnEntries) {
  createPolicy("mirror-one", "uid-one", "1", "res-one");
  createPolicy("mirror-two", "uid-two", "1", "res-two");
  auto& r = reconciler();
  ASSERT_TRUE(reconcileSettled(r, "mirror-one"));
  ASSERT_TRUE(reconcileSettled(r, "mirror-two"));
  const std::string shared = "default/shared-1--v1-pod-default";
  const std::string only_one = "default/only-one--v1-pod-default";

  audit("mirror-one", "2024-05-01T10:00:00Z",
        Json::array({reported("Pod", "shared-1", "default", "a"), reported("Pod", "only-one", "default", "b")}));
  ASSERT_TRUE(reconcileSettled(r, "mirror-one"));
  audit("mirror-two", "2024-05-01T10:00:00Z", Json::array({reported("Pod", "shared-1", "default", "c")}));
  ASSERT_TRUE(reconcileSettled(r, "mirror-two"));
  EXPECT_EQ(entries(shared), (std::vector<std::string>{"uid-one/a", "uid-two/c"}));
  EXPECT_EQ(owners(shared), (std::vector<std::string>{"mirror-one", "mirror-two"}));

  // A later audit of the first policy no longer reports the shared resource: its entry
  // goes, the other policy's entry and both owners stay.
  audit("mirror-one", "2024-05-01T11:00:00Z", Json::array({reported("Pod", "only-one", "default", "b")}));
  ASSERT_TRUE(reconcileSettled(r, "mirror-one"));
  EXPECT_EQ(entries(shared), std::vector<std::string>{"uid-two/c"});
  EXPECT_EQ(owners(shared), (std::vector<std::string>{"mirror-one", "mirror-two"}));
  EXPECT_EQ(entries(only_one), std::vector<std::string>{"uid-one/b"});

  // An audit without a violation list clears the second policy's entries everywhere; the
  // emptied object is deleted.
  audit("mirror-two", "2024-05-01T12:00:00Z", nullptr);
  ASSERT_TRUE(reconcileSettled(r, "mirror-two"));
  EXPECT_FALSE(stored().contains(shared));
  EXPECT_EQ(entries(only_one), std::vector<std::string>{"uid-one/b"});
}

// A pass cleans on the cache's view, which may not yet show an entry another policy merged
// a moment ago: an emptied object is deleted only as it was judged, and otherwise judged
// again as the server holds it.
TEST_F(ViolationMirroringTest, CleaningKeepsAnEntryMergedWhileTheCacheTrails) {
  createPolicy("lag-one", "uid-lag-one", "1", "res-lag-one");
  auto& r = reconciler();
  ASSERT_TRUE(reconcileSettled(r, "lag-one"));
  audit("lag-one", "2024-05-01T10:00:00Z", Json::array({reported("Pod", "lagging", "default", "a")}));
  ASSERT_TRUE(reconcileSettled(r, "lag-one"));
  const std::string key = "default/lagging--v1-pod-default";
  ASSERT_EQ(entries(key), std::vector<std::string>{"uid-lag-one/a"});

  // Another policy's entry lands while the cache's view of violations trails.
  ASSERT_TRUE(lagWatches("opaviolations", 60000));
  Json merged = stored()[key];
  merged["status"]["statusViolations"].push_back({{"policyUid", "uid-lag-two"},
                                                  {"policyDefinitionName", "k8srequiredlabels"},
                                                  {"resourceUid", "res-lag-two"},
                                                  {"enforcementAction", "deny"},
                                                  {"message", "c"}});
  merged["metadata"]["ownerReferences"].push_back(
      {{"apiVersion", kOpaPolicy.APIVersion()}, {"kind", "OpaPolicy"}, {"name", "lag-two"}, {"uid", "uid-of-lag-two"}});
  ASSERT_TRUE(direct().Update(ctx(), merged));

  // The first policy's next audit no longer reports the resource.
  audit("lag-one", "2024-05-01T11:00:00Z", Json::array());
  waitSeen(get(kRequiredLabels, "lag-one"));
  auto pass = r.Reconcile(ctx(), {"", "lag-one"});
  endWatchLag();
  ASSERT_TRUE(pass) << pass.error().Message();
  EXPECT_EQ(entries(key), std::vector<std::string>{"uid-lag-two/c"});
}

// A merge, too, starts from the cache's view: when the object changed meanwhile, the update
// conflicts and the report is merged again into the server's copy within the same pass,
// keeping what the other writer put there.
TEST_F(ViolationMirroringTest, AMergeOverATrailingCacheIsMadeAgainOnTheServersCopy) {
  createPolicy("lag-merge", "uid-lag-merge", "1", "res-lag-merge");
  auto& r = reconciler();
  ASSERT_TRUE(reconcileSettled(r, "lag-merge"));
  audit("lag-merge", "2024-05-01T10:00:00Z", Json::array({reported("Pod", "merged-late", "default", "a")}));
  ASSERT_TRUE(reconcileSettled(r, "lag-merge"));
  const std::string key = "default/merged-late--v1-pod-default";
  ASSERT_EQ(entries(key), std::vector<std::string>{"uid-lag-merge/a"});

  ASSERT_TRUE(lagWatches("opaviolations", 60000));
  Json merged = stored()[key];
  merged["status"]["statusViolations"].push_back({{"policyUid", "uid-lag-other"},
                                                  {"policyDefinitionName", "k8srequiredlabels"},
                                                  {"resourceUid", "res-lag-other"},
                                                  {"enforcementAction", "deny"},
                                                  {"message", "c"}});
  ASSERT_TRUE(direct().Update(ctx(), merged));

  audit("lag-merge", "2024-05-01T11:00:00Z", Json::array({reported("Pod", "merged-late", "default", "b")}));
  waitSeen(get(kRequiredLabels, "lag-merge"));
  auto pass = r.Reconcile(ctx(), {"", "lag-merge"});
  endWatchLag();
  ASSERT_TRUE(pass) << pass.error().Message();
  EXPECT_EQ(entries(key), (std::vector<std::string>{"uid-lag-merge/b", "uid-lag-other/c"}));
}

// A report for an object the cache has not seen at all (another policy created it a moment
// ago, or this agent did and lost the create's answer): the create finds it there and the
// report is merged into the server's copy in the same pass, not failed until the watch
// brings it.
TEST_F(ViolationMirroringTest, AReportForAnObjectTheCacheHasNotSeenMergesIntoTheServersCopy) {
  createPolicy("lag-unseen", "uid-lag-unseen", "1", "res-lag-unseen");
  auto& r = reconciler();
  ASSERT_TRUE(reconcileSettled(r, "lag-unseen"));

  ASSERT_TRUE(lagWatches("opaviolations", 60000));
  const std::string key = "default/unseen--v1-pod-default";
  Json other = violationObject(
      "default", "unseen--v1-pod-default", "unseen",
      Json::array({violationEntry("uid-lag-unseen-other", "k8srequiredlabels", "res-lag-unseen-other", "c")}),
      "lag-unseen-other", "uid-of-lag-unseen-other");
  ASSERT_TRUE(direct().Create(ctx(), other));

  audit("lag-unseen", "2024-05-01T10:00:00Z", Json::array({reported("Pod", "unseen", "default", "a")}));
  waitSeen(get(kRequiredLabels, "lag-unseen"));
  auto pass = r.Reconcile(ctx(), {"", "lag-unseen"});
  endWatchLag();
  ASSERT_TRUE(pass) << pass.error().Message();
  EXPECT_EQ(entries(key), (std::vector<std::string>{"uid-lag-unseen-other/c", "uid-lag-unseen/a"}));
}

// A create whose answer never came may still have been made. While the cache has not shown
// the object, the next pass's cleaning reads it from the server: an entry the audit no
// longer reports is removed, not left for as long as no event comes.
TEST_F(ViolationMirroringTest, AnObjectAFailedCreateMayHaveMadeIsCleanedOnTheServersView) {
  createPolicy("lag-lost", "uid-lag-lost", "1", "res-lag-lost");
  auto& r = reconciler();
  ASSERT_TRUE(reconcileSettled(r, "lag-lost"));

  ASSERT_TRUE(lagWatches("opaviolations", 60000));
  ASSERT_FALSE(sim("POST", "/sim/faults",
                   kube::DumpJson(Json{{"verb", "create"}, {"resource", "opaviolations"}, {"code", 500}, {"count", 1}}))
                   .is_null());
  audit("lag-lost", "2024-05-01T10:00:00Z", Json::array({reported("Pod", "lost-answer", "default", "a")}));
  waitSeen(get(kRequiredLabels, "lag-lost"));
  ASSERT_FALSE(r.Reconcile(ctx(), {"", "lag-lost"})) << "the create was refused";
  // ... and yet the object is there, as when the server made it and the answer was lost.
  const std::string key = "default/lost-answer--v1-pod-default";
  Json made = violationObject("default", "lost-answer--v1-pod-default", "lost-answer",
                              Json::array({violationEntry("uid-lag-lost", "k8srequiredlabels", "res-lag-lost", "a")}));
  ASSERT_TRUE(direct().Create(ctx(), made));

  audit("lag-lost", "2024-05-01T11:00:00Z", Json::array());
  waitSeen(get(kRequiredLabels, "lag-lost"));
  auto pass = r.Reconcile(ctx(), {"", "lag-lost"});
  endWatchLag();
  ASSERT_TRUE(pass) << pass.error().Message();
  EXPECT_FALSE(stored().contains(key)) << "the entry the audit no longer reports was left";
}

TEST_F(ViolationMirroringTest, ReportsOfOneResourceMergeInListOrderIntoOneEntry) {
  createPolicy("mirror-twice", "uid-twice", "1", "res-twice");
  auto& r = reconciler();
  ASSERT_TRUE(reconcileSettled(r, "mirror-twice"));
  audit("mirror-twice", "2024-05-01T10:00:00Z",
        Json::array({reported("Pod", "twice", "default", "first", "deny"),
                     reported("Pod", "twice", "default", "last", "warn")}));
  auto pass = reconcileSettled(r, "mirror-twice");
  ASSERT_TRUE(pass) << pass.error().Message();
  const Json obj = stored()["default/twice--v1-pod-default"];
  ASSERT_EQ(obj["status"]["statusViolations"].size(), 1u) << obj;
  EXPECT_EQ(obj["status"]["statusViolations"][0]["message"], "last");
  EXPECT_EQ(obj["status"]["statusViolations"][0]["enforcementAction"], "warn");
  EXPECT_EQ(obj["metadata"]["ownerReferences"].size(), 1u);
}

// Only a change of what a policy reports is written: a new audit time alone is not, and a
// new policy version reaches only new entries. A policy without a resource UID is the
// exception: its entries carry none, so each pass rewrites the objects it merges into,
// unchanged apart from the audit time.
TEST_F(ViolationMirroringTest, AnAuditWithOnlyANewTimestampWritesNothing) {
  for (const std::string resource_uid : {"res-quiet", ""}) {
    const std::string name = "mirror-quiet" + std::string(resource_uid.empty() ? "-bare" : "");
    createPolicy(name, "uid-" + name, "1", resource_uid);
    auto& r = reconciler();
    ASSERT_TRUE(reconcileSettled(r, name));
    audit(name, "2024-05-01T10:00:00Z", Json::array({reported("Pod", name, "default")}));
    ASSERT_TRUE(reconcileSettled(r, name));
    const std::string key = "default/" + name + "--v1-pod-default";
    ASSERT_EQ(entries(key), std::vector<std::string>{"uid-" + name + "/you must provide labels"});

    audit(name, "2024-05-01T11:00:00Z", Json::array({reported("Pod", name, "default")}));
    sim("DELETE", "/sim/requests");
    ASSERT_TRUE(reconcileSettled(r, name));
    if (resource_uid.empty()) {
      EXPECT_EQ(violationWrites().size(), 1u) << name << ": " << ::testing::PrintToString(violationWrites());
      EXPECT_EQ(stored()[key]["status"]["statusViolations"][0]["auditTimestamp"], "2024-05-01T11:00:00Z");
      EXPECT_EQ(entries(key), std::vector<std::string>{"uid-" + name + "/you must provide labels"});
    } else {
      EXPECT_TRUE(violationWrites().empty()) << name << ": " << ::testing::PrintToString(violationWrites());
      EXPECT_EQ(stored()[key]["status"]["statusViolations"][0]["auditTimestamp"], "2024-05-01T10:00:00Z");
    }

    // A new message is written, with the new audit time, and keeps the entry's version.
    Json policy = get({"intents.orrin.corvex.io", "v1alpha1", "OpaPolicy"}, name);
    policy["metadata"]["annotations"]["orrin.corvex.io/policy-version"] = "2";
    ASSERT_TRUE(direct().Update(ctx(), policy));
    waitSeen(policy);
    audit(name, "2024-05-01T12:00:00Z",
          Json::array({reported("Pod", name, "default", "changed"), reported("Pod", name + "-new", "default")}));
    ASSERT_TRUE(eventually([&] {
      return reconcileSettled(r, name).has_value() &&
             entries(key) == std::vector<std::string>{"uid-" + name + "/changed"};
    }));
    auto all = stored();
    EXPECT_EQ(all[key]["status"]["statusViolations"][0]["policyVersion"], "1");
    EXPECT_EQ(all[key]["status"]["statusViolations"][0]["auditTimestamp"], "2024-05-01T12:00:00Z");
    EXPECT_EQ(all["default/" + name + "-new--v1-pod-default"]["status"]["statusViolations"][0]["policyVersion"], "2");
  }
}

// A bad element ends the pass with its text: what came before it is written, nothing after
// it, and no entry is cleaned. A name the server refuses fails the same way, every time,
// until the audit no longer reports it.
TEST_F(ViolationMirroringTest, ABadElementFailsThePassAndCleansNothing) {
  createPolicy("mirror-bad", "uid-bad", "1", "res-bad");
  auto& r = reconciler();
  ASSERT_TRUE(reconcileSettled(r, "mirror-bad"));
  audit("mirror-bad", "2024-05-01T10:00:00Z",
        Json::array({reported("Pod", "bad-a", "default"), reported("Pod", "bad-b", "default")}));
  ASSERT_TRUE(reconcileSettled(r, "mirror-bad"));

  const std::string long_name(300, 'x');
  struct Case {
    Json element;
    std::string error_prefix;
  };
  const std::vector<Case> cases{
      {"not-an-object", "failed to extract raw violation not-an-object"},
      {42, "failed to extract raw violation 42"},
      {reported("Pod", long_name, "default"), "failed to create opa violation crd: "},
  };
  for (const auto& c : cases) {
    audit("mirror-bad", "2024-05-01T11:00:00Z",
          Json::array({reported("Pod", "bad-c", "default"), c.element, reported("Pod", "bad-d", "default")}));
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto pass = reconcileSettled(r, "mirror-bad");
      ASSERT_FALSE(pass) << c.error_prefix;
      EXPECT_EQ(pass.error().Message().rfind(c.error_prefix, 0), 0u) << pass.error().Message();
    }
    auto all = stored();
    EXPECT_TRUE(all.contains("default/bad-c--v1-pod-default")) << c.error_prefix;
    EXPECT_FALSE(all.contains("default/bad-d--v1-pod-default")) << c.error_prefix;
    // bad-a and bad-b are no longer reported, yet no cleaning ran.
    EXPECT_TRUE(all.contains("default/bad-a--v1-pod-default") && all.contains("default/bad-b--v1-pod-default"));
  }
  auto refused = reconcileSettled(r, "mirror-bad");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("metadata.name"), std::string::npos) << refused.error().Message();

  audit("mirror-bad", "2024-05-01T12:00:00Z", Json::array({reported("Pod", "bad-c", "default")}));
  auto pass = reconcileSettled(r, "mirror-bad");
  ASSERT_TRUE(pass) << pass.error().Message();
  auto all = stored();
  EXPECT_TRUE(all.contains("default/bad-c--v1-pod-default"));
  EXPECT_FALSE(all.contains("default/bad-a--v1-pod-default") || all.contains("default/bad-b--v1-pod-default"));
}

// The cleaning through the field index visits only the objects that hold an entry of the
// policy; the outcome must be the same as visiting every object.
TEST_F(ViolationMirroringTest, CleaningThroughTheIndexEqualsCleaningEveryObject) {
  createPolicy("mirror-equiv", "uid-equiv", "1", "res-equiv");
  ASSERT_TRUE(reconcileSettled(reconciler(), "mirror-equiv"));
  audit("mirror-equiv", "2024-05-01T10:00:00Z", Json::array({reported("Pod", "kept", "equiv")}));
  const Json policy = get({"intents.orrin.corvex.io", "v1alpha1", "OpaPolicy"}, "mirror-equiv");

  auto entry = [](const std::string& uid, const std::string& def, const std::string& res) {
    Json e = {{"policyUid", uid},
              {"policyVersion", "1"},
              {"policyDefinitionName", def},
              {"enforcementAction", "deny"},
              {"message", uid + "|" + def + "|" + res}};
    if (!res.empty()) e["resourceUid"] = res;
    return e;
  };
  // Entries of this policy under every variant of the identity, beside other policies'.
  const std::vector<std::pair<std::string, Json>> fixture{
      {"kept--v1-pod-equiv",
       Json::array({entry("uid-equiv", "k8srequiredlabels", "res-equiv"), entry("uid-x", "k8srequiredlabels", "")})},
      {"exact", Json::array({entry("uid-equiv", "k8srequiredlabels", "res-equiv")})},
      {"exact-and-other", Json::array({entry("uid-x", "t", ""), entry("uid-equiv", "k8srequiredlabels", "res-equiv"),
                                       entry("uid-y", "t", "r")})},
      {"empty-resource", Json::array({entry("uid-equiv", "k8srequiredlabels", "")})},
      {"other-resource", Json::array({entry("uid-equiv", "k8srequiredlabels", "res-other"),
                                      entry("uid-equiv", "k8srequiredlabels", "res-equiv")})},
      {"other-definition", Json::array({entry("uid-equiv", "k8sother", "res-equiv")})},
      {"other-policy", Json::array({entry("uid-x", "k8srequiredlabels", "res-equiv")})},
  };
  auto plant = [&] {
    for (const auto& [name, list] : fixture) {
      Json obj = violationObject("equiv", name, name, list, "mirror-equiv", kube::GetUID(policy));
      ASSERT_TRUE(direct().Create(ctx(), obj)) << name;
    }
  };
  // What the pass left in the namespace: name and entries.
  auto outcome = [] {
    std::map<std::string, Json> out;
    for (auto& [key, obj] : stored()) {
      if (key.starts_with("equiv/")) out[key] = obj["status"];
    }
    return out;
  };
  auto clear = [&] {
    for (auto& [key, obj] : stored()) {
      if (key.starts_with("equiv/")) {
        ASSERT_TRUE(direct().Delete(ctx(), obj));
      }
    }
  };

  plant();
  ASSERT_TRUE(reconcileSettled(reconciler(false), "mirror-equiv"));
  const auto every_object = outcome();
  clear();
  plant();
  ASSERT_TRUE(reconcileSettled(reconciler(true), "mirror-equiv"));
  EXPECT_EQ(outcome(), every_object);

  // And the outcome is the removal rule's: exact matches go (an empty resource UID matches
  // only an empty one), the rest stay, in their order.
  EXPECT_EQ(every_object.size(), 6u) << ::testing::PrintToString(every_object);
  EXPECT_FALSE(every_object.contains("equiv/exact"));
  EXPECT_EQ(every_object.at("equiv/empty-resource")["statusViolations"].size(), 1u);
  EXPECT_EQ(every_object.at("equiv/exact-and-other")["statusViolations"][1]["policyUid"], "uid-y");
  EXPECT_EQ(every_object.at("equiv/other-resource")["statusViolations"].size(), 1u);
  EXPECT_EQ(every_object.at("equiv/kept--v1-pod-equiv")["statusViolations"].size(), 2u);
}

}  // namespace
}  // namespace rulewarden::opapolicy
