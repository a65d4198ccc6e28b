// The PolicyDefinition controller on a running manager against kube-sim acting as
// Gatekeeper: templates installed owned, marked and labelled from their intent, the
// intent → template → constraint kind → OpaPolicy chain, drift undone, idle reconciles that
// write nothing, texts that do not decode, watch pruning, the PodSecurityPolicy rule,
// intents for another cluster and the detach gate.
#include <gtest/gtest.h>

#include <algorithm>

#include "apis/apis.h"
#include "controller/detachconfig/detach_lock.h"
#include "controller/opapolicy/opapolicy_controller.h"
#include "controller/policydefinition/policydefinition_internal.h"
#include "e2e/gatekeeper_manager_suite.h"
#include "kube/log/global.h"
#include "support/cannot_run.h"
#include "support/captured_log.h"
#include "support/eventually.h"
#include "support/kube_sim_process.h"
#include "support/samples.h"

namespace rulewarden::policydefinition {
namespace {

using kube::Json;
using kube::testing::eventually;
using kube::testing::ReadSample;

// Both controllers and the reconcilers built by hand run as this cluster. An intent whose
// cluster-uid annotation differs belongs to another one.
constexpr char kClusterUID[] = "cluster-here";
const kube::GroupVersionKind kPolicyDefinition{"intents.orrin.corvex.io", "v1alpha1", "PolicyDefinition"};
const kube::GroupVersionKind kOpaPolicy{"intents.orrin.corvex.io", "v1alpha1", "OpaPolicy"};
// The templates here are v1 except in the pruning test, which uses v1beta1 to get a watch that no
// other intent keeps alive.
const kube::GroupVersionKind kTemplate{"templates.gatekeeper.sh", "v1", "ConstraintTemplate"};

// The K8sRequiredLabels template under another name and constraint kind.
Json renamedTemplate(const std::string& name, const std::string& kind) {
  // Gatekeeper requires a template's name to be its constraint kind in lower case, such as
  // k8sidlelabels for K8sIdleLabels. Nothing here derives one from the other, so callers pass a
  // matching pair, and each test takes its own pair because the server is shared.
  Json tmpl = ReadSample("k8srequiredlabels-template.json");
  tmpl["metadata"]["name"] = name;
  tmpl["spec"]["crd"]["spec"]["names"]["kind"] = kind;
  return tmpl;
}

// The object travels as text inside spec.object, not as nested JSON, which is what lets a test
// hand in text that does not parse. The labels are those of the intent itself, and the controller
// carries them over to the template.
Json definition(const std::string& name, const std::string& object_text, const Json& labels = Json::object()) {
  return {{"apiVersion", "intents.orrin.corvex.io/v1alpha1"},
          {"kind", "PolicyDefinition"},
          {"metadata", {{"name", name}, {"labels", labels}}},
          {"spec", {{"object", object_text}}}};
}

// Only git_version is filled in; the other fields keep their defaults.
std::shared_ptr<const kube::VersionInfo> version(const std::string& git_version) {
  kube::VersionInfo info;
  info.git_version = git_version;
  return std::make_shared<const kube::VersionInfo>(info);
}

// One simulated server, one manager and one captured log serve all the tests of this suite.
// Objects and log records therefore outlive the test that made them: tests use names of their own
// and empty the log before counting in it.
class PolicyDefinitionSimTest : public testing::GatekeeperManagerSuite {
 protected:
  static void SetUpTestSuite() {
    // A copy of the global logger, so that teardown can put it back. The capture is installed
    // before the suite starts, so that the controllers' start-up lines land in it too.
    previous_logger_ = new kube::log::Logger(kube::log::Global());
    log_ = new kube::testing::CapturedLog();
    kube::log::SetGlobal(log_->Logger());
    vendor_ = new k8sdiscovery::Vendor(k8sdiscovery::CLOUD_PROVIDER_OTHER, *version("v1.30.2"));
    StartSuite([](kube::Manager& manager, kube::WatchManager& watches) {
      // Both controllers share one watch manager, so its list of kinds mixes templates with
      // constraint kinds. The pruning test depends on that mix.
      return opapolicy::Add(manager, watches, nullptr, kClusterUID, {}).has_value() &&
             Add(manager, watches, vendor_, nullptr, kClusterUID, {}).has_value();
    });
  }

