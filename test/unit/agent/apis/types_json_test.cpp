/*
 * Checks the JSON form of the intents and insight records: which keys are written, how absent,
 * null and malformed values are read, and that nothing is lost between decoding and encoding. One
 * group of tests starts from JSON text, decodes it and compares the encoded result with the text.
 * Another starts from fully populated C++ values, encodes them and compares the decoded records,
 * so a field missing from a record's JSON mapping shows from both sides. The helpers parse,
 * roundTrip and record carry most of this work, and a final test covers the independence of
 * copies.
 */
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
  // Malformed text records a failure but does not stop the test; the caller goes on with a null
  // Json.
  auto j = kube::ParseJson(text);
  EXPECT_TRUE(j.has_value()) << text;
  return j.value_or(Json());
}

// These are checked by the compiler: a record that stops meeting the object or list concept breaks
// the build of this test before anything runs.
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
  // A failed decode gives null, which also differs from the expected object in the caller, so the
  // case is reported there under its name.
  if (!decoded) return Json();
  return kube::Encode(*decoded);
}

struct RoundTripCase {
  const char* name;
  // Holds one instantiation of the roundTrip template. Its signature does not mention T, which
  // lets cases for different record types share one vector.
  std::function<Json(const Json&)> roundTrip;
  const char* json;
};

// Every key of every kind, in its fully populated form, survives decode and encode.
TEST(TypesJsonTest, EachKindRoundTrips) {
  // The comparison is exact, so each text must hold precisely the keys the encoder writes. Object
  // metadata therefore needs creationTimestamp, as null when unset, while list metadata does not.
  // The lists without apiVersion and kind show that empty header fields are left out again, and
  // the second status violation shows the same for resourceUid and auditTimestamp.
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
  // A mismatch is a non-fatal failure, so one broken kind does not hide the results of those after
  // it.
  for (const auto& c : cases) {
    const Json original = parse(c.json);
    const Json again = c.roundTrip(original);
    EXPECT_TRUE(kube::DeepEqual(again, original))
        << c.name << "\n got: " << again.dump() << "\nwant: " << original.dump();
  }
}

// The keys an empty record of each kind writes: metadata, spec and status always, and
// within them only what the tables mark as always written.
TEST(TypesJsonTest, EmptyRecordsWriteOnlyTheAlwaysWrittenKeys) {
  // Object metadata writes creationTimestamp even when it is unset, as null; its other empty
  // members leave no key.
  const Json meta = parse(R"({"creationTimestamp": null})");
  EXPECT_EQ(kube::Encode(intentsv1::OpaPolicy{}),
            (Json{{"metadata", meta}, {"spec", Json::object()}, {"status", Json::object()}}));
  EXPECT_EQ(kube::Encode(intentsv1::PolicyDefinition{}),
            (Json{{"metadata", meta}, {"spec", Json::object()}, {"status", Json::object()}}));
  EXPECT_EQ(kube::Encode(intentsv1::DetachConfig{}),
            (Json{{"metadata", meta}, {"spec", Json::object()}, {"status", Json::object()}}));
  // Unlike the three specs above, this one is not empty: an empty selector is written as an object
  // without keys, and an unset policy as null.
  EXPECT_EQ(kube::Encode(intentsv1::NamespaceQuotaPolicy{}),
            (Json{{"metadata", meta},
                  {"spec", parse(R"({"namespaceSelector": {}, "policy": null})")},
                  {"status", Json::object()}}));
  // The involved object writes its five strings even when they are empty.
  EXPECT_EQ(kube::Encode(insightv1::OpaViolation{}),
            (Json{{"metadata", meta},
                  {"spec", parse(R"({"involvedObject": {"group": "", "version": "", "kind": "",
                                                        "name": "", "namespace": ""}})")},
                  {"status", Json::object()}}));
  // An empty list still writes items, as an empty array and not as null. Its metadata has no
  // creationTimestamp, unlike that of an object.
  EXPECT_EQ(kube::Encode(insightv1::OpaViolationList{}), parse(R"({"metadata": {}, "items": []})"));
}

