/*
 * Exercises the helpers for untyped JSON trees: parsing, strict equality, access by key path, and
 * reading or writing group, version and kind. Failures come back in the result, not as exceptions.
 * Path reads keep two outcomes apart: an empty optional when the path leads nowhere, and an error
 * when the value found has the wrong type.
 */
#include "kube/core/json.h"

#include <gtest/gtest.h>

namespace kube {
namespace {

// For well-formed literals only; malformed text goes to ParseJson directly so that its error can
// be inspected.
Json parse(std::string_view text) { return ParseJson(text).value(); }

TEST(JsonTest, ParseFailureIsAnErrorNotAnException) {
  auto r = ParseJson("{\"a\":");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(IsInvalid(r.error()));
}

// Integers and floating-point numbers count as different kinds, also deep inside a list, so 1 and
// 1.0 are unequal. List order matters, and a null member differs from an absent one.
TEST(JsonTest, DeepEqualTellsNumbersAndEmptinessApart) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  for (const auto& c : std::vector<Case>{
           {"1", "1.0", false},
           {"{\"a\":[1,2]}", "{\"a\":[1,2.0]}", false},
           {"5", "5", true},
           {"-5", "-5", true},
           {"null", "{}", false},
           {"null", "[]", false},
           {"{}", "[]", false},
           {"{\"a\":null}", "{}", false},
           {"{\"a\":{\"b\":[true,\"x\"]}}", "{\"a\":{\"b\":[true,\"x\"]}}", true},
           {"[1,2]", "[2,1]", false},
           {"1.5", "1.5", true},
       }) {
    EXPECT_EQ(DeepEqual(parse(c.a), parse(c.b)), c.equal) << c.a << " vs " << c.b;
  }
  // The parser reads 5 as unsigned while a constructed 5 is signed: still equal.
  EXPECT_TRUE(DeepEqual(parse("5"), Json(5)));
  // Both numbers have the same 64-bit pattern, so a comparison that cast one to the other's type
  // would call them equal.
  EXPECT_FALSE(DeepEqual(parse("18446744073709551615"), Json(-1)));
}

TEST(JsonTest, NestedAccessorsReportMissingAndWrongTypes) {
  Json obj = parse(R"({"metadata":{"name":"n","generation":3,"labels":{"a":"b"}},"spec":[1]})");
  EXPECT_EQ(NestedString(obj, {"metadata", "name"}).value(), "n");
  // The outer result says whether the types were right, the inner optional whether the value was
  // there.
  EXPECT_FALSE(NestedString(obj, {"metadata", "namespace"}).value().has_value());
  EXPECT_FALSE(NestedString(obj, {"spec", "x"}).value().has_value());  // spec is a list
  auto wrong = NestedString(obj, {"metadata", "generation"});
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().Message(), "metadata.generation accessor error: 3 is of the type int64, expected string");
  EXPECT_EQ(NestedInt64(obj, {"metadata", "generation"}).value(), 3);
  EXPECT_FALSE(NestedInt64(parse(R"({"a":1.0})"), {"a"}).has_value());
  EXPECT_EQ(GetLabels(obj), (std::map<std::string, std::string>{{"a", "b"}}));
  EXPECT_EQ(GetGeneration(obj), 3);
}

TEST(JsonTest, SetNestedFieldCreatesMapsButRefusesToOverwriteNonMaps) {
  Json obj = Json::object();
  // Neither metadata nor labels exists yet; both maps are created on the way to k.
  ASSERT_TRUE(SetNestedField(obj, "x", {"metadata", "labels", "k"}).has_value());
  EXPECT_EQ(NestedStringOr(obj, {"metadata", "labels", "k"}), "x");
  obj["spec"] = Json::array();
  auto r = SetNestedField(obj, 1, {"spec", "replicas"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "value cannot be set because spec is not a map[string]interface{}");
  RemoveNestedField(obj, {"metadata", "labels", "k"});
  // Removing the last key leaves its parent behind as an empty map.
  EXPECT_TRUE(NestedField(obj, {"metadata", "labels"})->empty());
  RemoveNestedField(obj, {"spec", "x"});  // not a map: quietly nothing
}

TEST(JsonTest, GroupVersionKindFromApiVersion) {
  EXPECT_EQ(GetGVK(parse(R"({"apiVersion":"v1","kind":"ConfigMap"})")), (GroupVersionKind{"", "v1", "ConfigMap"}));
  EXPECT_EQ(GetGVK(parse(R"({"apiVersion":"constraints.gatekeeper.sh/v1beta1","kind":"K8sRequiredLabels"})")),
            (GroupVersionKind{"constraints.gatekeeper.sh", "v1beta1", "K8sRequiredLabels"}));
  // With two slashes neither group nor version is filled, but the kind is still read.
  EXPECT_EQ(GetGVK(parse(R"({"apiVersion":"a/b/c","kind":"X"})")), (GroupVersionKind{"", "", "X"}));
  EXPECT_EQ(GetGVK(parse("{}")), GroupVersionKind{});
  // obj starts out as null, so SetGVK also has to turn it into an object.
  Json obj;
  SetGVK(obj, {"rbac.authorization.k8s.io", "v1", "ClusterRole"});
  EXPECT_EQ(obj["apiVersion"], "rbac.authorization.k8s.io/v1");
  EXPECT_EQ((GroupVersionKind{"apps", "v1", "Deployment"}).String(), "apps/v1, Kind=Deployment");
}

}  // namespace
}  // namespace kube
