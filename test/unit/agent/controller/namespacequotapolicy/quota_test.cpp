/*
 * Checks how a ResourceQuota handed over as raw JSON is decoded, compared with another, attributed
 * to a policy and mapped back to it, and also which namespaces and which policy changes count. The
 * tests mostly run a table of cases through one free function of the controller. Small builders
 * supply a valid quota, and a case then breaks or extends it in one place, so that a wrong result
 * points at that one difference. Nothing mutable is shared: a test builds its own objects, and the
 * tests can run in any order.
 */
#include "controller/namespacequotapolicy/quota.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "controller/namespacequotapolicy/namespacequotapolicy_internal.h"

namespace rulewarden::namespacequotapolicy {
namespace {

using kube::Json;

constexpr char kMarker[] = "orrin.corvex.io/crd-type";

kube::RawExtension raw(Json object) { return kube::RawExtension{std::move(object)}; }

// The argument replaces the whole spec and is not checked, so a case can pass a spec without
// "hard" or even a plain string. The metadata holds a name but no namespace and no owner; tests
// that need those add them to the copy.
Json quota(Json spec = {{"hard", {{"cpu", "1"}}}}) {
  return {{"apiVersion", "v1"}, {"kind", "ResourceQuota"}, {"metadata", {{"name", "team-quota"}}}, {"spec", spec}};
}

// Apart from the empty object, a case has a single fault, so its error can come from one check
// alone. The empty object lacks both a kind and a name and must fail on the kind, which fixes that
// order: group, version and kind are looked at before metadata.name.
TEST(DecodeResourceQuotaTest, RefusesWhatIsNoResourceQuotaWithItsText) {
  struct Case {
    const char* what;
    Json object;
    std::string error;  // the whole text, or its start when it ends in ": "
  };
  Json limit_range = quota();
  limit_range["kind"] = "LimitRange";
  Json other_group = quota();
  other_group["apiVersion"] = "quota.example.com/v1";
  Json old_version = quota();
  old_version["apiVersion"] = "v1beta1";
  // The cpu amount is valid here, so the expected path spec.hard.memory shows that the error names
  // the offending key and not just the map.
  Json bad_amount = quota({{"hard", {{"cpu", "1"}, {"memory", "a lot"}}}});
  Json bad_labels = quota();
  bad_labels["metadata"]["labels"] = {{"team", 7}};
  Json unnamed = quota();
  unnamed["metadata"].erase("name");
  const Case cases[] = {
      {"empty", nullptr, "expected RawExtension to be in serialized format"},
      {"limit range", limit_range, "wrong gvk for resourceQuota: /v1, Kind=LimitRange"},
      {"other group", other_group, "wrong gvk for resourceQuota: quota.example.com/v1, Kind=ResourceQuota"},
      {"other version", old_version, "wrong gvk for resourceQuota: /v1beta1, Kind=ResourceQuota"},
      {"no kind at all", Json::object(), "wrong gvk for resourceQuota: /, Kind="},
      {"not an object", "ResourceQuota", "failed to unmarshall resource quota object: "},
      {"a list", Json::array({quota()}), "failed to unmarshall resource quota object: "},
      {"amount", bad_amount, "failed to unmarshall resource quota object: spec.hard.memory: "},
      {"spec", quota("cpu=1"), "failed to unmarshall resource quota object: "},
      {"scopes", quota({{"scopes", "Terminating"}}), "failed to unmarshall resource quota object: "},
      {"labels", bad_labels, "failed to unmarshall resource quota object: metadata: "},
      {"name", unnamed, "resource quota has no metadata.name"},
  };
  for (const auto& c : cases) {
    auto decoded = decodeResourceQuota(raw(c.object));
    ASSERT_FALSE(decoded) << c.what;
    // rfind with start position 0 can match at the very beginning alone, so a result of 0 means
    // "starts with". A message that merely contains the text further on yields npos and fails.
    EXPECT_EQ(decoded.error().Message().rfind(c.error, 0), 0u) << c.what << ": " << decoded.error().Message();
    // Texts ending in ": " are followed by a detail that the table does not pin down. The others
    // must match to the last character, so "wrong gvk for resourceQuota: /, Kind=" also proves
    // that nothing comes after the empty kind.
    if (!c.error.ends_with(": ")) {
      EXPECT_EQ(decoded.error().Message(), c.error) << c.what;
    }
  }
}

TEST(DecodeResourceQuotaTest, KeepsMetadataAndTheQuotaSpecAndDropsTheRest) {
  // The amount is written as 1024Mi on purpose: it has to come back as that text and not in the
  // shorter form 1Gi. unknownField sits inside the spec to show that fields outside the known
  // quota spec are dropped there too.
  Json given = quota({{"hard", {{"memory", "1024Mi"}}},
                      {"scopes", {"NotTerminating"}},
                      {"scopeSelector", {{"matchExpressions", Json::array()}}},
                      {"unknownField", true}});
  given["metadata"]["labels"] = {{"team", "a"}};
  given["metadata"]["finalizers"] = {"example.com/keep"};
  given["status"] = {{"used", {{"memory", "1"}}}};
  auto decoded = decodeResourceQuota(raw(given));
  ASSERT_TRUE(decoded) << decoded.error().Message();
  // The whole object is compared, so a leftover status or unknownField would fail the test. The
  // result also has an empty annotations object although the input has none; code that adds or
  // removes that default must change this expectation.
  EXPECT_EQ(*decoded, (Json{{"apiVersion", "v1"},
                            {"kind", "ResourceQuota"},
                            {"metadata",
                             {{"name", "team-quota"},
                              {"labels", {{"team", "a"}}},
                              {"finalizers", {"example.com/keep"}},
                              {"annotations", Json::object()}}},
                            {"spec",
                             {{"hard", {{"memory", "1024Mi"}}},
                              {"scopes", {"NotTerminating"}},
                              {"scopeSelector", {{"matchExpressions", Json::array()}}}}}}));
}

// The three system namespaces carry nothing but a name, so the name alone must exclude them. A
// Terminating phase and a deletionTimestamp each suffice without the other. A label "privileged"
// does not count, which is why team-c stays, and team-b before team-a shows that the result is not
// sorted.
TEST(SelectNamespacesTest, DropsPrivilegedAndDeletedNamespacesKeepingTheOrder) {
  auto ns = [](const std::string& name, const Json& extra = Json::object()) {
    Json obj = {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", name}}}};
    // A merge patch descends into nested objects, so an extra "metadata" adds to the name instead
    // of replacing it. For "deleted" the result has both the name and the deletionTimestamp; a
    // plain assignment would lose the name.
    obj.merge_patch(extra);
    return obj;
  };
  const std::vector<Json> all = {
      ns("team-b"),
      ns("kube-system"),
      ns("corvex-system-orrin"),
      ns("plume-system-logs"),
      ns("leaving", {{"status", {{"phase", "Terminating"}}}}),
      ns("deleted", {{"metadata", {{"deletionTimestamp", "2024-01-01T00:00:00Z"}}}}),
      ns("team-a", {{"status", {{"phase", "Active"}}}}),
      ns("team-c", {{"metadata", {{"labels", {{"privileged", "true"}}}}}}),
  };
  std::vector<std::string> names;
  for (const Json& kept : selectNamespaces(all)) names.push_back(kube::GetName(kept));
  EXPECT_EQ(names, (std::vector<std::string>{"team-b", "team-a", "team-c"}));
}

// 1024Mi and 1Gi are both 1073741824 bytes, and 0.5 and 500m are both half a CPU, so these specs
// are equal although their texts differ. An empty scopes list equals a missing one, and a null
// spec equals an empty object, but a null scopeSelector does not equal one that is set.
TEST(QuotaSpecsEqualTest, AmountsCompareAsQuantitiesAndEmptyEqualsAbsent) {
  struct Case {
    Json a;
    Json b;
    bool equal;
  };
  const Json selector = {
      {"matchExpressions", {{{"scopeName", "PriorityClass"}, {"operator", "In"}, {"values", {"high"}}}}}};
  const Case cases[] = {
      {{{"hard", {{"memory", "1024Mi"}, {"cpu", "0.5"}}}}, {{"hard", {{"memory", "1Gi"}, {"cpu", "500m"}}}}, true},
      {{{"hard", {{"memory", "1Gi"}}}}, {{"hard", {{"memory", "2Gi"}}}}, false},
      {{{"hard", {{"memory", "1Gi"}}}}, {{"hard", {{"memory", "1Gi"}, {"pods", "1"}}}}, false},
      {{{"hard", {{"pods", "1"}}}, {"scopes", Json::array()}}, {{"hard", {{"pods", "1"}}}}, true},
      {{{"hard", {{"pods", "1"}}}, {"scopes", {"BestEffort"}}}, {{"hard", {{"pods", "1"}}}}, false},
      {{{"scopes", {"BestEffort"}}}, {{"scopes", {"NotBestEffort"}}}, false},
      {{{"scopeSelector", selector}}, {{"scopeSelector", selector}}, true},
      {{{"scopeSelector", selector}}, {{"scopeSelector", nullptr}}, false},
      {Json::object(), nullptr, true},
  };
  for (const auto& c : cases) {
    // Both directions are checked because a comparison that walks the keys of one side would miss
    // a key found on the other alone, such as the extra "pods" in the third case.
    EXPECT_EQ(quotaSpecsEqual(c.a, c.b), c.equal) << c.a.dump() << " vs " << c.b.dump();
    EXPECT_EQ(quotaSpecsEqual(c.b, c.a), c.equal) << c.b.dump() << " vs " << c.a.dump();
  }
}

// Zero stands for a missing annotation as well as for text that is no valid number, so a caller
// cannot tell the two apart. The largest int64 is read as it is, while one more overflows and
// gives 0 instead of being clamped. A leading zero does not switch to octal: "07" is 7.
TEST(RecordedGenerationTest, ReadsABase10Int64OrZero) {
  const std::pair<Json, std::int64_t> cases[] = {
      {"7", 7},
      {"+7", 7},
      {"-3", -3},
      {"9223372036854775807", 9223372036854775807},
      {"9223372036854775808", 0},
      {"07", 7},
      {"7a", 0},
      {" 7", 0},
      {"", 0},
      {"0x10", 0},
      {"+-7", 0},
      {nullptr, 0},
  };
  for (const auto& [value, expected] : cases) {
    Json q = quota();
    // A null value leaves the annotation out altogether, unlike the case "", which stores an empty
    // text. Indexing creates the missing annotations object on the way.
    if (!value.is_null()) q["metadata"]["annotations"]["ns-quota-generation"] = value;
    EXPECT_EQ(recordedGeneration(q), expected) << value.dump();
  }
}

// Which live quotas count as made by the policy "team-policy": the only ones it may delete
// or release.
TEST(ManagedByTest, ControlledByThePolicyOrMarkedWithoutAController) {
  auto ref = [](const std::string& api_version, const std::string& kind, const std::string& name, bool controller) {
    return Json{{"apiVersion", api_version}, {"kind", kind}, {"name", name}, {"uid", "u"}, {"controller", controller}};
  };
  // Null leaves the field out, so a case can have owners without labels or labels without owners.
  auto live = [](Json refs, Json labels) {
    Json q = quota();
    if (!refs.is_null()) q["metadata"]["ownerReferences"] = refs;
    if (!labels.is_null()) q["metadata"]["labels"] = labels;
    return q;
  };
  const Json marker = {{kMarker, "orrin-managed"}};
  const std::string api = "intents.orrin.corvex.io/v1alpha1";
  struct Case {
    const char* what;
    Json quota;
    bool managed;
  };
  // A controlling owner settles the answer before the marker counts: with "other-policy" in
  // control the quota is not managed, marker or not. The owner's group, kind and name must fit,
  // while its version may differ. Without a controller the marker decides, and its value has to
  // match as well as its key.
  const Case cases[] = {
      {"controlled", live({ref(api, "NamespaceQuotaPolicy", "team-policy", true)}, nullptr), true},
      {"controlled through an older version",
       live({ref("intents.orrin.corvex.io/v1", "NamespaceQuotaPolicy", "team-policy", true)}, nullptr), true},
      {"marker only", live(nullptr, marker), true},
      {"marker with a non-controlling owner", live({ref("v1", "ConfigMap", "x", false)}, marker), true},
      {"another policy", live({ref(api, "NamespaceQuotaPolicy", "other-policy", true)}, marker), false},
      {"another controller", live({ref("apps/v1", "Deployment", "team-policy", true)}, marker), false},
      {"marker of another value", live(nullptr, {{kMarker, "someone-else"}}), false},
      {"a team's own", live(nullptr, {{"team", "a"}}), false},
      {"not a controller", live({ref(api, "NamespaceQuotaPolicy", "team-policy", false)}, nullptr), false},
  };
  for (const auto& c : cases) EXPECT_EQ(managedBy(c.quota, "team-policy"), c.managed) << c.what;
}

// Stricter than managedBy: here the owner's apiVersion must match with its version, so v1beta1
// leads to no request. The request combines the namespace of the quota with the name of its
// controlling owner, giving team-a and team-policy.
TEST(ResourceQuotaMapperTest, LeadsOnlyToTheControllingPolicyOfThisVersion) {
  auto owned = [](const std::string& api_version, const std::string& kind, bool controller) {
    Json q = quota();
    q["metadata"]["namespace"] = "team-a";
    // The outer braces make a list with one element, the owner object; ownerReferences is a list
    // in Kubernetes even for a single owner.
    q["metadata"]["ownerReferences"] = {{{"apiVersion", api_version},
                                         {"kind", kind},
                                         {"name", "team-policy"},
                                         {"uid", "u"},
                                         {"controller", controller}}};
    return q;
  };
  EXPECT_EQ(resourceQuotaToPolicyMapper(owned("intents.orrin.corvex.io/v1alpha1", "NamespaceQuotaPolicy", true)),
            (std::vector<kube::Request>{{"team-a", "team-policy"}}));
  EXPECT_TRUE(
      resourceQuotaToPolicyMapper(owned("intents.orrin.corvex.io/v1beta1", "NamespaceQuotaPolicy", true)).empty());
  EXPECT_TRUE(resourceQuotaToPolicyMapper(owned("intents.orrin.corvex.io/v1alpha1", "OpaPolicy", true)).empty());
  EXPECT_TRUE(
      resourceQuotaToPolicyMapper(owned("intents.orrin.corvex.io/v1alpha1", "NamespaceQuotaPolicy", false)).empty());
  EXPECT_TRUE(resourceQuotaToPolicyMapper(quota()).empty());
}

TEST(PolicyChangeNeedsReconcileTest, OnlyAStatusWriteIsLeftOut) {
  const Json policy = {{"apiVersion", "intents.orrin.corvex.io/v1alpha1"},
                       {"kind", "NamespaceQuotaPolicy"},
                       {"metadata", {{"name", "team-policy"}, {"generation", 1}, {"resourceVersion", "10"}}},
                       {"spec", {{"namespaceSelector", {{"matchLabels", {{"quota", "standard"}}}}}}},
                       {"status", {{"computedState", "Applying"}}}};
  struct Case {
    const char* what;
    std::function<void(Json&)> change;
    bool reconcile;
  };
  // The annotation case leaves generation at 1, since Kubernetes does not raise it for
  // annotations. A check that compared generations alone would therefore miss a detach request.
  const std::vector<Case> cases = {
      {"status written", [](Json& p) { p["status"]["computedState"] = "Complete"; }, false},
      {"status written, nothing else", [](Json& p) { p["status"]["observedGeneration"] = 1; }, false},
      {"spec changed", [](Json& p) { p["spec"]["namespaceSelector"]["matchLabels"]["quota"] = "large"; }, true},
      {"generation changed", [](Json& p) { p["metadata"]["generation"] = 2; }, true},
      {"annotation added",
       [](Json& p) {
         p["metadata"]["annotations"] = {{"orrin.corvex.io/detach", "true"}};
       },
       true},
      {"deletion started", [](Json& p) { p["metadata"]["deletionTimestamp"] = "2026-12-15T10:00:00Z"; }, true},
  };
  for (const auto& c : cases) {
    Json changed = policy;
    // The API server gives an object a new resourceVersion with every stored change, a status
    // write included. It is raised in all cases, so a comparison that took it into account would
    // fail the two status cases.
    changed["metadata"]["resourceVersion"] = "11";
    c.change(changed);
    EXPECT_EQ(policyChangeNeedsReconcile(policy, changed), c.reconcile) << c.what;
  }
}

}  // namespace
}  // namespace rulewarden::namespacequotapolicy