TEST(TypesJsonTest, StatusOmitsEmptyConditionsStateAndGeneration) {
  // Each step sets a single member, and the status is reset in between, so the expected JSON holds
  // exactly one key. A leftover from the step before would show as a second key.
  intentsv1::OpaPolicyStatus status;
  status.ComputedState = intentsv1::kOpaPolicyStateApplying;
  EXPECT_EQ(kube::Encode(status), parse(R"({"computedState": "Applying"})"));
  status = {};
  status.ObservedGeneration = 4;
  EXPECT_EQ(kube::Encode(status), parse(R"({"observedGeneration": 4})"));
  status = {};
  // Severity, reason and message stay empty here and leave no keys, while the unset update time is
  // written as null.
  status.Conditions.push_back({.Type = intentsv1::kConditionTypeReady, .Status = intentsv1::kConditionStatusTrue});
  EXPECT_EQ(kube::Encode(status),
            parse(R"({"conditions": [{"type": "Ready", "status": "True", "lastUpdateTime": null}]})"));
}

TEST(TypesJsonTest, ConditionAlwaysWritesTypeStatusAndLastUpdateTime) {
  // Empty text is kept for type and status, so a reader finds these keys in a condition that was
  // never filled in.
  EXPECT_EQ(kube::Encode(intentsv1::Condition{}), parse(R"({"type": "", "status": "", "lastUpdateTime": null})"));
}

TEST(TypesJsonTest, StatusViolationOmitsOnlyResourceUidAndAuditTimestamp) {
  EXPECT_EQ(kube::Encode(insightv1::StatusViolation{}),
            parse(R"({"policyUid": "", "policyVersion": "", "policyDefinitionName": "",
                      "enforcementAction": "", "message": ""})"));
  // AuditTimestamp is optional, which gives two kinds of nothing: without a value the key is
  // omitted, as checked above, and with an unset time in it the key is written as null.
  insightv1::StatusViolation v;
  v.AuditTimestamp = kube::Time();  // present but unset: written, as null
  EXPECT_TRUE(kube::Encode(v).at("auditTimestamp").is_null());
  // Null reads back as absent.
  auto decoded = kube::Decode<insightv1::StatusViolation>(parse(R"({"auditTimestamp": null})"));
  ASSERT_TRUE(decoded.has_value());
  // Encoding and decoding are therefore not symmetric for this field: an unset time goes out as
  // null and comes back as no value at all.
  EXPECT_EQ(decoded->AuditTimestamp, std::nullopt);
}

TEST(TypesJsonTest, AbsentKeysReadAsEmptyValues) {
  // Only metadata.name is given. Neither the missing spec and status nor the missing apiVersion
  // and kind make decoding fail.
  auto policy = kube::Decode<intentsv1::OpaPolicy>(parse(R"({"metadata": {"name": "p"}})"));
  ASSERT_TRUE(policy.has_value());
  EXPECT_EQ(policy->metadata.name, "p");
  EXPECT_EQ(policy->Spec, intentsv1::OpaPolicySpec{});
  EXPECT_EQ(policy->Status, intentsv1::OpaPolicyStatus{});
  EXPECT_TRUE(policy->metadata.annotations.empty());

  auto quota = kube::Decode<intentsv1::NamespaceQuotaPolicy>(parse(R"({"spec": {}})"));
  ASSERT_TRUE(quota.has_value());
  // A missing policy key gives an empty raw policy, the state that is written as null.
  EXPECT_TRUE(quota->Spec.Policy.Empty());
  EXPECT_EQ(quota->Spec.NamespaceSelector, kube::LabelSelector{});
}

TEST(TypesJsonTest, RawPolicyKeepsIntegersAndFloatsApart) {
  // Starts from text so that the number parsing is covered too. The raw policy is kept as JSON,
  // and 1 must stay an integer while 1.0 stays a float.
  auto quota = kube::DecodeText<intentsv1::NamespaceQuotaPolicy>(
      R"({"spec": {"policy": {"spec": {"hard": {"a": 1, "b": 1.0}}}}})");
  ASSERT_TRUE(quota.has_value());
  const Json& hard = quota->Spec.Policy.object["spec"]["hard"];
  EXPECT_TRUE(hard["a"].is_number_integer());
  EXPECT_TRUE(hard["b"].is_number_float());
  EXPECT_TRUE(
      kube::DeepEqual(kube::Encode(*quota)["spec"]["policy"], parse(R"({"spec": {"hard": {"a": 1, "b": 1.0}}})")));
}

