#include <functional>

#include <gtest/gtest.h>

#include "apis/insight/v1alpha1/types.h"
#include "apis/intents/v1alpha1/types.h"
#include "kube/core/codec.h"
#include "kube/core/object.h"

namespace rulewarden {
namespace {

namespace intentsv1 = intents::v1alpha1;
namespace insightv1 = insight::v1alpha1;
using kube::Json;

Json parse(std::string_view text) {
  auto j = kube::ParseJson(text);
  EXPECT_TRUE(j.has_value()) << text;
  return j.value_or(Json());
}

static_assert(kube::TypedObject<intentsv1::OpaPolicy>);
static_assert(kube::TypedList<intentsv1::OpaPolicyList>);
static_assert(kube::TypedObject<intentsv1::PolicyDefinition>);
static_assert(kube::TypedList<intentsv1::PolicyDefinitionList>);
static_assert(kube::TypedObject<intentsv1::NamespaceQuotaPolicy>);
static_assert(kube::TypedList<intentsv1::NamespaceQuotaPolicyList>);
static_assert(kube::TypedObject<intentsv1::DetachConfig>);
static_assert(kube::TypedList<intentsv1::DetachConfigList>);
static_assert(kube::TypedObject<insightv1::OpaViolation>);
static_assert(kube::TypedList<insightv1::OpaViolationList>);

// Decodes the JSON into T and encodes it again.
template <class T>
Json roundTrip(const Json& j) {
  auto decoded = kube::Decode<T>(j);
  EXPECT_TRUE(decoded.has_value()) << (decoded ? "" : decoded.error().Message());
  if (!decoded) return Json();
  return kube::Encode(*decoded);
}

struct RoundTripCase {
  const char* name;
  std::function<Json(const Json&)> roundTrip;
  const char* json;
};

// Every key of every kind, in its fully populated form, survives decode and encode.
TEST(TypesJsonTest, EachKindRoundTrips) {
  const std::vector<RoundTripCase> cases = {
      {"OpaPolicy", roundTrip<intentsv1::OpaPolicy>, R"({
        "apiVersion": "intents.orrin.corvex.io/v1alpha1", "kind": "OpaPolicy",
        "metadata": {"name": "p", "uid": "u", "generation": 2, "creationTimestamp": "2024-05-06T07:08:09Z",
                     "annotations": {"orrin.corvex.io/request-id": "r-1", "cluster-uid": "c"}},
        "spec": {"policy": "{\"kind\":\"K8sRequiredLabels\"}"},
        "status": {"conditions": [{"type": "Ready", "status": "True", "severity": "Info",
                                   "reason": "AppliedOpaPolicy", "message": "m",
                                   "lastUpdateTime": "2024-05-06T07:08:10Z"}],
                   "computedState": "Complete", "observedGeneration": 2}})"},
      {"OpaPolicyList", roundTrip<intentsv1::OpaPolicyList>, R"({
        "apiVersion": "intents.orrin.corvex.io/v1alpha1", "kind": "OpaPolicyList",
        "metadata": {"resourceVersion": "9", "continue": "c", "remainingItemCount": 1},
        "items": [{"metadata": {"name": "a", "creationTimestamp": null}, "spec": {}, "status": {}}]})"},
      {"PolicyDefinition", roundTrip<intentsv1::PolicyDefinition>, R"({
        "apiVersion": "intents.orrin.corvex.io/v1alpha1", "kind": "PolicyDefinition",
        "metadata": {"name": "d", "creationTimestamp": null},
        "spec": {"object": "{\"kind\":\"ConstraintTemplate\"}"},
        "status": {"conditions": [{"type": "Ready", "status": "Unknown", "lastUpdateTime": null}],
                   "computedState": "x", "observedGeneration": 1}})"},
      {"PolicyDefinitionList", roundTrip<intentsv1::PolicyDefinitionList>, R"({
        "metadata": {}, "items": []})"},
      {"NamespaceQuotaPolicy", roundTrip<intentsv1::NamespaceQuotaPolicy>, R"({
        "apiVersion": "intents.orrin.corvex.io/v1alpha1", "kind": "NamespaceQuotaPolicy",
        "metadata": {"name": "q", "creationTimestamp": null, "labels": {"a": "b"}},
        "spec": {"namespaceSelector": {"matchLabels": {"team": "x"},
                                       "matchExpressions": [{"key": "env", "operator": "NotIn", "values": ["prod"]}]},
                 "policy": {"apiVersion": "v1", "kind": "ResourceQuota",
                            "metadata": {"name": "rq"}, "spec": {"hard": {"pods": "10", "cpu": 1.5}}}},
        "status": {"conditions": [{"type": "Ready", "status": "False", "reason": "FailedApplyingNamespaceQuotaPolicy",
                                   "message": "boom", "lastUpdateTime": "2024-05-06T07:08:10Z"}],
                   "computedState": "Error", "observedGeneration": 7}})"},
      {"NamespaceQuotaPolicyList", roundTrip<intentsv1::NamespaceQuotaPolicyList>, R"({
        "kind": "NamespaceQuotaPolicyList", "metadata": {},
        "items": [{"metadata": {"creationTimestamp": null}, "spec": {"namespaceSelector": {}, "policy": null}, "status": {}}]})"},
      {"DetachConfig", roundTrip<intentsv1::DetachConfig>, R"({
        "apiVersion": "intents.orrin.corvex.io/v1alpha1", "kind": "DetachConfig",
        "metadata": {"name": "detach", "namespace": "ns", "creationTimestamp": null},
        "spec": {"clusterUID": "c-1", "extensions": [{"name": "rulewarden", "config": {"k": "v"}}, {"name": "other"}]},
        "status": {"extensionStatus": [{"name": "rulewarden", "status": "Failed",
                                        "message": "failed to perform cleanup functions, err: x"},
                                       {"name": "other"}]}})"},
      {"DetachConfigList", roundTrip<intentsv1::DetachConfigList>, R"({
        "metadata": {}, "items": [{"metadata": {"creationTimestamp": null}, "spec": {}, "status": {}}]})"},
      {"OpaViolation", roundTrip<insightv1::OpaViolation>, R"({
        "apiVersion": "insight.orrin.corvex.io/v1alpha1", "kind": "OpaViolation",
        "metadata": {"name": "v", "namespace": "default", "creationTimestamp": null,
                     "ownerReferences": [{"apiVersion": "intents.orrin.corvex.io/v1alpha1", "kind": "OpaPolicy",
                                          "name": "p", "uid": "u", "controller": false, "blockOwnerDeletion": true}]},
        "spec": {"involvedObject": {"group": "apps", "version": "v1", "kind": "Deployment",
                                    "name": "web", "namespace": "default"}},
        "status": {"statusViolations": [
          {"policyUid": "pu", "policyVersion": "3", "policyDefinitionName": "k8srequiredlabels",
           "resourceUid": "ru", "enforcementAction": "deny", "message": "missing label",
           "auditTimestamp": "2024-05-06T07:08:09Z"},
          {"policyUid": "", "policyVersion": "", "policyDefinitionName": "", "enforcementAction": "",
           "message": ""}]}})"},
      {"OpaViolationList", roundTrip<insightv1::OpaViolationList>, R"({
        "apiVersion": "insight.orrin.corvex.io/v1alpha1", "kind": "OpaViolationList", "metadata": {},
        "items": [{"metadata": {"creationTimestamp": null},
                   "spec": {"involvedObject": {"group": "", "version": "", "kind": "", "name": "", "namespace": ""}},
                   "status": {}}]})"},
  };
  for (const auto& c : cases) {
    const Json original = parse(c.json);
    const Json again = c.roundTrip(original);
    EXPECT_TRUE(kube::DeepEqual(again, original)) << c.name << "\n got: " << again.dump()
                                                  << "\nwant: " << original.dump();
  }
}

