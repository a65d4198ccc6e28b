/*
 * Checks the JSON form of the metadata records: object and list metadata, the type header, owner
 * references and label selectors. Typed values go through Encode and JSON through Decode, and the
 * round-trip tests compare the result with the literal they began from. Such a round trip is exact
 * only if the literal has no unknown keys and no empty values that the encoder drops, so keep to
 * that when extending the literals.
 */
#include "kube/core/meta.h"

#include <gtest/gtest.h>

#include "kube/core/codec.h"

namespace kube {
namespace {

Json parse(std::string_view text) { return ParseJson(text).value(); }

// An unset creation time is written as null, while the other empty fields of these four records
// leave no key behind.
TEST(MetaTest, EmptyObjectMetaWritesOnlyANullCreationTimestamp) {
  EXPECT_EQ(Encode(ObjectMeta{}), parse(R"({"creationTimestamp":null})"));
  EXPECT_EQ(Encode(ListMeta{}), Json::object());
  EXPECT_EQ(Encode(LabelSelector{}), Json::object());
  EXPECT_EQ(Encode(TypeMeta{}), Json::object());
}

TEST(MetaTest, FullObjectMetaRoundTrips) {
  // The zero grace period, the false blockOwnerDeletion, the blank annotation and the blank uid
  // are values that a careless "omit if empty" would lose.
  const Json full = parse(R"({
    "name": "a", "generateName": "a-", "namespace": "ns", "uid": "u-1",
    "resourceVersion": "42", "generation": 3,
    "creationTimestamp": "2024-01-02T03:04:05Z",
    "deletionTimestamp": "2024-01-02T03:05:05Z", "deletionGracePeriodSeconds": 0,
    "labels": {"k": "v"}, "annotations": {"a": ""},
    "ownerReferences": [
      {"apiVersion": "g/v1", "kind": "K", "name": "o", "uid": "u-2", "controller": true,
       "blockOwnerDeletion": false},
      {"apiVersion": "v1", "kind": "K2", "name": "o2", "uid": ""}
    ],
    "finalizers": ["f"]
  })");
  auto meta = Decode<ObjectMeta>(full);
  ASSERT_TRUE(meta.has_value()) << meta.error().Message();
  // The member ends in an underscore because namespace is a C++ keyword.
  EXPECT_EQ(meta->namespace_, "ns");
  EXPECT_EQ(meta->generation, 3);
  ASSERT_TRUE(meta->deletionGracePeriodSeconds.has_value());
  EXPECT_EQ(*meta->deletionGracePeriodSeconds, 0);  // a present zero is kept
  ASSERT_EQ(meta->ownerReferences.size(), 2u);
  EXPECT_EQ(meta->ownerReferences[0].controller, std::optional<bool>(true));
  // The second owner has no controller key. It must read as unset and not as false, or encoding
  // would add a key that the input lacks.
  EXPECT_EQ(meta->ownerReferences[1].controller, std::nullopt);
  EXPECT_TRUE(DeepEqual(Encode(*meta), full)) << Encode(*meta).dump();
}

TEST(MetaTest, UnknownAndServerOnlyFieldsAreDropped) {
  auto meta = Decode<ObjectMeta>(parse(R"({
    "name": "a", "selfLink": "/x", "managedFields": [{"manager": "kubectl"}], "extra": 1})"));
  ASSERT_TRUE(meta.has_value());
  // Decoding into ObjectMeta and encoding again therefore loses data: selfLink, managedFields and
  // unknown keys do not survive.
  EXPECT_EQ(Encode(*meta), parse(R"({"name":"a","creationTimestamp":null})"));
}

TEST(MetaTest, NullAndAbsentKeysReadAsEmpty) {
  auto meta = Decode<ObjectMeta>(
      parse(R"({"name": null, "labels": null, "creationTimestamp": null, "deletionTimestamp": null})"));
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(*meta, ObjectMeta{});
  EXPECT_EQ(Decode<ObjectMeta>(Json(nullptr)).value(), ObjectMeta{});
}

TEST(MetaTest, WrongTypesAreInvalidErrors) {
  // "today" has the right JSON type but is no timestamp, "1" is not converted to a number, and the
  // last number is 2^64 - 1, too large for an int64.
  for (const char* text : {R"({"name": 5})", R"({"generation": 1.5})", R"({"generation": "1"})",
                           R"({"labels": {"a": 1}})", R"({"creationTimestamp": "today"})",
                           R"({"ownerReferences": {"a": 1}})", R"([1])", R"({"generation": 18446744073709551615})"}) {
    auto meta = Decode<ObjectMeta>(parse(text));
    ASSERT_FALSE(meta.has_value()) << text;
    EXPECT_TRUE(IsInvalid(meta.error())) << text;
  }
}

// Returns the message with which T refuses the JSON. An unexpected success gives "accepted", so
// the search for the message fails with readable output and no absent error is read.
template <class T>
std::string refusal(const Json& j) {
  auto decoded = Decode<T>(j);
  return decoded ? "accepted" : decoded.error().Message();
}

TEST(MetaTest, NonObjectsAreRefusedWithTheRecordsName) {
  const Json array = Json::array();
  // ObjectMeta and ListMeta both call themselves "metadata", so the message alone does not tell
  // which of them refused.
  const std::pair<std::string, std::string> cases[] = {
      {refusal<TypeMeta>(array), "object"},
      {refusal<OwnerReference>(array), "ownerReference"},
      {refusal<ObjectMeta>(array), "metadata"},
      {refusal<ListMeta>(array), "metadata"},
      {refusal<LabelSelectorRequirement>(array), "label selector requirement"},
      {refusal<LabelSelector>(array), "label selector"},
  };
  for (const auto& [message, name] : cases) {
    EXPECT_NE(message.find(name + " must be an object, but is array"), std::string::npos) << message;
  }
}

TEST(MetaTest, ListMetaAndSelectorRoundTrip) {
  // The first text keeps a remainingItemCount of 0, and the second must not gain one: present zero
  // and absent stay distinct.
  for (const char* text : {
           R"({"resourceVersion":"7","continue":"tok","remainingItemCount":0})",
           R"({"continue":"tok"})",
       }) {
    auto j = parse(text);
    EXPECT_EQ(Encode(Decode<ListMeta>(j).value()), j) << text;
  }
  for (const char* text : {
           R"({"matchLabels":{"a":"b"},"matchExpressions":[{"key":"k","operator":"In","values":["x","y"]}]})",
           R"({"matchExpressions":[{"key":"k","operator":"Exists"}]})",
       }) {
    auto j = parse(text);
    EXPECT_EQ(Encode(Decode<LabelSelector>(j).value()), j) << text;
  }
  // key and operator of a requirement are written even when empty.
  EXPECT_EQ(Encode(LabelSelectorRequirement{}), parse(R"({"key":"","operator":""})"));
}

}  // namespace
}  // namespace kube
