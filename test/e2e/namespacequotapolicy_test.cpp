// The NamespaceQuotaPolicy controller on a running manager against kube-sim: quotas written
// into exactly the selected, non-privileged namespaces, owned, labelled and annotated;
// relabelled namespaces gaining and losing them; deleted quotas restored; other owners'
// quotas reported or left alone; the generation rule; joined failures; bad input refused
// before any namespace is touched; idle reconciles that write nothing; release on detach.
// Each test selects its namespaces by a label value of its own, so tests do not meet.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "controller/detachconfig/detachconfig_reconciler.h"
#include "controller/namespacequotapolicy/namespacequotapolicy_internal.h"
#include "e2e/gatekeeper_manager_suite.h"
#include "kube/log/global.h"
#include "support/captured_log.h"
#include "support/eventually.h"

namespace rulewarden::namespacequotapolicy {
namespace {

using kube::Json;
using kube::testing::eventually;

// Exercises the quota controller in two ways against one simulated API server: through the manager
// started for the whole suite, by writing objects and polling for the outcome, and through
// reconcilers built by the tests, whose Reconcile call returns a result to check at once. Tests
// write and read objects with the direct client, while the reconcilers read the manager's cache,
// so a test waits for the cache to catch up before calling Reconcile. Write counts come from the
// server's request log, which tests reset just before the step they measure. Cluster state carries
// over from test to test.
constexpr char kClusterUID[] = "cluster-here";
// Label key that, with the value "orrin-managed", marks a quota as the agent's own. Tests expect
// it on quotas a policy wrote and expect it gone after a release.
constexpr char kMarker[] = "orrin.corvex.io/crd-type";
const kube::GroupVersionKind kPolicyKind{"intents.orrin.corvex.io", "v1alpha1", "NamespaceQuotaPolicy"};
const kube::GroupVersionKind kQuotaKind{"", "v1", "ResourceQuota"};
const kube::GroupVersionKind kNamespaceKind{"", "v1", "Namespace"};

Json quotaObject(const std::string& name, const Json& hard = {{"cpu", "2"}, {"memory", "1024Mi"}}) {
  return {{"apiVersion", "v1"},
          {"kind", "ResourceQuota"},
          {"metadata", {{"name", name}, {"labels", {{"tier", "gold"}}}, {"annotations", {{"owner-team", "platform"}}}}},
          {"spec", {{"hard", hard}}}};
}

// Matches the "quota-test" label that createNamespace and relabel set, so the same value in both
// places ties a policy to its namespaces.
Json selectorFor(const std::string& value) { return {{"matchLabels", {{"quota-test", value}}}}; }

// The quota may be any JSON value, not just a ResourceQuota: the bad-input cases pass a
// LimitRange, null and an empty object. Metadata has no namespace because the policy is
// cluster-scoped.
Json policyObject(const std::string& name, const Json& selector, const Json& quota) {
  return {{"apiVersion", "intents.orrin.corvex.io/v1alpha1"},
          {"kind", "NamespaceQuotaPolicy"},
          {"metadata", {{"name", name}}},
          {"spec", {{"namespaceSelector", selector}, {"policy", quota}}}};
}

// The helpers are static so that the captureless lambdas given to eventually() can call them, and
// so that the suite-level setup can share the logger pointers with the tests.
class NamespaceQuotaPolicySimTest : public testing::GatekeeperManagerSuite {
 protected:
  static void SetUpTestSuite() {
    // The current global logger is copied before it is replaced, and the replacement comes before
    // StartSuite so that the controller's records from its start onwards land in the captured log.
    previous_logger_ = new kube::log::Logger(kube::log::Global());
    log_ = new kube::testing::CapturedLog();
    kube::log::SetGlobal(log_->Logger());
    // The controller runs as the cluster kClusterUID; a policy whose "cluster-uid" annotation
    // names another cluster is foreign to it.
    StartSuite(
        [](kube::Manager& manager, kube::WatchManager&) { return Add(manager, nullptr, kClusterUID, {}).has_value(); });
  }

  static void TearDownTestSuite() {
    // The manager stops first because its controllers may still be logging; the captured log can
    // be deleted once nothing writes to it and the former logger is back in place.
    StopSuite();
    kube::log::SetGlobal(*previous_logger_);
    delete previous_logger_;
    delete log_;
  }

  // A reconciler of its own over the suite's cache, whose writes carry user_agent.
  static std::shared_ptr<ReconcileNamespaceQuotaPolicy> ownReconciler(const std::string& user_agent) {
    // The separate user agent tells this reconciler's writes from those of the manager's
    // controller, which works on the same policies at the same time. Without a client the result
    // is null, which callers assert on.
    kube::Client* client = cachedClientAs(user_agent);
    if (client == nullptr) return nullptr;
    return std::make_shared<ReconcileNamespaceQuotaPolicy>(
        intentreconcile::Dependencies{.client = *client,
                                      .scheme = manager_->GetScheme(),
                                      .detachLock = nullptr,
                                      .clusterUID = kClusterUID,
                                      .updateClusterUID = {}});
  }

  // A failed assertion in here ends this helper, not the test that called it.
  static void createNamespace(const std::string& name, const std::string& selected_by) {
    Json ns = {{"apiVersion", "v1"},
               {"kind", "Namespace"},
               {"metadata", {{"name", name}, {"labels", {{"quota-test", selected_by}}}}}};
    auto created = direct().Create(ctx(), ns);
    // A namespace such as kube-system may exist already. Create then leaves its labels as they
    // were, so relabel has to set the selecting one.
    ASSERT_TRUE(created || kube::IsAlreadyExists(created.error())) << created.error().Message();
    if (!created) relabel(name, selected_by);
    // A policy created next must find the namespace in the manager's cache: one that settles
    // on a view without it reports "Complete", and only the namespace's own event, a moment
    // later, brings its quota.
    ASSERT_TRUE(eventually([&] {
      // Finding the namespace is not enough: after a relabel the cache may still hold it with the
      // old value, so the label is compared too.
      Json cached = Json::object();
      kube::SetGVK(cached, {"", "v1", "Namespace"});
      return manager_->GetClient().Get(ctx(), {"", name}, cached).has_value() &&
             kube::NestedStringOr(cached, {"metadata", "labels", "quota-test"}) == selected_by;
    })) << name;
  }

