/*
 * Checks the compact MessagePack form of cached objects and the sharing of decoded DOMs built on
 * it. Values are encoded both by the JSON library and by the cache's own encoder, which swaps
 * field names for ids from a shared dictionary, and one decoder must read both. CachedObject is
 * then followed through its owners: a DOM lives while a reader or the recent budget holds it, and
 * is decoded again afterwards. The shared dictionary and the budget are process-wide, so one is
 * measured by its growth and the other is put back after a change.
 */
#include "kube/cache/cached_object.h"

#include <gtest/gtest.h>

#include "kube/cache/key_dictionary.h"
#include "kube/cache/msgpack_decode.h"
#include "kube/cache/msgpack_encode.h"

namespace kube {
namespace {

// Every value shape the encoder writes, at the boundaries where it changes form.
TEST(MsgpackDecodeTest, RoundTripsEveryShapeExactly) {
  // 70000 elements exceed 65535, so the count needs its 32-bit form. Two of every three numbers
  // are negative, which mixes all integer widths up to 32 bits in one array.
  Json big_array = Json::array();
  for (int i = 0; i < 70000; ++i) big_array.push_back(i % 3 == 0 ? Json(i) : Json(-i));
  // Far more distinct keys than one object may add to the dictionary, so ids and text keys occur
  // in the same map.
  Json big_object = Json::object();
  for (int i = 0; i < 70000; ++i) big_object["k" + std::to_string(i)] = i;
  // Neighbours sit on either side of a change of form: 127 fits in the type byte and 128 does not,
  // -32 does and -33 does not, a string header grows at 32 and 256 bytes, and an array header
  // grows from 15 to 16 elements. 0.5 is exact in single precision, 0.1 is not.
  const std::vector<Json> cases{nullptr,
                                true,
                                false,
                                0,
                                127,
                                128,
                                255,
                                256,
                                65535,
                                65536,
                                4294967295u,
                                4294967296u,
                                std::numeric_limits<std::uint64_t>::max(),
                                -1,
                                -32,
                                -33,
                                -128,
                                -129,
                                -32768,
                                -32769,
                                std::numeric_limits<std::int64_t>::min(),
                                0.5,
                                1.0,
                                -2.0,
                                0.1,
                                1e300,
                                3.4028234663852886e38,
                                "",
                                std::string(31, 'a'),
                                std::string(32, 'b'),
                                std::string(255, 'c'),
                                std::string(256, 'd'),
                                std::string(70000, 'e'),
                                "ünïcödé ✓",
                                Json::array(),
                                Json::object(),
                                Json::parse(R"({"a":[1,2.0,{"b":null}],"c":{"d":"e"},"f":[[],[{}]]})"),
                                Json::parse(R"([0,1,2,3,4,5,6,7,8,9,10,11,12,13,14])"),
                                Json::parse(R"([0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15])"),
                                big_array,
                                big_object};
  for (const auto& value : cases) {
    // The library's encoding, and the cache's own, whose keys are dictionary ids.
    std::vector<std::uint8_t> own;
    EncodeMsgpack(value, own);
    for (const auto& bytes : {Json::to_msgpack(value), own}) {
      auto decoded = DecodeMsgpack(bytes);
      ASSERT_TRUE(decoded.has_value()) << value.dump().substr(0, 80);
      EXPECT_TRUE(DeepEqual(*decoded, value)) << value.dump().substr(0, 80);
      // Comparing the text as well tells a float from an integer of equal value: 1.0 dumps as
      // "1.0", 1 as "1".
      EXPECT_EQ(decoded->dump(), value.dump());
    }
  }
}

// The cache's encoding writes each field name once in the dictionary and an id in every
// object: repeated keys cost a byte or three; keys too long, free-form ones, and more new
// ones than an object may add stay text.
TEST(MsgpackEncodeTest, FieldNamesBecomeDictionaryIds) {
  // One byte over the limit, the shortest key that is refused for its length.
  const std::string long_key(KeyDictionary::kMaxKeyBytes + 1, 'k');
  Json object = {
      {"policyDefinitionName", "x"}, {"enforcementAction", "deny"}, {long_key, 1}, {"app.kubernetes.io/name", "web"}};
  std::vector<std::uint8_t> own;
  EncodeMsgpack(object, own);
  // As text the two identifier keys take 21 and 18 bytes with their headers. Ids of at most three
  // bytes each save at least 33, so the margin of 30 fails if either key stays text.
  EXPECT_LT(own.size(), Json::to_msgpack(object).size() - 30);
  auto& keys = KeyDictionary::Shared();
  ASSERT_TRUE(keys.Find("policyDefinitionName").has_value());
  EXPECT_EQ(*keys.At(*keys.Find("policyDefinitionName")), "policyDefinitionName");
  EXPECT_FALSE(keys.Find(long_key).has_value());
  EXPECT_FALSE(keys.Find("app.kubernetes.io/name").has_value());
  // Ids count up from 0, so the capacity itself is one past the last possible id.
  EXPECT_EQ(keys.At(KeyDictionary::kCapacity), nullptr);

  // A map of many identifier keys adds only a few of them.
  const std::size_t before = keys.Size();
  Json wide = Json::object();
  for (int i = 0; i < 1000; ++i) wide["wideKey" + std::to_string(i)] = i;
  own.clear();
  EncodeMsgpack(wide, own);
  // Other tests may already have filled the shared dictionary, so the growth is bounded, not the
  // size.
  EXPECT_LE(keys.Size() - before, 32u);
  EXPECT_TRUE(DeepEqual(*DecodeMsgpack(own), wide));

  // A full dictionary hands out no more ids; what it holds stays.
  KeyDictionary small_world;
  // Interned in order, each number written as text gets itself as its id, which the lookup of "17"
  // below relies on.
  for (std::size_t i = 0; i < KeyDictionary::kCapacity; ++i) ASSERT_TRUE(small_world.Intern(std::to_string(i)));
  EXPECT_FALSE(small_world.Intern("one more").has_value());
  EXPECT_EQ(small_world.Intern("17"), std::optional<std::uint16_t>(17));
  EXPECT_EQ(small_world.Size(), KeyDictionary::kCapacity);
}

TEST(MsgpackDecodeTest, RefusesWhatTheEncoderNeverWrites) {
  const std::vector<std::vector<std::uint8_t>> cases{
      {},                                    // nothing
      {0xa3, 'a', 'b'},                      // string cut short
      {0x92, 0x01},                          // array cut short
      {0xdd, 0xff, 0xff, 0xff, 0xff, 0x01},  // count far beyond the bytes
      {0x81, 0xc0, 0x01},                    // a key that is no string
      {0x81, 0xcd, 0xff, 0xff, 0x01},        // a key id never handed out
      {0xc4, 0x01, 0x00},                    // binary
      {0xd4, 0x01, 0x00},                    // extension
      {0x01, 0x02},                          // trailing bytes
      {0xcb, 0x00, 0x00},                    // float cut short
  };
  for (const auto& bytes : cases) EXPECT_FALSE(DecodeMsgpack(bytes).has_value()) << bytes.size();
}

TEST(CachedObjectTest, ReadersShareOneDomWhileAnyHoldsIt) {
  auto object = std::make_shared<const Json>(
      Json::parse(R"({"metadata":{"name":"a","resourceVersion":"7","labels":{"app":"web"}},"spec":{"n":1,"f":1.0}})"));
  auto cached = CachedObject::From(object);
  EXPECT_EQ(cached->ResourceVersion(), "7");
  EXPECT_EQ(cached->Labels(), (LabelSet{{"app", "web"}}));
  EXPECT_EQ(cached->Object(), object) << "the DOM it was made from is shared while alive";

  // Kept for comparing addresses and never dereferenced, since the reset below drops the last
  // outside owner.
  const Json* original = object.get();
  object.reset();
  auto first = cached->Object();
  EXPECT_NE(first.get(), original);
  EXPECT_EQ(cached->Object(), first);
  // A copy owns its own tree, so it does not keep the shared DOM alive once first is reset.
  Json copy = cached->Copy();
  EXPECT_TRUE(DeepEqual(copy, *first));
  EXPECT_TRUE(copy["spec"]["f"].is_number_float()) << "1.0 stays a float";
  first.reset();
  EXPECT_TRUE(DeepEqual(cached->Copy(), copy)) << "decoded again once nobody holds it";
}

TEST(CachedObjectTest, PointReadsStayDecodedWithinTheBudget) {
  auto object = std::make_shared<const Json>(Json::parse(R"({"metadata":{"name":"a"},"data":{"k":"v"}})"));
  auto cached = CachedObject::From(object);
  object.reset();
  // The returned pointer is a temporary that dies with this statement. The address stays valid
  // because the budget keeps the DOM.
  const Json* kept = cached->Object(true).get();
  EXPECT_EQ(cached->Object().get(), kept) << "a point read stays decoded";

  CachedObject::SetRecentBudget(0);
  auto other = CachedObject::From(std::make_shared<const Json>(Json::parse(R"({"metadata":{"name":"b"}})")));
  // A weak pointer watches the DOM without owning it, so it expires at once unless the cache holds
  // on.
  std::weak_ptr<const Json> gone = other->Object(true);
  EXPECT_TRUE(gone.expired()) << "nothing is kept without a budget";
  // The budget is static and would otherwise stay at zero for whatever runs next, including the
  // scan below, which must expire for lack of the flag and not for lack of budget.
  CachedObject::SetRecentBudget(CachedObject::kDefaultRecentBudget);

  auto scanned = CachedObject::From(std::make_shared<const Json>(Json::parse(R"({"metadata":{"name":"c"}})")));
  std::weak_ptr<const Json> scan = scanned->Object();
  EXPECT_TRUE(scan.expired()) << "a scan keeps nothing";
}

}  // namespace
}  // namespace kube
