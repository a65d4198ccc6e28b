/*
 * Pins down how records declared with KUBE_JSON_RECORD turn into JSON and back. A sample record
 * with a field for each encoding case goes through Encode and Decode against JSON literals, and a
 * second pair of records does the same for the header that kinds and lists carry. The field table
 * given after each struct drives both directions, so a new member has to be entered there as well
 * as in the struct. The tests share no state and can run in any order.
 */
#include "kube/core/json_fields.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kube/core/codec.h"
#include "kube/core/meta.h"
#include "kube/core/time.h"

namespace kube {
namespace {

using namespace json_fields;

// One field of each kind the encoding treats differently.
struct Sample {
  std::string name{};
  std::int64_t count = 0;
  std::string text{};
  std::int64_t number = 0;
  bool flag = false;
  std::vector<std::string> items{};
  StringMap labels{};
  // An optional tells an absent key from a present zero, which a plain number with OmitEmpty
  // cannot do.
  std::optional<std::int64_t> limit{};
  std::optional<std::string> note{};
  Time since{};

  // Whole records are compared, so a field that decoding fails to fill or to clear shows up
  // without being named.
  friend bool operator==(const Sample&, const Sample&) = default;
};

// name, count and since carry no OmitEmpty, so even an empty record writes them. "sample" is the
// name that refusal messages use for the record.
KUBE_JSON_RECORD(Sample, Fields("sample", Field("name", &Sample::name), Field("count", &Sample::count),
                                Field("text", &Sample::text, OmitEmpty), Field("number", &Sample::number, OmitEmpty),
                                Field("flag", &Sample::flag, OmitEmpty), Field("items", &Sample::items, OmitEmpty),
                                Field("labels", &Sample::labels, OmitEmpty), Field("limit", &Sample::limit, OmitEmpty),
                                Field("note", &Sample::note, OmitEmpty), Field("since", &Sample::since)))

Json parse(std::string_view text) { return ParseJson(text).value(); }

TEST(JsonFieldsTest, PlainFieldsAreAlwaysWrittenAndOmitEmptyOnesOnlyWhenSet) {
  EXPECT_EQ(Encode(Sample{}), parse(R"({"name": "", "count": 0, "since": null})"));

  struct Case {
    const char* key;
    // Lambdas without captures convert to this plain function pointer, so each row can carry its
    // own setter.
    void (*set)(Sample&);
    const char* written;  // the value written for that key
  };
  const Case cases[] = {
      {"text", [](Sample& s) { s.text = "t"; }, R"("t")"},
      {"number", [](Sample& s) { s.number = -1; }, "-1"},
      {"flag", [](Sample& s) { s.flag = true; }, "true"},
      {"items", [](Sample& s) { s.items = {""}; }, R"([""])"},
      {"labels",
       [](Sample& s) {
         // Emptiness is judged on the container: a map holding one blank value is still written,
         // as is a list holding one blank string.
         s.labels = {{"a", ""}};
       },
       R"({"a": ""})"},
      // A present optional is written even when its value is empty.
      {"limit", [](Sample& s) { s.limit = 0; }, "0"},
      {"note", [](Sample& s) { s.note = ""; }, R"("")"},
  };
  for (const auto& c : cases) {
    Sample s;
    c.set(s);
    Json want = parse(R"({"name": "", "count": 0, "since": null})");
    // For the "number" row this gives {"name": "", "count": 0, "since": null, "number": -1}.
    want[c.key] = parse(c.written);
    EXPECT_EQ(Encode(s), want) << c.key;
    // Decodes the expected JSON and not the encoder's output, so a mistake made alike in both
    // directions cannot cancel out.
    auto back = Decode<Sample>(want);
    ASSERT_TRUE(back.has_value()) << c.key << ": " << back.error().Message();
    EXPECT_EQ(*back, s) << c.key;
  }
}

TEST(JsonFieldsTest, FullRecordRoundTrips) {
  // No key here holds an empty value, so OmitEmpty drops nothing and the re-encoded record must
  // equal the input exactly.
  const Json full = parse(R"({"name": "n", "count": 2, "text": "t", "number": 3, "flag": true,
                              "items": ["a"], "labels": {"k": "v"}, "limit": 4, "note": "x",
                              "since": "2024-01-02T03:04:05Z"})");
  auto decoded = Decode<Sample>(full);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().Message();
  EXPECT_EQ(decoded->labels.at("k"), "v");
  EXPECT_EQ(decoded->limit, std::optional<std::int64_t>(4));
  EXPECT_EQ(Encode(*decoded), full);
}

// A null document counts as an empty record, just like a null value for a key. Keys match by exact
// case, so "Name" is an unknown key and name stays empty.
TEST(JsonFieldsTest, AbsentNullAndUnknownKeysReadAsTheEmptyRecord) {
  for (const char* text : {"null", "{}", R"({"unknown": [1, 2], "Name": "case matters"})",
                           R"({"name": null, "count": null, "items": null, "limit": null,
                               "note": null, "since": null})"}) {
    auto decoded = Decode<Sample>(parse(text));
    ASSERT_TRUE(decoded.has_value()) << text;
    EXPECT_EQ(*decoded, Sample{}) << text;
  }
  // Decoding into a used record leaves nothing of its old values.
  Sample used{.name = "old", .count = 9, .items = {"x"}, .limit = 1};
  // get_to writes into the caller's object, while Decode returns a new one. The JSON mentions text
  // alone, so name, count, items and limit must fall back to their defaults.
  parse(R"({"text": "new"})").get_to(used);
  EXPECT_EQ(used, Sample{.text = "new"});
}