  static void TearDownTestSuite() {
    // The manager stops first: until then its controllers may still use the logger and the vendor
    // deleted below.
    StopSuite();
    kube::log::SetGlobal(*previous_logger_);
    delete previous_logger_;
    delete log_;
    delete vendor_;
  }

  // A reconciler of its own over the suite's cache, whose writes carry the registrar's name
  // as user agent.
  static std::shared_ptr<ReconcilePolicyDefinition> ownReconciler(const std::string& registrar,
                                                                  detachconfig::DetachLock* lock) {
    // Reads come from the cache, so a test waits for an object to be cached before it reconciles.
    // The name given here is the one later passed to writes(), which keeps this reconciler's
    // requests apart from the manager's.
    kube::Client* client = cachedClientAs(registrar);
    if (client == nullptr) return nullptr;
    auto reg = watches_->NewRegistrar(registrar, std::make_shared<kube::EventChannel>(bufferSize));
    if (!reg) return nullptr;
    // It is not added to the manager, so it runs only when a test calls Reconcile. Any failure
    // above returns null, which callers assert on before use.
    return std::make_shared<ReconcilePolicyDefinition>(Dependencies{.intent = {.client = *client,
                                                                               .scheme = manager_->GetScheme(),
                                                                               .detachLock = lock,
                                                                               .clusterUID = kClusterUID,
                                                                               .updateClusterUID = {}},
                                                                    .watcher = *reg,
                                                                    .watchManager = *watches_,
                                                                    .serverVersion = version("v1.30.2")});
  }

  // Asks the manager's client, and so shows what a reconcile would find, which may trail the
  // server. An error of any kind counts as not cached, not just a missing object.
  static bool cached(const kube::GroupVersionKind& gvk, const std::string& name) {
    Json obj = Json::object();
    kube::SetGVK(obj, gvk);
    return manager_->GetClient().Get(ctx(), {"", name}, obj).has_value();
  }

  // Looks at the shared watch manager as a whole, so a kind counts whichever controller asked for
  // it.
  static bool watched(const kube::GroupVersionKind& gvk) {
    auto kinds = watches_->GetManagedGVK();
    return std::find(kinds.begin(), kinds.end(), gvk) != kinds.end();
  }