  // Reads, changes and updates in a single try. The object carries the resourceVersion just read,
  // so another write in between makes the update fail with a conflict.
  static void relabel(const std::string& name, const std::string& selected_by) {
    Json ns = get(kNamespaceKind, name);
    ASSERT_FALSE(ns.is_null()) << name;
    ns["metadata"]["labels"]["quota-test"] = selected_by;
    ASSERT_TRUE(direct().Update(ctx(), ns));
  }

  // A quota controlled by the ConfigMap "quota-owner" of its namespace, as another
  // controller's quota would be.
  static bool createForeignQuota(const std::string& ns, const std::string& name, const Json& hard) {
    Json owner = {
        {"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"metadata", {{"name", "quota-owner"}, {"namespace", ns}}}};
    // The ConfigMap goes first because the reference below needs the uid that the server gives it.
    // A second call for the same namespace returns false, since the ConfigMap then exists already.
    if (!direct().Create(ctx(), owner)) return false;
    Json owned = quotaObject(name, hard);
    owned["metadata"]["namespace"] = ns;
    // "controller": true is what makes this a quota under another controller. An object can have
    // one controlling owner, so the policy cannot add itself as a second.
    owned["metadata"]["ownerReferences"] = Json::array({{{"apiVersion", "v1"},
                                                         {"kind", "ConfigMap"},
                                                         {"name", "quota-owner"},
                                                         {"uid", kube::GetUID(owner)},
                                                         {"controller", true}}});
    return create(owned).has_value();
  }

  // Null covers a failed read of whatever cause, not just a missing quota.
  static Json quotaIn(const std::string& ns, const std::string& name) {
    Json obj = Json::object();
    kube::SetGVK(obj, kQuotaKind);
    if (!direct().Get(ctx(), {ns, name}, obj)) return nullptr;
    return obj;
  }

  // Gives null both when the policy cannot be read and when it has no status yet, so tests can
  // poll from the moment they create the policy.
  static Json statusOf(const std::string& policy) {
    Json obj = get(kPolicyKind, policy);
    return obj.is_null() ? Json() : obj.value("status", Json());
  }

  static std::string stateOf(const std::string& policy) {
    return kube::NestedStringOr(statusOf(policy), {"computedState"});
  }

  static std::string messageOf(const std::string& policy) {
    // Kept in a local because the conditions pointer below points into it; a temporary would be
    // gone by the time it is read.
    const Json status = statusOf(policy);
    const Json* conditions = kube::NestedField(status, {"conditions"});
    if (conditions == nullptr || !conditions->is_array() || conditions->empty()) return "";
    return conditions->at(0).value("message", "");
  }

  // Writes of quotas in the namespace, by anyone, since the request log was last reset.
  static int quotaWritesIn(const std::string& ns) {
    int n = 0;
    // Entries are matched by resource and namespace, not by policy or user agent, so the count has
    // meaning when the namespace belongs to one test.
    for (const auto& entry : requestLog()) {
      if (isWrite(entry) && entry.value("resource", "") == "resourcequotas" && entry.value("namespace", "") == ns) ++n;
    }
    return n;
  }

  // Whether the manager's cache holds the policy in the given state.
  static bool cachedInState(const std::string& policy, const std::string& state) {
    // Asks the cache rather than the server, because that is where a reconciler reads the policy.
    // stateOf may already show a state that the next Reconcile call would not yet see.
    Json obj = Json::object();
    kube::SetGVK(obj, kPolicyKind);
    if (!manager_->GetClient().Get(ctx(), {"", policy}, obj)) return false;
    return kube::NestedStringOr(obj, {"status", "computedState"}) == state;
  }

  // Both objects are allocated in SetUpTestSuite and deleted in TearDownTestSuite, so they outlive
  // the single tests.
  static inline kube::log::Logger* previous_logger_ = nullptr;
  static inline kube::testing::CapturedLog* log_ = nullptr;
};

// Five namespaces carry the selected label, three of them privileged by name, and a sixth carries
// another value. Quotas are expected in the two ordinary ones alone.
TEST_F(NamespaceQuotaPolicySimTest, QuotasAppearInExactlyTheSelectedNamespacesOwnedLabelledAndAnnotated) {
  for (const char* ns : {"appear-a", "appear-b", "kube-system", "corvex-system-appear", "plume-system-appear"}) {
    createNamespace(ns, "appear");
  }
  createNamespace("appear-off", "something-else");
  ASSERT_TRUE(create(policyObject("appear", selectorFor("appear"), quotaObject("appear-quota"))));
  // "Complete" is the closing status, written after the quotas, so the checks below can read them
  // without polling.
  ASSERT_TRUE(eventually([] { return stateOf("appear") == "Complete"; })) << statusOf("appear");

  const Json policy = get(kPolicyKind, "appear");
  for (const char* ns : {"appear-a", "appear-b"}) {
    SCOPED_TRACE(ns);
    const Json quota = quotaIn(ns, "appear-quota");
    ASSERT_FALSE(quota.is_null());
    // The whole map is compared, so a stray label would fail too: "tier" comes from the policy's
    // quota and the marker from the controller. The annotation below holds "1", the generation of
    // a policy that was never edited.
    EXPECT_EQ(kube::GetLabels(quota), (kube::StringMap{{"tier", "gold"}, {kMarker, "orrin-managed"}}));
    EXPECT_EQ(kube::GetAnnotations(quota), (kube::StringMap{{"owner-team", "platform"}, {"ns-quota-generation", "1"}}));
    const Json& refs = quota["metadata"]["ownerReferences"];
    ASSERT_EQ(refs.size(), 1u);
    EXPECT_EQ(refs[0]["apiVersion"], "intents.orrin.corvex.io/v1alpha1");
    EXPECT_EQ(refs[0]["kind"], "NamespaceQuotaPolicy");
    EXPECT_EQ(refs[0]["name"], "appear");
    EXPECT_EQ(refs[0]["uid"], kube::GetUID(policy));
    EXPECT_EQ(refs[0]["controller"], true);
    EXPECT_EQ(refs[0]["blockOwnerDeletion"], true);
    // The policy says 1024Mi; 1024 Mi make 1 Gi, which is how the server stores it.
    EXPECT_EQ(quota["spec"]["hard"], (Json{{"cpu", "2"}, {"memory", "1Gi"}}));
  }
  // Absence is checked after "Complete"; any earlier, it would hold just because the controller
  // had not run yet.
  for (const char* ns : {"appear-off", "kube-system", "corvex-system-appear", "plume-system-appear"}) {
    EXPECT_TRUE(quotaIn(ns, "appear-quota").is_null()) << ns;
  }
  const Json& status = policy["status"];
  EXPECT_EQ(status["observedGeneration"], 1);
  ASSERT_EQ(status["conditions"].size(), 1u);
  EXPECT_EQ(status["conditions"][0]["type"], "Ready");
  EXPECT_EQ(status["conditions"][0]["status"], "True");
  EXPECT_EQ(status["conditions"][0]["reason"], "NamespaceQuotaPolicyApplied");
  EXPECT_EQ(status["conditions"][0]["message"], "Required ResourceQuotas were created");
}

// Covers the events that must bring a policy back to work: a namespace gaining the label, one
// losing it, a new namespace that is already labelled, and a quota deleted by hand.
TEST_F(NamespaceQuotaPolicySimTest, FollowsNamespaceLabelsAndRestoresDeletedQuotas) {
  createNamespace("follow-a", "follow");
  createNamespace("follow-b", "follow");
  // Exists unselected before the policy does, so its quota can come from the later relabel and not
  // from its creation, which follow-new covers.
  createNamespace("follow-c", "not-yet");
  ASSERT_TRUE(create(policyObject("follow", selectorFor("follow"), quotaObject("follow-quota"))));
  ASSERT_TRUE(eventually([] { return !quotaIn("follow-a", "follow-quota").is_null(); }));
  ASSERT_TRUE(eventually([] { return !quotaIn("follow-b", "follow-quota").is_null(); }));

  relabel("follow-c", "follow");
  EXPECT_TRUE(eventually([] { return !quotaIn("follow-c", "follow-quota").is_null(); }));
  relabel("follow-a", "left");
  EXPECT_TRUE(eventually([] { return quotaIn("follow-a", "follow-quota").is_null(); }));
  createNamespace("follow-new", "follow");
  EXPECT_TRUE(eventually([] { return !quotaIn("follow-new", "follow-quota").is_null(); }));

  const Json deleted = quotaIn("follow-b", "follow-quota");
  ASSERT_TRUE(direct().Delete(ctx(), deleted));
  EXPECT_TRUE(eventually([&] {
    const Json back = quotaIn("follow-b", "follow-quota");
    // A new uid proves that the quota was made again; by name alone, the old object could still
    // pass.
    return !back.is_null() && kube::GetUID(back) != kube::GetUID(deleted);
  }));
  EXPECT_TRUE(eventually([] { return stateOf("follow") == "Complete"; })) << statusOf("follow");
}

// One quota name meets four situations: another controller's quota in a selected namespace, no
// quota in a second selected one, and a user's quota and a marked one where the policy does not
// apply. The outcomes are, in that order, reported, created, kept and deleted.
TEST_F(NamespaceQuotaPolicySimTest, QuotasOfOtherOwnersAreReportedOrLeftAlone) {
  createNamespace("foreign-owned", "foreign");
  createNamespace("foreign-plain", "foreign");
  createNamespace("foreign-user", "elsewhere");
  createNamespace("foreign-legacy", "elsewhere");
  // Another controller's quota where the policy wants its own, with other limits.
  ASSERT_TRUE(createForeignQuota("foreign-owned", "shared-quota", {{"cpu", "9"}}));
  // A team's own quota of the same name where the policy does not apply.
  Json users = quotaObject("shared-quota", {{"cpu", "1"}});
  // Replaces the metadata as a whole, which drops the sample's label and annotation and leaves
  // neither marker nor owner to tie this quota to the agent.
  users["metadata"] = {{"name", "shared-quota"}, {"namespace", "foreign-user"}};
  ASSERT_TRUE(create(users));
  // One the agent wrote before quotas carried an owner: only the marker says so.
  Json legacy = quotaObject("shared-quota", {{"cpu", "1"}});
  legacy["metadata"] = {
      {"name", "shared-quota"}, {"namespace", "foreign-legacy"}, {"labels", {{kMarker, "orrin-managed"}}}};
  ASSERT_TRUE(create(legacy));

  ASSERT_TRUE(create(policyObject("foreign", selectorFor("foreign"), quotaObject("shared-quota"))));
  ASSERT_TRUE(eventually([] { return stateOf("foreign") == "Error"; })) << statusOf("foreign");
  const std::string message = messageOf("foreign");
  // rfind with position 0 matches at the start of the text alone, so a result of 0 means "starts
  // with".
  EXPECT_EQ(message.rfind("Error: failed to apply ResourceQuota to foreign-owned: ", 0), 0u) << message;
  EXPECT_NE(message.find("already owned by another ConfigMap controller quota-owner"), std::string::npos) << message;
  // The healthy namespace must not be listed among the failures.
  EXPECT_EQ(message.find("foreign-plain"), std::string::npos) << message;

  EXPECT_FALSE(quotaIn("foreign-plain", "shared-quota").is_null()) << "the other namespaces are still handled";
  // Polled for, because the policy's state tells nothing about cleanup in a namespace it does not
  // select.
  EXPECT_TRUE(eventually([] { return quotaIn("foreign-legacy", "shared-quota").is_null(); }));
  const Json kept = quotaIn("foreign-user", "shared-quota");
  ASSERT_FALSE(kept.is_null()) << "a quota the agent did not make is never deleted";
  EXPECT_EQ(kept["spec"]["hard"]["cpu"], "1");
  // The log record shows that the controller came across such a quota and chose to leave it. The
  // quota's survival alone could also mean that it had not been reached yet.
  EXPECT_GE(log_->Count("leaving ResourceQuota that the policy did not create"), 1);
  const Json still_owned = quotaIn("foreign-owned", "shared-quota");
  // Still 9 and not the 2 of the policy's quota, so the reported conflict changed nothing.
  EXPECT_EQ(still_owned["spec"]["hard"]["cpu"], "9");
  EXPECT_EQ(still_owned["metadata"]["ownerReferences"][0]["name"], "quota-owner");
}

// The "ns-quota-generation" annotation records which policy generation wrote the quota. The test
// goes from 1 at creation to 2 with new limits, stays at 2 when labels alone change in generation
// 3, is set by hand to 4 and left alone, then is set to 3 and the quota is rewritten.
TEST_F(NamespaceQuotaPolicySimTest, ANewerGenerationIsNeverOverwrittenByAnOlderOne) {
  createNamespace("generation-a", "generation");
  const Json policy = policyObject("generation", selectorFor("generation"), quotaObject("generation-quota"));
  ASSERT_TRUE(create(policy));
  auto annotation = [] {
    return kube::NestedStringOr(quotaIn("generation-a", "generation-quota"),
                                {"metadata", "annotations", "ns-quota-generation"});
  };
  ASSERT_TRUE(eventually([&] { return annotation() == "1"; }));

  // New limits rewrite the quota under the new generation.
  ASSERT_TRUE(eventually([] {
    // Each try reads the policy again, because repeating an update with an outdated
    // resourceVersion would conflict every time.
    Json fresh = get(kPolicyKind, "generation");
    fresh["spec"]["policy"]["spec"]["hard"]["cpu"] = "3";
    return direct().Update(ctx(), fresh).has_value();
  }));
  EXPECT_TRUE(eventually([&] {
    return annotation() == "2" && quotaIn("generation-a", "generation-quota")["spec"]["hard"]["cpu"] == "3";
  }));

  // New labels alone do not: the live quota keeps what it has.
  // The manager's controller writes the status meanwhile: retry on its conflicts.
  ASSERT_TRUE(eventually([] {
    Json fresh = get(kPolicyKind, "generation");
    fresh["spec"]["policy"]["metadata"]["labels"]["tier"] = "silver";
    return direct().Update(ctx(), fresh).has_value();
  }));
  ASSERT_TRUE(eventually([] {
    Json obj = Json::object();
    kube::SetGVK(obj, kPolicyKind);
    // The quota's labels lie inside the policy's spec, so editing them raises the generation as
    // well: 1 at creation, 2 with the new limits, 3 now.
    return manager_->GetClient().Get(ctx(), {"", "generation"}, obj).has_value() && kube::GetGeneration(obj) == 3;
  }));
  auto reconciler = ownReconciler("nsquota-generation-test");
  ASSERT_TRUE(reconciler);
  sim("DELETE", "/sim/requests");
  // In a request the name is the policy's, and the namespace picks one namespace to handle; left
  // empty, it stands for the policy as a whole.
  auto relabelled = reconciler->Reconcile(ctx(), {"", "generation"});
  ASSERT_TRUE(relabelled) << relabelled.error().Message();
  EXPECT_EQ(quotaWritesIn("generation-a"), 0);
  // The policy is at generation 3, but the annotation stays at 2 because the quota was not
  // written.
  EXPECT_EQ(annotation(), "2");
  EXPECT_EQ(kube::GetLabels(quotaIn("generation-a", "generation-quota")).at("tier"), "gold");

  // A quota written by a later generation (4) is left as it is by generation 3 ...
  Json live = quotaIn("generation-a", "generation-quota");
  live["metadata"]["annotations"]["ns-quota-generation"] = "4";
  live["spec"]["hard"]["cpu"] = "7";
  ASSERT_TRUE(direct().Update(ctx(), live));
  // The reconciler judges the quota by its cached copy; with the old one, still at 2, the rule for
  // newer generations would not be tested. A cache miss becomes a null value and so counts as not
  // there yet.
  ASSERT_TRUE(eventually([] {
    return kube::NestedStringOr(*manager_->GetClient()
                                     .GetShared(ctx(), kQuotaKind, {"generation-a", "generation-quota"})
                                     .value_or(std::make_shared<const Json>()),
                                {"metadata", "annotations", "ns-quota-generation"}) == "4";
  }));
  sim("DELETE", "/sim/requests");
  auto r = reconciler->Reconcile(ctx(), {"generation-a", "generation"});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(quotaWritesIn("generation-a"), 0);
  EXPECT_EQ(quotaIn("generation-a", "generation-quota")["spec"]["hard"]["cpu"], "7");

  // ... and rewritten once its record says generation 3.
  live = quotaIn("generation-a", "generation-quota");
  live["metadata"]["annotations"]["ns-quota-generation"] = "3";
  ASSERT_TRUE(direct().Update(ctx(), live));
  // Equal generations do not protect a quota: annotation 3 meets policy generation 3, the limits
  // differ, and cpu goes from 7 back to the policy's 3. The update just made is the event that
  // brings the manager's controller here.
  EXPECT_TRUE(eventually([&] {
    return quotaIn("generation-a", "generation-quota")["spec"]["hard"]["cpu"] == "3" && annotation() == "3";
  }));
}

TEST_F(NamespaceQuotaPolicySimTest, FailuresInTwoNamespacesComeBackAsOneJoinedError) {
  for (const char* ns : {"failing-a", "failing-b", "failing-c"}) createNamespace(ns, "failing");
  for (const char* ns : {"failing-a", "failing-b"}) {
    // Each fault is bound to one namespace, so failing-c stays writable, and its message names
    // that namespace so that the joined error can be traced back. The high count outlasts the
    // controller's retries.
    sim("POST", "/sim/faults",
        Json{{"verb", "create"},
             {"resource", "resourcequotas"},
             {"namespace", ns},
             {"count", 100000},
             {"code", 500},
             {"message", std::string("disk full in ") + ns}}
            .dump());
  }
  ASSERT_TRUE(create(policyObject("failing", selectorFor("failing"), quotaObject("failing-quota"))));
  // A failure in one namespace must not end the work on the others.
  EXPECT_TRUE(eventually([] { return !quotaIn("failing-c", "failing-quota").is_null(); }));

  auto reconciler = ownReconciler("nsquota-failing-test");
  ASSERT_TRUE(reconciler);
  auto r = reconciler->Reconcile(ctx(), {"", "failing"});
  ASSERT_FALSE(r);
  const std::string text = r.error().Message();
  // Expected form: "failed to apply ResourceQuota to failing-a: ..., failed to apply ResourceQuota
  // to failing-b: ...". Searching for the second part with its leading comma checks the separator
  // and the order together.
  const auto second = text.find(", failed to apply ResourceQuota to failing-b: ");
  EXPECT_EQ(text.rfind("failed to apply ResourceQuota to failing-a: ", 0), 0u) << text;
  ASSERT_NE(second, std::string::npos) << text;
  EXPECT_NE(text.find("disk full in failing-a"), std::string::npos) << text;
  EXPECT_NE(text.find("disk full in failing-b", second), std::string::npos) << text;
  EXPECT_EQ(text.find("failing-c"), std::string::npos) << text;
  // The manager's controller writes this status as well, so comparing the whole text relies on
  // both reconcilers joining the failures in the same order.
  EXPECT_TRUE(eventually([&] { return messageOf("failing") == "Error: " + text; })) << statusOf("failing");
  EXPECT_EQ(stateOf("failing"), "Error") << statusOf("failing");

  // Success in one namespace does not report the policy complete while others fail.
  ASSERT_TRUE(eventually([] { return cachedInState("failing", "Error"); }));
  // Handles failing-c alone, whose quota is fine, yet returns the error of the other two.
  auto single = reconciler->Reconcile(ctx(), {"failing-c", "failing"});
  ASSERT_FALSE(single);
  EXPECT_EQ(single.error().Message(), text);
  EXPECT_EQ(stateOf("failing"), "Error");

  sim("DELETE", "/sim/faults");
  // Retried because the manager's controller is recovering the same policy at the same time, and
  // one of the two may meet the other's write as a conflict.
  EXPECT_TRUE(eventually([&] { return reconciler->Reconcile(ctx(), {"", "failing"}).has_value(); }));
  EXPECT_TRUE(eventually([] { return stateOf("failing") == "Complete"; })) << statusOf("failing");
  EXPECT_FALSE(quotaIn("failing-a", "failing-quota").is_null());
  EXPECT_FALSE(quotaIn("failing-b", "failing-quota").is_null());
}

TEST_F(NamespaceQuotaPolicySimTest, BadInputFailsBeforeAnyNamespaceIsTouchedAndAGoodEditRecovers) {
  createNamespace("bad-input", "bad");
  Json limit_range = {{"apiVersion", "v1"},
                      {"kind", "LimitRange"},
                      {"metadata", {{"name", "bad-kind"}}},
                      {"spec", {{"limits", Json::array({{{"type", "Container"}, {"max", {{"cpu", "1"}}}}})}}}};
  const Json good = selectorFor("bad");
  // Adds the bad expression to a selector that matches the bad-input namespace. If the expression
  // were dropped instead of refused, a quota would appear there and the write count at the end
  // would show it.
  auto withExpression = [&](Json expression) {
    Json s = good;
    s["matchExpressions"] = Json::array({std::move(expression)});
    return s;
  };
  struct Case {
    std::string policy;
    Json selector;
    Json quota;
    std::string error;  // the start of the reconcile's error text
  };
  // The first four cases break the quota and keep a good selector. The last three keep a good
  // quota and break the selector: an unknown operator, In without values, and a label value with
  // characters that labels do not allow.
  const std::vector<Case> cases = {
      {"bad-kind", good, limit_range,
       "failed to extract resource quota: wrong gvk for resourceQuota: /v1, Kind=LimitRange"},
      {"bad-empty", good, nullptr,
       "failed to extract resource quota: expected RawExtension to be in serialized format"},
      {"bad-no-kind", good, Json::object(), "failed to extract resource quota: wrong gvk for resourceQuota: /, Kind="},
      {"bad-amount", good, quotaObject("bad-amount", {{"cpu", "two"}}),
       "failed to extract resource quota: failed to unmarshall resource quota object: "},
      {"bad-operator", withExpression({{"key", "team"}, {"operator", "Equals"}, {"values", {"a"}}}),
       quotaObject("bad-operator"), "failed to convert label selector: "},
      {"bad-in", withExpression({{"key", "team"}, {"operator", "In"}, {"values", Json::array()}}),
       quotaObject("bad-in"), "failed to convert label selector: "},
      {"bad-value",
       {{"matchLabels", {{"quota-test", "not a label value!"}}}},
       quotaObject("bad-value"),
       "failed to convert label selector: "},
  };
  auto reconciler = ownReconciler("nsquota-bad-input-test");
  ASSERT_TRUE(reconciler);
  sim("DELETE", "/sim/requests");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.policy);
    ASSERT_TRUE(create(policyObject(c.policy, c.selector, c.quota)));
    // A reconcile that ran before the cache held the policy would not find it, and so could not
    // return the error under test.
    ASSERT_TRUE(eventually([&] {
      Json obj = Json::object();
      kube::SetGVK(obj, kPolicyKind);
      return manager_->GetClient().Get(ctx(), {"", c.policy}, obj).has_value();
    }));
    auto r = reconciler->Reconcile(ctx(), {"", c.policy});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message().rfind(c.error, 0), 0u) << r.error().Message();
    EXPECT_TRUE(eventually([&] { return stateOf(c.policy) == "Error"; })) << statusOf(c.policy);
    EXPECT_EQ(messageOf(c.policy), "Error: " + r.error().Message());
  }
  // The log was reset before the loop, so this covers all the cases and both reconcilers, the
  // manager's included.
  EXPECT_EQ(quotaWritesIn("bad-input"), 0);