TEST(TypesJsonTest, MalformedFieldsAreInvalidErrors) {
  // Each text breaks one rule: a number where a string belongs, an array where an object belongs,
  // a quoted integer, an unreadable time, and a fraction in an integer field.
  for (const char* text : {
           R"({"spec": {"policy": 5}})",
           R"({"spec": []})",
           R"({"status": {"observedGeneration": "2"}})",
           R"({"status": {"conditions": [{"lastUpdateTime": "not a time"}]}})",
           R"({"metadata": {"generation": 1.5}})",
       }) {
    auto decoded = kube::DecodeText<intentsv1::OpaPolicy>(text);
    ASSERT_FALSE(decoded.has_value()) << text;
    // The kind of error matters here, not only that decoding failed: callers can tell bad input
    // from other errors with IsInvalid.
    EXPECT_TRUE(kube::IsInvalid(decoded.error())) << text;
  }
  auto violation =
      kube::DecodeText<insightv1::OpaViolation>(R"({"status": {"statusViolations": [{"auditTimestamp": 12}]}})");
  // Covers a wrong type inside a nested optional field: a number is refused there, whereas null
  // would read as absent.
  EXPECT_FALSE(violation.has_value());
}

// Gives distinct, fixed times in whole seconds: at(0) is 2024-05-06T07:08:09Z and at(1) is one
// second later. Using a different offset for each time field makes swapped fields show up as a
// difference.
kube::Time at(int second) { return kube::Time(std::chrono::sys_seconds(std::chrono::seconds(1714979289 + second))); }

// Every member set, none to its empty value, so that a member left out of a record's
// field description shows as a difference after a round trip.
kube::ObjectMeta fullMeta() {
  // The zero grace period and the empty annotation value must also come back unchanged from a
  // round trip.
  return {.name = "n",
          .generateName = "g-",
          .namespace_ = "ns",
          .uid = "u",
          .resourceVersion = "7",
          .generation = 3,
          .creationTimestamp = at(1),
          .deletionTimestamp = at(2),
          .deletionGracePeriodSeconds = 0,
          .labels = {{"a", "b"}},
          .annotations = {{"c", ""}},
          .ownerReferences = {{"v1", "K", "o", "ou", true, false}},
          .finalizers = {"f"}};
}
const kube::ListMeta kFullListMeta{"9", "c", 0};
// The values are positional: type, status, severity, reason, message and update time. A member
// inserted in the middle of Condition would shift them.
const std::vector<intentsv1::Condition> kFullConditions{{"Ready", "True", "Info", "Applied", "m", at(3)}};

template <class S>
S fullIntentStatus() {
  // Works for the three intents statuses that begin with conditions, computed state and observed
  // generation in this order, since the braces fill members by position.
  return {kFullConditions, "Complete", 5};
}

// Checks one record: fully populated, it decodes to itself; null reads as the empty
// record, and anything else that is not an object is refused with the record's name.
template <class T>
std::function<void()> record(std::string name, T full) {
  // Captures by value, because the closure runs after the arguments of record are gone. It returns
  // nothing, as the ASSERT macros require, and a failed ASSERT leaves only this closure.
  return [name, full] {
    // Guards the test data: if full equalled the empty record, losing its content would go
    // unnoticed in the comparison below.
    EXPECT_NE(full, T{}) << name;
    auto back = kube::Decode<T>(kube::Encode(full));
    ASSERT_TRUE(back.has_value()) << name << ": " << back.error().Message();
    EXPECT_EQ(*back, full) << name << ": " << kube::Encode(full).dump();
    // A default Json is null.
    EXPECT_EQ(kube::Decode<T>(Json()).value(), T{}) << name;
    auto refused = kube::Decode<T>(Json::array());
    ASSERT_FALSE(refused.has_value()) << name;
    // For the name "extension" the message must contain "extension must be an object, but is
    // array". Searching for a part of the text leaves room for context around it.
    EXPECT_NE(refused.error().Message().find(name + " must be an object, but is array"), std::string::npos)
        << refused.error().Message();
  };
}