  static inline kube::log::Logger* previous_logger_ = nullptr;
  static inline kube::testing::CapturedLog* log_ = nullptr;
  static inline k8sdiscovery::Vendor* vendor_ = nullptr;
};

TEST_F(PolicyDefinitionSimTest, InstallsTheTemplateOwnedAndLabelledAndItsConstraintsApply) {
  Json tmpl = renamedTemplate("k8sdefinedlabels", "K8sDefinedLabels");
  // The tier key is set on both sides to show which wins: the template's "base" gives way to the
  // intent's "gold". With team kept, env added and the managed marker, four labels are expected.
  tmpl["metadata"]["labels"] = {{"team", "gatekeeper"}, {"tier", "base"}};
  ASSERT_TRUE(create(definition("defined-labels", kube::DumpJson(tmpl), {{"tier", "gold"}, {"env", "prod"}})));

  ASSERT_TRUE(eventually([] { return !get(kTemplate, "k8sdefinedlabels").is_null(); }));
  Json live = get(kTemplate, "k8sdefinedlabels");
  EXPECT_EQ(
      kube::GetLabels(live),
      (kube::StringMap{
          {"team", "gatekeeper"}, {"tier", "gold"}, {"env", "prod"}, {"orrin.corvex.io/crd-type", "orrin-managed"}}));
  const Json& refs = live["metadata"]["ownerReferences"];
  // Exactly one owner, with the UID of the live intent: garbage collection goes by UID, so a
  // matching name alone would not tie the template to this intent.
  ASSERT_EQ(refs.size(), 1u);
  EXPECT_EQ(refs[0]["kind"], "PolicyDefinition");
  EXPECT_EQ(refs[0]["name"], "defined-labels");
  EXPECT_EQ(refs[0]["uid"], kube::GetUID(get(kPolicyDefinition, "defined-labels")));
  EXPECT_EQ(refs[0]["controller"], true);
  EXPECT_EQ(refs[0]["blockOwnerDeletion"], true);
  EXPECT_EQ(live["metadata"]["annotations"]["metadata.gatekeeper.sh/title"], "Required Labels");

  // The template makes its constraint kind, which an OpaPolicy then uses.
  Json constraint =
      *kube::ParseJson(ReadSample("opapolicy-k8srequiredlabels.json")["spec"]["policy"].get<std::string>());
  // Nothing else in the suite defines this kind, so the OpaPolicy can reach Complete only through
  // the template installed above.
  constraint["kind"] = "K8sDefinedLabels";
  constraint["metadata"]["name"] = "defined-labels";
  ASSERT_TRUE(create(intent("defined-labels", kube::DumpJson(constraint))));
  EXPECT_TRUE(eventually([] {
    Json policy = get(kOpaPolicy, "defined-labels");
    return kube::NestedStringOr(policy, {"status", "computedState"}) == "Complete";
  }));

  // A hand edit reaches the controller through the dynamic watch on templates.
  live = get(kTemplate, "k8sdefinedlabels");
  // One edit to the metadata and one to the spec. The object was read again just before, so the
  // update carries a current resource version.
  live["metadata"]["labels"]["tier"] = "bronze";
  live["spec"]["targets"][0]["rego"] = "package edited";
  ASSERT_TRUE(direct().Update(ctx(), live));
  // Both edits have to be undone in the same read. The rego is only checked to have left the
  // edited text, not compared with the sample.
  EXPECT_TRUE(eventually([] {
    Json now = get(kTemplate, "k8sdefinedlabels");
    return kube::GetLabels(now).at("tier") == "gold" && now["spec"]["targets"][0]["rego"] != "package edited";
  }));
}

TEST_F(PolicyDefinitionSimTest, ASecondReconcileOfAnUnchangedIntentWritesNothing) {
  ASSERT_TRUE(create(definition("idle-template", kube::DumpJson(renamedTemplate("k8sidlelabels", "K8sIdleLabels")))));
  ASSERT_TRUE(eventually([] { return !get(kTemplate, "k8sidlelabels").is_null(); }));
  // The manager's controller handles the same intent meanwhile, so writes are counted under this
  // reconciler's own user agent.
  auto reconciler = ownReconciler("policydefinition-idle-test", nullptr);
  ASSERT_TRUE(reconciler);
  // The first rounds may still write while the cache catches up with the installed template. Each
  // round clears the request log first, so the loop ends on a reconcile that wrote nothing itself,
  // and the count is still zero for the check below.
  ASSERT_TRUE(eventually([&] {
    sim("DELETE", "/sim/requests");
    auto r = reconciler->Reconcile(ctx(), {"", "idle-template"});
    return r.has_value() && writes("policydefinition-idle-test") == 0;
  }));
  // Drops the lines of the settling rounds, so that the count below starts from an empty log.
  log_->Take();
  auto again = reconciler->Reconcile(ctx(), {"", "idle-template"});
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(writes("policydefinition-idle-test"), 0);
  EXPECT_EQ(log_->Count("updated policydefinition"), 0);
}

TEST_F(PolicyDefinitionSimTest, TextsThatDoNotDecodeFailTheirReconcileButNotThePruning) {
  // One text is empty and the other is valid YAML but not JSON. Both intents stay on the server
  // for the pruning part below, which has to step over them.
  ASSERT_TRUE(create(definition("text-empty", "")));
  ASSERT_TRUE(create(definition("text-yaml", "kind: ConstraintTemplate\n")));
  // An intent missing from the cache is handled as deleted, and that reconcile succeeds, so
  // calling too early would miss the decoding error.
  ASSERT_TRUE(
      eventually([] { return cached(kPolicyDefinition, "text-empty") && cached(kPolicyDefinition, "text-yaml"); }));
  auto reconciler = ownReconciler("policydefinition-text-test", nullptr);
  ASSERT_TRUE(reconciler);
  for (const char* name : {"text-empty", "text-yaml"}) {
    auto r = reconciler->Reconcile(ctx(), {"", name});
    ASSERT_FALSE(r) << name;
    // A search from position 0 that returns 0 means the message starts with this prefix; the
    // parser's own words follow it.
    EXPECT_EQ(r.error().Message().rfind("failed to unmarshal desiredPolicyDef into unstructured: ", 0), 0u)
        << r.error().Message();
  }

  // A template kind that only a deleted intent named goes, the undecodable intents are
  // skipped with a log line, and the constraint kinds of the other controller stay.
  const kube::GroupVersionKind required_labels{"constraints.gatekeeper.sh", "v1beta1", "K8sRequiredLabels"};
  Json constraint =
      *kube::ParseJson(ReadSample("opapolicy-k8srequiredlabels.json")["spec"]["policy"].get<std::string>());
  constraint["metadata"]["name"] = "kept-kind";
  ASSERT_TRUE(create(intent("kept-kind", kube::DumpJson(constraint))));
  // The kind has to be watched before the pruning runs, or its presence afterwards would prove
  // nothing.
  ASSERT_TRUE(eventually([&] { return watched(required_labels); }));
  Json tmpl = renamedTemplate("k8sbetalabels", "K8sBetaLabels");
  // A different version is a different watched kind. With v1 the other intents of the suite could
  // keep the watch alive, and the deletion would prune nothing.
  tmpl["apiVersion"] = "templates.gatekeeper.sh/v1beta1";
  ASSERT_TRUE(create(definition("beta-template", kube::DumpJson(tmpl))));
  const kube::GroupVersionKind beta{"templates.gatekeeper.sh", "v1beta1", "ConstraintTemplate"};
  ASSERT_TRUE(eventually([&] { return watched(beta); }));

  // Older lines of the same text are dropped, so a match below was logged after this point.
  log_->Take();
  ASSERT_TRUE(direct().Delete(ctx(), get(kPolicyDefinition, "beta-template")));
  EXPECT_TRUE(eventually([&] { return !watched(beta); }));
  EXPECT_TRUE(watched(required_labels)) << "constraint kinds are not this controller's to prune";
  // The reconcile logs what stays watched once the pruning is done, just after the watch
  // went: wait for the line.
  std::vector<Json> records;
  // Searches from the newest record back, so the list examined is the latest one logged.
  auto watching_line = [&] {
    return std::find_if(records.rbegin(), records.rend(),
                        [](const Json& r) { return r.value("msg", "") == "dynamically watching on"; });
  };
  EXPECT_TRUE(eventually([&] {
    // Take empties the captured log, so the records of each poll are gathered here. Otherwise a
    // line seen in one round would be gone in the next, and the unmarshal lines counted below
    // would be lost.
    for (Json& r : log_->Take()) records.push_back(std::move(r));
    return watching_line() != records.rend();
  }));
  const auto line = watching_line();
  ASSERT_NE(line, records.rend());
  EXPECT_NE(std::find((*line)["gvks"].begin(), (*line)["gvks"].end(), required_labels.String()), (*line)["gvks"].end());
  for (const auto& gvk : (*line)["gvks"]) EXPECT_NE(gvk, beta.String());
  // At least one line for each of the two undecodable intents. More are fine, as every pruning
  // pass may log them again.
  EXPECT_GE(std::count_if(records.begin(), records.end(),
                          [](const Json& r) {
                            return r.value("msg", "") == "failed to unmarshal desiredPolicyDefintion into unstructured";
                          }),
            2);
}

TEST_F(PolicyDefinitionSimTest, AnIntentForAnotherClusterIsReleasedNotSynced) {
  ASSERT_TRUE(
      create(definition("foreign-template", kube::DumpJson(renamedTemplate("k8sforeignlabels", "K8sForeignLabels")))));
  ASSERT_TRUE(eventually([] { return !get(kTemplate, "k8sforeignlabels").is_null(); }));
  Json intent = get(kPolicyDefinition, "foreign-template");
  // The suite runs as "cluster-here", so this value makes the intent foreign to the controller
  // that has already installed its template.
  intent["metadata"]["annotations"]["cluster-uid"] = "another-cluster";
  ASSERT_TRUE(direct().Update(ctx(), intent));

  // The intent itself goes away. The template is read only after that, so the checks below see it
  // in its released state.
  EXPECT_TRUE(eventually([] { return get(kPolicyDefinition, "foreign-template").is_null(); }));
  Json tmpl = get(kTemplate, "k8sforeignlabels");
  ASSERT_FALSE(tmpl.is_null()) << "the released template stays";
  const Json* refs = kube::NestedField(tmpl, {"metadata", "ownerReferences"});
  // Missing and empty owner lists both count as released. A leftover reference to the deleted
  // intent would let the garbage collector take the template.
  EXPECT_TRUE(refs == nullptr || refs->empty());
  EXPECT_FALSE(kube::GetLabels(tmpl).contains("orrin.corvex.io/crd-type"));
}

// An intent deleted while the cache's view of intents trails the server gets no template:
// one created for it would be collected at once, and the collector's delete would bring the
// intent back into a reconcile that creates it again, for as long as the cache trails.
TEST_F(PolicyDefinitionSimTest, AnIntentTheCacheStillHoldsAfterItsDeletionGetsNoTemplate) {
  ASSERT_TRUE(create(definition("gone-template", kube::DumpJson(renamedTemplate("k8sgonelabels", "K8sGoneLabels")))));
  ASSERT_TRUE(eventually([] { return !get(kTemplate, "k8sgonelabels").is_null(); }));
  // The intent must be in the cache before its watch is held back, since the lag would keep a late
  // arrival out as well.
  ASSERT_TRUE(eventually([] { return cached(kPolicyDefinition, "gone-template"); }));
  auto reconciler = ownReconciler("policydefinition-gone-test", nullptr);
  ASSERT_TRUE(reconciler);

  // Held back far longer than the collection below takes on a loaded machine (the test
  // ends the lag itself, which sends what is held at once): the reconcile must still find
  // the intent in the cache.
  ASSERT_TRUE(lagWatches("policydefinitions", 60000));
  sim("DELETE", "/sim/requests");
  ASSERT_TRUE(direct().Delete(ctx(), get(kPolicyDefinition, "gone-template")));
  // From here to the end of the lag, results are stored and not asserted: an ASSERT would leave
  // the test at once with the lag still on, and the following tests would run against a stale
  // cache.
  const bool collected = eventually([] { return get(kTemplate, "k8sgonelabels").is_null(); });
  // The template's collection must have reached the cache too: a reconcile that still finds
  // the template there finds it equal and writes nothing, which is not the case staged here.
  const bool collection_seen = collected && eventually([] { return !cached(kTemplate, "k8sgonelabels"); });
  // Read before the reconcile, to show that the deletion was still held back when it started.
  const bool still_cached = cached(kPolicyDefinition, "gone-template");
  auto r = reconciler->Reconcile(ctx(), {"", "gone-template"});
  const bool absent_after = get(kTemplate, "k8sgonelabels").is_null();
  // Taken before the lag ends, so the count below covers just the time in which the cache was
  // wrong about the intent.
  const Json log = requestLog();
  // Emptied before the held events are let go, so that the line awaited below comes from a
  // reconcile that finished after this point.
  log_->Take();
  endWatchLag();
  // The manager's own reconcile of the deletion, once the cache has it, is done before the
  // next test reads the log.
  EXPECT_TRUE(eventually([] { return log_->Count("dynamically watching on") >= 1; }));
  // The first three assertions check that the scene was set as intended; the outcome of the
  // reconcile is judged after them.
  ASSERT_TRUE(collected);
  ASSERT_TRUE(collection_seen) << "the cache still holds the collected template";
  ASSERT_TRUE(still_cached) << "the lag did not hold the deletion back";
  // It has to fail rather than skip quietly, and the message has to name the owner that is gone.
  ASSERT_FALSE(r) << "a reconcile of a deleted intent reported success";
  EXPECT_NE(r.error().Message().find("the controlling PolicyDefinition gone-template"), std::string::npos)
      << r.error().Message();
  EXPECT_TRUE(absent_after);
  // Counts the creates of all clients, so the manager's own reconciles are covered too. A template
  // that was created and collected again would slip past the check that it is absent, but not past
  // this one.
  const auto creates = std::count_if(log.begin(), log.end(), [](const Json& entry) {
    return entry.value("verb", "") == "create" && entry.value("resource", "") == "constrainttemplates";
  });
  EXPECT_EQ(creates, 0) << "templates created for a deleted intent";
}

TEST_F(PolicyDefinitionSimTest, TheDetachGateHoldsSyncsButNotThePruning) {
  detachconfig::DetachLock gate;
  // Locked before the reconciler first runs, so both calls below meet a closed gate.
  gate.Set();
  auto reconciler = ownReconciler("policydefinition-gate-test", &gate);
  ASSERT_TRUE(reconciler);
  // A deleted intent prunes the watches even while a detach holds the gate.
  log_->Take();
  auto missing = reconciler->Reconcile(ctx(), {"", "never-created"});
  ASSERT_TRUE(missing) << missing.error().Message();
  // Exactly one line: the pruning ran once, to its end, with the gate closed.
  EXPECT_EQ(log_->Count("dynamically watching on"), 1);

  // An existing intent is held: nothing is written for it.
  ASSERT_TRUE(
      create(definition("gated-template", kube::DumpJson(renamedTemplate("k8sgatedlabels", "K8sGatedLabels")))));
  // Without the wait the reconcile could miss the intent and take the path for deleted ones,
  // writing nothing for the wrong reason.
  ASSERT_TRUE(eventually([] { return cached(kPolicyDefinition, "gated-template"); }));
  sim("DELETE", "/sim/requests");
  auto held = reconciler->Reconcile(ctx(), {"", "gated-template"});
  ASSERT_TRUE(held) << held.error().Message();
  // A held reconcile succeeds and does not ask to be run again.
  EXPECT_FALSE(held->requeue);
  // Being held must not count as work in progress on the gate, and the reconcile must leave the
  // lock as it found it.
  EXPECT_TRUE(gate.HasSynced()) << "no reconcile is left counted on the gate";
  EXPECT_TRUE(gate.IsLocked());
  // The suite's own controller has no gate and may well install this template, so the check goes
  // by this reconciler's user agent and not by the template being absent.
  EXPECT_EQ(writes("policydefinition-gate-test"), 0);
}

// The PodSecurityPolicy rule, on a server old enough to serve the kind.
class PodSecurityPolicyRuleTest : public ::testing::Test {};

TEST_F(PodSecurityPolicyRuleTest, InstalledOnlyBelowV125) {
  if (!kube::testing::KubeSimProcess::Available()) SKIP_OR_FAIL_UNDER_CI("kube-sim is not built");
  // This test starts a simulator of its own because PodSecurityPolicy was removed in Kubernetes
  // v1.25, and the suite's default setup is not used here.
  kube::testing::KubeSimProcess sim(
      {"--version", "v1.24.9", "--crds", std::string(RULEWARDEN_SOURCE_DIR) + "/deploy/crds"});
  ASSERT_TRUE(sim.Ready()) << sim.Error();
  auto config = sim.RestConfig();
  ASSERT_TRUE(config);
  auto client = kube::NewDirectClient(*config);
  ASSERT_TRUE(client);
  kube::ManagerOptions options;
  // "0" turns the metrics listener off, so no port is needed.
  options.metrics_bind_address = "0";
  options.scheme = std::make_shared<kube::Scheme>();
  ASSERT_TRUE(apis::AddToScheme(*options.scheme));
  auto manager = kube::Manager::New(*config, options);
  ASSERT_TRUE(manager);
  // The manager is never started; it only supplies the cache that the watch manager is built on.
  // Reads and writes go straight to the server, so no waiting for a cache is needed.
  kube::WatchManager watches((*manager)->GetCache(), kube::log::Logger());

  const kube::GroupVersionKind psp_kind{"policy", "v1beta1", "PodSecurityPolicy"};
  const Json psp = {{"apiVersion", "policy/v1beta1"},
                    {"kind", "PodSecurityPolicy"},
                    {"metadata", {{"name", "restricted"}}},
                    {"spec",
                     {{"privileged", false},
                      {"seLinux", {{"rule", "RunAsAny"}}},
                      {"runAsUser", {{"rule", "MustRunAsNonRoot"}}},
                      {"supplementalGroups", {{"rule", "RunAsAny"}}},
                      {"fsGroup", {{"rule", "RunAsAny"}}}}}};
  Json intent = definition("restricted", kube::DumpJson(psp));
  ASSERT_TRUE((*client)->Create(kube::Context::Background(), intent));

  // A failed read of any kind counts as absent.
  auto exists = [&] {
    Json obj = Json::object();
    kube::SetGVK(obj, psp_kind);
    return (*client)->Get(kube::Context::Background(), {"", "restricted"}, obj).has_value();
  };
  // The order matters: v1.24.9 comes last because it is the one that installs the policy, and a
  // policy left by an earlier round would make the absence checks fail. v1.25.0 is the first
  // version past the limit.
  for (const char* server : {"v1.25.0", "v1.30.2", "v1.24.9"}) {
    SCOPED_TRACE(server);
    // Each round registers under its own name, such as "psp-v1.25.0", since all three share one
    // watch manager.
    auto registrar = watches.NewRegistrar(std::string("psp-") + server, std::make_shared<kube::EventChannel>(8));
    ASSERT_TRUE(registrar);
    // Only the version told to the reconciler changes; the simulator stays at v1.24.9 and serves
    // the kind throughout. An absent policy is thus the reconciler's decision and not a refusal by
    // the server.
    ReconcilePolicyDefinition reconciler(Dependencies{.intent = {.client = **client,
                                                                 .scheme = *options.scheme,
                                                                 .detachLock = nullptr,
                                                                 .clusterUID = kClusterUID,
                                                                 .updateClusterUID = {}},
                                                      .watcher = *registrar,
                                                      .watchManager = watches,
                                                      .serverVersion = version(server)});
    auto r = reconciler.Reconcile(kube::Context::Background(), {"", "restricted"});
    // Leaving the policy out is a success and not an error, on the newer versions too.
    ASSERT_TRUE(r) << r.error().Message();
    // Expected to be false, false and then true over the three rounds.
    EXPECT_EQ(exists(), std::string(server) == "v1.24.9");
  }
}

}  // namespace
}  // namespace rulewarden::policydefinition