  Json fixed = get(kPolicyKind, "bad-kind");
  // The same policy is repaired in place, which shows that an earlier refusal does not keep a
  // later edit from being applied.
  fixed["spec"]["policy"] = quotaObject("bad-kind");
  ASSERT_TRUE(direct().Update(ctx(), fixed));
  EXPECT_TRUE(eventually([] { return stateOf("bad-kind") == "Complete"; })) << statusOf("bad-kind");
  EXPECT_FALSE(quotaIn("bad-input", "bad-kind").is_null());
}

TEST_F(NamespaceQuotaPolicySimTest, ASettledPolicyIsReconciledWithoutAWrite) {
  createNamespace("idle-a", "idle");
  // Spellings the API server rewrites: 1024Mi is kept as 1Gi, 0.5 as 500m, 2000m as 2.
  ASSERT_TRUE(
      create(policyObject("idle", selectorFor("idle"),
                          quotaObject("idle-quota", {{"memory", "1024Mi"}, {"cpu", "0.5"}, {"pods", "2000m"}}))));
  ASSERT_TRUE(eventually([] { return stateOf("idle") == "Complete"; })) << statusOf("idle");
  // The live limits now differ in spelling from the policy's. A comparison by text would find a
  // difference on each reconcile and write the quota again; the amounts are equal.
  EXPECT_EQ(quotaIn("idle-a", "idle-quota")["spec"]["hard"], (Json{{"memory", "1Gi"}, {"cpu", "500m"}, {"pods", "2"}}));
  ASSERT_TRUE(eventually([] { return cachedInState("idle", "Complete"); }));

  auto reconciler = ownReconciler("nsquota-idle-test");
  ASSERT_TRUE(reconciler);
  sim("DELETE", "/sim/requests");
  auto first = reconciler->Reconcile(ctx(), {"", "idle"});
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_LE(writes("nsquota-idle-test"), 1) << "at most the status";
  // The first run may have written the status, so the cache has to be settled again before the
  // runs that must write nothing.
  ASSERT_TRUE(eventually([] { return cachedInState("idle", "Complete"); }));
  sim("DELETE", "/sim/requests");
  // Both kinds of request are tried, the whole policy and a single namespace.
  for (const kube::Request& request : {kube::Request{"", "idle"}, kube::Request{"idle-a", "idle"}}) {
    auto again = reconciler->Reconcile(ctx(), request);
    ASSERT_TRUE(again) << again.error().Message();
  }
  EXPECT_EQ(writes("nsquota-idle-test"), 0);

  // A namespace that is gone ends its request quietly, without a status write.
  auto gone = reconciler->Reconcile(ctx(), {"idle-never-created", "idle"});
  ASSERT_TRUE(gone) << gone.error().Message();
  EXPECT_EQ(writes("nsquota-idle-test"), 0);
}

// An edit that selects the same namespaces with the same quota writes no quota, but the
// status still has to say that the new generation was seen.
TEST_F(NamespaceQuotaPolicySimTest, AnEditThatChangesNoQuotaIsStillObserved) {
  createNamespace("same-a", "same");
  ASSERT_TRUE(create(policyObject("same", selectorFor("same"), quotaObject("same-quota"))));
  ASSERT_TRUE(eventually([] { return stateOf("same") == "Complete"; })) << statusOf("same");
  Json edited = get(kPolicyKind, "same");
  // In with the one value "same" selects what matchLabels selected before, but the spec itself
  // differs, so the server raises the generation to 2.
  edited["spec"]["namespaceSelector"] =
      Json{{"matchExpressions", Json::array({{{"key", "quota-test"}, {"operator", "In"}, {"values", {"same"}}}})}};
  ASSERT_TRUE(direct().Update(ctx(), edited));
  EXPECT_TRUE(eventually([] {
    const Json now = get(kPolicyKind, "same");
    // Generation 2 comes from the edit itself; observedGeneration 2 shows that the controller has
    // handled it. The defaults cover a status that is not there yet.
    return now.is_object() && now["metadata"].value("generation", 0) == 2 &&
           now.value("status", Json::object()).value("observedGeneration", 0) == 2;
  })) << statusOf("same");
  EXPECT_EQ(stateOf("same"), "Complete");
  EXPECT_FALSE(quotaIn("same-a", "same-quota").is_null());
}

TEST_F(NamespaceQuotaPolicySimTest, APolicyForAnotherClusterIsReleasedAlsoFromANamespaceRequest) {
  createNamespace("other-cluster-a", "other-cluster");
  ASSERT_TRUE(create(policyObject("other-cluster", selectorFor("other-cluster"), quotaObject("other-cluster-quota"))));
  ASSERT_TRUE(eventually([] { return !quotaIn("other-cluster-a", "other-cluster-quota").is_null(); }));

  auto reconciler = ownReconciler("nsquota-other-cluster-test");
  ASSERT_TRUE(reconciler);
  Json policy = get(kPolicyKind, "other-cluster");
  // The suite runs as "cluster-here", so this value hands the policy to a different cluster.
  policy["metadata"]["annotations"]["cluster-uid"] = "another-cluster";
  ASSERT_TRUE(direct().Update(ctx(), policy));
  // The reconcile reads the policy from the cache: it must hold the foreign annotation
  // (unless the manager's own controller has released the policy already).
  ASSERT_TRUE(eventually([] {
    Json cached = Json::object();
    kube::SetGVK(cached, kPolicyKind);
    if (!manager_->GetClient().Get(ctx(), {"", "other-cluster"}, cached))
      return get(kPolicyKind, "other-cluster").is_null();
    return kube::GetAnnotations(cached).contains("cluster-uid");
  }));
  // The request names one namespace, yet the release is expected to cover the whole policy, which
  // is gone afterwards.
  auto r = reconciler->Reconcile(ctx(), {"other-cluster-a", "other-cluster"});
  // The manager's own controller releases the policy too; when it gets there first, this
  // reconcile's writes find the policy gone or the quota changed under them.
  if (!r) {
    EXPECT_TRUE(kube::IsNotFound(r.error()) || kube::IsConflict(r.error())) << r.error().Message();
  }

  EXPECT_TRUE(eventually([] { return get(kPolicyKind, "other-cluster").is_null(); }));
  const Json quota = quotaIn("other-cluster-a", "other-cluster-quota");
  ASSERT_FALSE(quota.is_null()) << "the released quota stays";
  const Json* refs = kube::NestedField(quota, {"metadata", "ownerReferences"});
  // Taking out the last owner reference may leave an empty list or no field, and either counts as
  // released.
  EXPECT_TRUE(refs == nullptr || refs->empty());
  EXPECT_FALSE(kube::GetLabels(quota).contains(kMarker));
}

// A quota that appeared while the cache's view of quotas trailed is judged as the server
// holds it: another controller's quota is reported, never taken for the policy's own.
TEST_F(NamespaceQuotaPolicySimTest, AQuotaTheCacheHasNotSeenIsJudgedAsTheServerHoldsIt) {
  createNamespace("unseen-a", "unseen");
  // The delay has to start before the foreign quota is made, or the cache could learn of it in
  // time. The namespace comes earlier still, because createNamespace waits for the cache.
  ASSERT_TRUE(lagWatches("resourcequotas", 60000));
  ASSERT_TRUE(createForeignQuota("unseen-a", "unseen-quota", {{"cpu", "9"}}));
  ASSERT_TRUE(create(policyObject("unseen", selectorFor("unseen"), quotaObject("unseen-quota"))));
  // The outcome is kept and asserted after the delay has ended; a failed assertion here would
  // leave the test with the watches still delayed for the ones that follow.
  const bool reported = eventually([] { return stateOf("unseen") == "Error"; });
  endWatchLag();
  ASSERT_TRUE(reported) << statusOf("unseen");
  EXPECT_NE(messageOf("unseen").find("already owned by another ConfigMap controller quota-owner"), std::string::npos)
      << messageOf("unseen");
  EXPECT_EQ(quotaIn("unseen-a", "unseen-quota")["spec"]["hard"]["cpu"], "9");
  // The policy cannot leave "Error" while the foreign quota stands, so it is removed.
  ASSERT_TRUE(direct().Delete(ctx(), get(kPolicyKind, "unseen")));
}

// The closing status is the only word that the quotas are in place: when it cannot be
// written the reconcile fails and is retried, instead of leaving "Applying" behind with no
// event to bring the policy back.
TEST_F(NamespaceQuotaPolicySimTest, AClosingStatusThatCannotBeWrittenFailsTheReconcile) {
  createNamespace("unwritten-a", "unwritten");
  ASSERT_TRUE(create(policyObject("unwritten", selectorFor("unwritten"), quotaObject("unwritten-quota"))));
  ASSERT_TRUE(eventually([] { return stateOf("unwritten") == "Complete"; })) << statusOf("unwritten");

  constexpr char kUserAgent[] = "nsquota-unwritten-test";
  // Both reconcilers lose their status writes. The fault names user agents, so the separate writer
  // below can still set a status, and the subresource leaves ordinary updates of the policy alone.
  for (const char* agent : {kManagerUserAgent, kUserAgent}) {
    sim("POST", "/sim/faults",
        Json{{"verb", "update"},
             {"resource", "namespacequotapolicies"},
             {"subresource", "status"},
             {"userAgent", agent},
             {"count", 100000},
             {"code", 500},
             {"message", "etcd unavailable"}}
            .dump());
  }
  // A reconcile stopped between its two status writes left "Applying" behind; a change of
  // the policy brings it back to the manager's controller.
  kube::Client* writer = cachedClientAs("nsquota-unwritten-writer");
  ASSERT_NE(writer, nullptr);
  Json applying = get(kPolicyKind, "unwritten");
  // Without this the policy is already "Complete", and a reconcile with nothing to change might
  // not write the status and so not meet the fault.
  applying["status"]["computedState"] = "Applying";
  ASSERT_TRUE(writer->UpdateStatus(ctx(), applying));
  // The label change below starts a reconcile, which has to find "Applying" in the cache and not
  // the former "Complete".
  ASSERT_TRUE(eventually([] { return cachedInState("unwritten", "Applying"); }));
  sim("DELETE", "/sim/requests");
  applying["metadata"]["labels"] = {{"team", "a"}};
  // The object from the status write is used again, so it must carry the resourceVersion which
  // that write produced, or this update would conflict.
  ASSERT_TRUE(writer->Update(ctx(), applying));

  auto reconciler = ownReconciler(kUserAgent);
  ASSERT_TRUE(reconciler);
  ASSERT_TRUE(eventually([] {
    Json cached = Json::object();
    kube::SetGVK(cached, kPolicyKind);
    return manager_->GetClient().Get(ctx(), {"", "unwritten"}, cached).has_value() &&
           kube::GetLabels(cached).contains("team");
  }));
  auto r = reconciler->Reconcile(ctx(), {"", "unwritten"});
  ASSERT_FALSE(r) << "a reconcile whose closing status was lost reported success";
  EXPECT_NE(r.error().Message().find("etcd unavailable"), std::string::npos) << r.error().Message();

  // The manager's controller met the same failure; its retry writes the status once it can.
  ASSERT_TRUE(eventually([] {
    const Json log = sim("GET", "/sim/requests");
    // Waits until the manager's controller has had a status write refused. If the fault were
    // lifted before that, reaching "Complete" would not show that a failed reconcile is retried.
    return std::any_of(log.begin(), log.end(), [](const Json& entry) {
      return entry.value("userAgent", "") == kManagerUserAgent && entry.value("subresource", "") == "status" &&
             entry.value("code", 0) == 500;
    });
  }));
  sim("DELETE", "/sim/faults");
  // Nothing edits the policy after the fault is lifted and the test's own reconciler is not called
  // again, so this state comes from the manager's controller.
  EXPECT_TRUE(eventually([] { return stateOf("unwritten") == "Complete"; })) << statusOf("unwritten");
}

// Runs last in this file: the cleanup releases every policy of the cluster.
TEST_F(NamespaceQuotaPolicySimTest, DetachReleasesThePoliciesQuotasAndNoOtherOwners) {
  createNamespace("detach-a", "detach");
  createNamespace("detach-foreign", "detach-elsewhere");
  // Has the same name as the policy's quota but lies in an unselected namespace under another
  // owner, so a release that went by name alone would strip it.
  ASSERT_TRUE(createForeignQuota("detach-foreign", "detach-quota", {{"cpu", "9"}}));
  ASSERT_TRUE(create(policyObject("detach", selectorFor("detach"), quotaObject("detach-quota"))));
  // A policy whose quota does not decode holds no detach up.
  Json no_quota = quotaObject("detach-broken");
  no_quota["kind"] = "LimitRange";
  ASSERT_TRUE(create(policyObject("detach-broken", selectorFor("detach"), no_quota)));
  ASSERT_TRUE(eventually([] { return !quotaIn("detach-a", "detach-quota").is_null(); }));
  // Decouple works through the manager's client, so both policies must be in the cache or the
  // release could miss one.
  ASSERT_TRUE(eventually([] {
    Json obj = Json::object();
    kube::SetGVK(obj, kPolicyKind);
    return manager_->GetClient().Get(ctx(), {"", "detach"}, obj).has_value() &&
           manager_->GetClient().Get(ctx(), {"", "detach-broken"}, obj).has_value();
  }));
  // A quota the policy became controller of a moment ago, which the cache has not seen.
  createNamespace("detach-late", "detach-unselected");
  // Delays quotas alone, after the policies have been seen. The quota made next then exists on the
  // server but not in the cache.
  ASSERT_TRUE(lagWatches("resourcequotas", 60000));
  Json late = quotaObject("detach-quota");
  late["metadata"]["namespace"] = "detach-late";
  late["metadata"]["labels"][kMarker] = "orrin-managed";
  // Copies the reference the controller would write. The uid has to be the live policy's, since
  // ownership goes by uid and not by name.
  late["metadata"]["ownerReferences"] = Json::array({{{"apiVersion", kPolicyKind.APIVersion()},
                                                      {"kind", "NamespaceQuotaPolicy"},
                                                      {"name", "detach"},
                                                      {"uid", kube::GetUID(get(kPolicyKind, "detach"))},
                                                      {"controller", true},
                                                      {"blockOwnerDeletion", true}}});
  ASSERT_TRUE(create(late));

  detachconfig::DetachConfigReconciler detach;
  // Decouple is called directly with a reconciler given just a client, a scheme and a logger, so
  // the test needs no DetachConfig object.
  detach.Client = &manager_->GetClient();
  detach.Scheme = &manager_->GetScheme();
  detach.Log = kube::log::Global();
  auto released = Decouple(ctx(), detach);
  // Ended before the assertion, so that a failed release does not leave the watches delayed.
  endWatchLag();
  ASSERT_TRUE(released) << released.error().Message();

  EXPECT_TRUE(
      eventually([] { return get(kPolicyKind, "detach").is_null() && get(kPolicyKind, "detach-broken").is_null(); }));
  for (const char* ns : {"detach-a", "detach-late"}) {
    SCOPED_TRACE(ns);
    const Json quota = quotaIn(ns, "detach-quota");
    ASSERT_FALSE(quota.is_null()) << "a released quota was deleted";
    const Json* refs = kube::NestedField(quota, {"metadata", "ownerReferences"});
    EXPECT_TRUE(refs == nullptr || refs->empty());
    // The marker is gone while "tier", which came from the policy's quota, stays: a release takes
    // away the agent's claim, not the quota's content.
    EXPECT_EQ(kube::GetLabels(quota), (kube::StringMap{{"tier", "gold"}}));
  }
  const Json ours = quotaIn("detach-a", "detach-quota");
  ASSERT_FALSE(ours.is_null());
  const Json* refs = kube::NestedField(ours, {"metadata", "ownerReferences"});
  EXPECT_TRUE(refs == nullptr || refs->empty());
  EXPECT_EQ(kube::GetLabels(ours), (kube::StringMap{{"tier", "gold"}}));
  const Json theirs = quotaIn("detach-foreign", "detach-quota");
  // The other controller's reference is still the single one, so the release neither removed it
  // nor added its own.
  ASSERT_EQ(theirs["metadata"]["ownerReferences"].size(), 1u);
  EXPECT_EQ(theirs["metadata"]["ownerReferences"][0]["name"], "quota-owner");
}

}  // namespace
}  // namespace rulewarden::namespacequotapolicy