// The keys an empty record of each kind writes: metadata, spec and status always, and
// within them only what the tables mark as always written.
TEST(TypesJsonTest, EmptyRecordsWriteOnlyTheAlwaysWrittenKeys) {
  const Json meta = parse(R"({"creationTimestamp": null})");
  EXPECT_EQ(kube::Encode(intentsv1::OpaPolicy{}),
            (Json{{"metadata", meta}, {"spec", Json::object()}, {"status", Json::object()}}));
  EXPECT_EQ(kube::Encode(intentsv1::PolicyDefinition{}),
            (Json{{"metadata", meta}, {"spec", Json::object()}, {"status", Json::object()}}));
  EXPECT_EQ(kube::Encode(intentsv1::DetachConfig{}),
            (Json{{"metadata", meta}, {"spec", Json::object()}, {"status", Json::object()}}));
  EXPECT_EQ(kube::Encode(intentsv1::NamespaceQuotaPolicy{}),
            (Json{{"metadata", meta},
                  {"spec", parse(R"({"namespaceSelector": {}, "policy": null})")},
                  {"status", Json::object()}}));
  EXPECT_EQ(kube::Encode(insightv1::OpaViolation{}),
            (Json{{"metadata", meta},
                  {"spec", parse(R"({"involvedObject": {"group": "", "version": "", "kind": "",
                                                        "name": "", "namespace": ""}})")},
                  {"status", Json::object()}}));
  EXPECT_EQ(kube::Encode(insightv1::OpaViolationList{}), parse(R"({"metadata": {}, "items": []})"));
}