TEST(TypesJsonTest, EveryRecordRoundTripsAndNamesItselfWhenNotAnObject) {
  // These values are filled by position: apiVersion, kind, metadata, spec and status. The nested
  // braces follow the member order of each record.
  const intentsv1::OpaPolicy opa{
      "a/v1", "OpaPolicy", fullMeta(), {"{}"}, fullIntentStatus<intentsv1::OpaPolicyStatus>()};
  const intentsv1::PolicyDefinition definition{
      "a/v1", "PolicyDefinition", fullMeta(), {"{}"}, fullIntentStatus<intentsv1::PolicyDefinitionStatus>()};
  // The spec holds the selector first, with its label map and then its expressions, and the raw
  // policy second. The policy mixes 1 and 1.0 again, this time starting from a C++ value.
  const intentsv1::NamespaceQuotaPolicy quota{
      "a/v1",
      "NamespaceQuotaPolicy",
      fullMeta(),
      {{{{"a", "b"}}, {{"k", "In", {"x"}}}},
       {parse(R"({"kind": "ResourceQuota", "spec": {"hard": {"a": 1, "b": 1.0}}})")}},
      fullIntentStatus<intentsv1::NamespaceQuotaPolicyStatus>()};
  const intentsv1::DetachConfig detach{
      "a/v1", "DetachConfig", fullMeta(), {"c", {{"rulewarden", {{"k", "v"}}}}}, {{{"rulewarden", "Failed", "m"}}}};
  const insightv1::OpaViolation violation{"b/v1",
                                          "OpaViolation",
                                          fullMeta(),
                                          {{"g", "v", "k", "n", "ns"}},
                                          {{{"pu", "pv", "pd", "ru", "deny", "m", at(4)}}}};
  // The first argument is the name the decoder must use for the record in its error, not a free
  // label. Several entries therefore share "spec", "status" or "list". Nested records have entries
  // of their own besides the kinds that contain them, so a broken one is also reported directly. A
  // new record needs an entry here to be covered.
  const std::function<void()> checks[] = {
      record("condition", kFullConditions[0]),
      record("spec", opa.Spec),
      record("status", opa.Status),
      record("OpaPolicy", opa),
      record("list", intentsv1::OpaPolicyList{"a/v1", "OpaPolicyList", kFullListMeta, {opa}}),
      record("spec", definition.Spec),
      record("status", definition.Status),
      record("PolicyDefinition", definition),
      record("list", intentsv1::PolicyDefinitionList{"a/v1", "PolicyDefinitionList", kFullListMeta, {definition}}),
      record("spec", quota.Spec),
      record("status", quota.Status),
      record("NamespaceQuotaPolicy", quota),
      record("list", intentsv1::NamespaceQuotaPolicyList{"a/v1", "NamespaceQuotaPolicyList", kFullListMeta, {quota}}),
      record("extension", detach.Spec.Extensions[0]),
      record("extension status", detach.Status.ExtensionStatuses[0]),
      record("spec", detach.Spec),
      record("status", detach.Status),
      record("DetachConfig", detach),
      record("list", intentsv1::DetachConfigList{"a/v1", "DetachConfigList", kFullListMeta, {detach}}),
      record("involvedObject", violation.Spec.InvolvedObject),
      record("status violation", violation.Status.StatusViolations[0]),
      record("spec", violation.Spec),
      record("status", violation.Status),
      record("OpaViolation", violation),
      record("list", insightv1::OpaViolationList{"b/v1", "OpaViolationList", kFullListMeta, {violation}}),
  };
  // A fatal failure ends only the check it happens in, so the remaining records are still tested.
  for (const auto& check : checks) check();
}

// A copy is deep: changing the copy's nested records leaves the original alone.
TEST(TypesJsonTest, CopiesAreIndependent) {
  insightv1::OpaViolation original;
  original.Status.StatusViolations.push_back({.PolicyUID = "a", .AuditTimestamp = kube::Time::Now()});
  original.metadata.labels["k"] = "v";
  insightv1::OpaViolation copy = original;
  // The three changes reach different depths: an optional inside a list element, the list itself,
  // and a map in the metadata. Each has a matching expectation on the original below.
  copy.Status.StatusViolations[0].AuditTimestamp.reset();
  copy.Status.StatusViolations.push_back({});
  copy.metadata.labels.clear();
  EXPECT_TRUE(original.Status.StatusViolations[0].AuditTimestamp.has_value());
  EXPECT_EQ(original.Status.StatusViolations.size(), 1u);
  EXPECT_EQ(original.metadata.labels.size(), 1u);
}

}  // namespace
}  // namespace rulewarden