// Nothing is coerced: 1 is no bool, "1" is no count, and 2.0 is refused although its value is
// whole. 18446744073709551615 is 2^64 - 1, which must be refused and not wrap to -1.
TEST(JsonFieldsTest, WrongTypesAndNonIntegersAreInvalid) {
  for (const char* text : {
           R"({"name": 5})",
           R"({"text": true})",
           R"({"count": 1.5})",
           R"({"count": "1"})",
           R"({"number": 18446744073709551615})",
           R"({"limit": 2.0})",
           R"({"flag": 1})",
           R"({"items": "a"})",
           R"({"items": [1]})",
           R"({"labels": ["a"]})",
           R"({"labels": {"a": 1}})",
           R"({"note": 1})",
           R"({"since": 5})",
       }) {
    auto decoded = Decode<Sample>(parse(text));
    ASSERT_FALSE(decoded.has_value()) << text;
    EXPECT_TRUE(IsInvalid(decoded.error())) << text;
  }
  // The largest int64 is still an integer.
  EXPECT_EQ(Decode<Sample>(parse(R"({"count": 9223372036854775807})")).value().count, INT64_MAX);
}

TEST(JsonFieldsTest, NonObjectsAreRefusedWithTheRecordsName) {
  for (const char* text : {"[]", "1", R"("s")", "true"}) {
    auto decoded = Decode<Sample>(parse(text));
    ASSERT_FALSE(decoded.has_value()) << text;
    EXPECT_TRUE(IsInvalid(decoded.error())) << text;
    // The message ends in the JSON library's own type name, so for the input 1 it reads "sample
    // must be an object, but is number".
    EXPECT_NE(
        decoded.error().Message().find("sample must be an object, but is " + std::string(parse(text).type_name())),
        std::string::npos)
        << decoded.error().Message();
  }
}

// A kind and its list: header keys omitted when empty except "metadata", "items" always.
struct Thing {
  std::string apiVersion{};
  std::string kind{};
  ObjectMeta metadata{};
  std::string spec{};
};
struct ThingList {
  std::string apiVersion{};
  std::string kind{};
  ListMeta metadata{};
  std::vector<Thing> items{};
};

// ObjectFields supplies apiVersion, kind and metadata, which leaves only the kind's own fields to
// list. ListFields covers items too and needs nothing more.
KUBE_JSON_RECORD(Thing, ObjectFields<Thing>("Thing", Field("spec", &Thing::spec, OmitEmpty)))
KUBE_JSON_RECORD(ThingList, ListFields<ThingList>())

TEST(JsonFieldsTest, KindsAndListsWriteTheirHeaders) {
  EXPECT_EQ(Encode(Thing{}), parse(R"({"metadata": {"creationTimestamp": null}})"));
  EXPECT_EQ(Encode(ThingList{}), parse(R"({"metadata": {}, "items": []})"));

  // The item spells out a null creationTimestamp because the encoder writes one for an unset time;
  // without it the last comparison would fail.
  const Json full = parse(R"({"apiVersion": "g/v1", "kind": "ThingList",
      "metadata": {"resourceVersion": "3"},
      "items": [{"apiVersion": "g/v1", "kind": "Thing", "spec": "s",
                 "metadata": {"name": "a", "creationTimestamp": null}}]})");
  auto list = Decode<ThingList>(full);
  ASSERT_TRUE(list.has_value()) << list.error().Message();
  ASSERT_EQ(list->items.size(), 1u);
  EXPECT_EQ(list->items[0].metadata.name, "a");
  EXPECT_EQ(Encode(*list), full);

  auto notAnObject = Decode<Thing>(parse("[]"));
  ASSERT_FALSE(notAnObject.has_value());
  EXPECT_NE(notAnObject.error().Message().find("Thing must be an object"), std::string::npos);
  auto notAList = Decode<ThingList>(parse(R"({"items": {}})"));
  EXPECT_FALSE(notAList.has_value());
}

}  // namespace
}  // namespace kube