TEST(TypesJsonTest, StatusOmitsEmptyConditionsStateAndGeneration) {
  intentsv1::OpaPolicyStatus status;
  status.ComputedState = intentsv1::kOpaPolicyStateApplying;
  EXPECT_EQ(kube::Encode(status), parse(R"({"computedState": "Applying"})"));
  status = {};
  status.ObservedGeneration = 4;
  EXPECT_EQ(kube::Encode(status), parse(R"({"observedGeneration": 4})"));
  status = {};
  status.Conditions.push_back({.Type = intentsv1::kConditionTypeReady, .Status = intentsv1::kConditionStatusTrue});
  EXPECT_EQ(kube::Encode(status),
            parse(R"({"conditions": [{"type": "Ready", "status": "True", "lastUpdateTime": null}]})"));
}

TEST(TypesJsonTest, ConditionAlwaysWritesTypeStatusAndLastUpdateTime) {
  EXPECT_EQ(kube::Encode(intentsv1::Condition{}),
            parse(R"({"type": "", "status": "", "lastUpdateTime": null})"));
}

TEST(TypesJsonTest, StatusViolationOmitsOnlyResourceUidAndAuditTimestamp) {
  EXPECT_EQ(kube::Encode(insightv1::StatusViolation{}),
            parse(R"({"policyUid": "", "policyVersion": "", "policyDefinitionName": "",
                      "enforcementAction": "", "message": ""})"));
  insightv1::StatusViolation v;
  v.AuditTimestamp = kube::Time();  // present but unset: written, as null
  EXPECT_TRUE(kube::Encode(v).at("auditTimestamp").is_null());
  // Null reads back as absent.
  auto decoded = kube::Decode<insightv1::StatusViolation>(parse(R"({"auditTimestamp": null})"));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->AuditTimestamp, std::nullopt);
}

TEST(TypesJsonTest, AbsentKeysReadAsEmptyValues) {
  auto policy = kube::Decode<intentsv1::OpaPolicy>(parse(R"({"metadata": {"name": "p"}})"));
  ASSERT_TRUE(policy.has_value());
  EXPECT_EQ(policy->metadata.name, "p");
  EXPECT_EQ(policy->Spec, intentsv1::OpaPolicySpec{});
  EXPECT_EQ(policy->Status, intentsv1::OpaPolicyStatus{});
  EXPECT_TRUE(policy->metadata.annotations.empty());

  auto quota = kube::Decode<intentsv1::NamespaceQuotaPolicy>(parse(R"({"spec": {}})"));
  ASSERT_TRUE(quota.has_value());
  EXPECT_TRUE(quota->Spec.Policy.Empty());
  EXPECT_EQ(quota->Spec.NamespaceSelector, kube::LabelSelector{});
}

TEST(TypesJsonTest, RawPolicyKeepsIntegersAndFloatsApart) {
  auto quota = kube::DecodeText<intentsv1::NamespaceQuotaPolicy>(
      R"({"spec": {"policy": {"spec": {"hard": {"a": 1, "b": 1.0}}}}})");
  ASSERT_TRUE(quota.has_value());
  const Json& hard = quota->Spec.Policy.object["spec"]["hard"];
  EXPECT_TRUE(hard["a"].is_number_integer());
  EXPECT_TRUE(hard["b"].is_number_float());
  EXPECT_TRUE(kube::DeepEqual(kube::Encode(*quota)["spec"]["policy"],
                              parse(R"({"spec": {"hard": {"a": 1, "b": 1.0}}})")));
}

TEST(TypesJsonTest, MalformedFieldsAreInvalidErrors) {
  for (const char* text : {
           R"({"spec": {"policy": 5}})",
           R"({"spec": []})",
           R"({"status": {"observedGeneration": "2"}})",
           R"({"status": {"conditions": [{"lastUpdateTime": "not a time"}]}})",
           R"({"metadata": {"generation": 1.5}})",
       }) {
    auto decoded = kube::DecodeText<intentsv1::OpaPolicy>(text);
    ASSERT_FALSE(decoded.has_value()) << text;
    EXPECT_TRUE(kube::IsInvalid(decoded.error())) << text;
  }
  auto violation = kube::DecodeText<insightv1::OpaViolation>(
      R"({"status": {"statusViolations": [{"auditTimestamp": 12}]}})");
  EXPECT_FALSE(violation.has_value());
}

// A copy is deep: changing the copy's nested records leaves the original alone.
TEST(TypesJsonTest, CopiesAreIndependent) {
  insightv1::OpaViolation original;
  original.Status.StatusViolations.push_back({.PolicyUID = "a", .AuditTimestamp = kube::Time::Now()});
  original.metadata.labels["k"] = "v";
  insightv1::OpaViolation copy = original;
  copy.Status.StatusViolations[0].AuditTimestamp.reset();
  copy.Status.StatusViolations.push_back({});
  copy.metadata.labels.clear();
  EXPECT_TRUE(original.Status.StatusViolations[0].AuditTimestamp.has_value());
  EXPECT_EQ(original.Status.StatusViolations.size(), 1u);
  EXPECT_EQ(original.metadata.labels.size(), 1u);
}

}  // namespace
}  // namespace rulewarden
