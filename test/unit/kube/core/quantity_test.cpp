/*
 * Checks resource quantities: parsing, canonical text, comparison and reading from JSON. Parse
 * gives a Quantity or an error, and String prints it with the largest suffix that keeps the number
 * whole, normally in the binary, decimal or exponent style of the input. Comparison goes by amount
 * and ignores the style. ResourceListsEqual applies the same idea to maps from resource name to
 * amount.
 */
#include "kube/core/quantity.h"

#include <gtest/gtest.h>

namespace kube {
namespace {

// Canonical forms as apimachinery's Quantity.String() writes them after parsing.
TEST(QuantityTest, CanonicalStringsMatchTheApiServer) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Some rows traced: 1.5Gi is not a whole number of Gi, so it becomes 1.5 · 1024 = 1536Mi. 1.1Ki
  // is 1126.4, which is not even a whole unit, so it leaves the binary style and prints as
  // 1126400m. 1.5e3 becomes 1500 because exponents move in steps of three and 1.5 is not whole.
  // 8Ei is 2^63, one more than an int64 can hold.
  const Case cases[] = {
      {"0", "0"},
      {"0Gi", "0"},
      {"0m", "0"},
      {"1", "1"},
      {"1000m", "1"},
      {"0.5", "500m"},
      {".5", "500m"},
      {"100m", "100m"},
      {"0.1", "100m"},
      {"1.5", "1500m"},
      {"1500", "1500"},
      {"10000", "10k"},
      {"1500000", "1500k"},
      {"1k", "1k"},
      {"1000k", "1M"},
      {"1M", "1M"},
      {"12E", "12E"},
      {"1n", "1n"},
      {"1u", "1u"},
      {"0.000000001", "1n"},
      {"0.0000000001", "1n"},          // rounded up to the smallest unit
      {"8Ei", "9223372036854775807"},  // binary quantities are capped at the largest int64
      {"1.0000000001", "1000000001n"},
      {"1Ki", "1Ki"},
      {"1024", "1024"},
      {"1024Ki", "1Mi"},
      {"1024Mi", "1Gi"},
      {"1536Mi", "1536Mi"},
      {"1.5Gi", "1536Mi"},
      {"1000Mi", "1000Mi"},
      {"0.5Ki", "512"},
      {"2048", "2048"},
      {"1e3", "1e3"},
      {"1E3", "1e3"},
      {"1.5e3", "1500"},
      {"12e6", "12e6"},
      {"1e-3", "1e-3"},
      {"100e-3", "100e-3"},
      {"-1", "-1"},
      {"-1000m", "-1"},
      {"+5", "5"},
      {"-1Ki", "-1Ki"},
      {"-512Mi", "-512Mi"},
      {"7Ei", "7Ei"},
      {"1Ti", "1Ti"},
      {"1.1Ki", "1126400m"},
      {"1.25", "1250m"},
  };
  for (const auto& c : cases) {
    auto q = Quantity::Parse(c.in);
    ASSERT_TRUE(q.has_value()) << c.in << ": " << q.error().Message();
    EXPECT_EQ(q->String(), c.out) << "input " << c.in;
    // The canonical form reads back to itself.
    auto again = Quantity::Parse(q->String());
    ASSERT_TRUE(again.has_value()) << c.out;
    EXPECT_EQ(again->String(), c.out);
    // This would fail if rounding took place in String alone: 0.0000000001 must already be 1n once
    // parsed.
    EXPECT_EQ(*again, *q);
  }
}

TEST(QuantityTest, RejectsMalformedText) {
  // A suffix needs a number before it and must match in full, an exponent needs digits, and spaces
  // are not skipped.
  for (const char* bad : {"", "abc", "1.2.3", "1Kb", "1 Gi", "Gi", "--1", "1e", "1ii", "."}) {
    auto q = Quantity::Parse(bad);
    EXPECT_FALSE(q.has_value()) << bad;
  }
  auto q = Quantity::Parse("abc");
  ASSERT_FALSE(q.has_value());
  // The same fixed text is expected whatever the input was, so it does not quote the bad value.
  EXPECT_EQ(q.error().Message(), std::string(kQuantityFormatError));
}

TEST(QuantityTest, ComparesByValueAcrossFormats) {
  // Dereferences without a check, so pass it valid quantities only.
  auto q = [](const char* s) { return *Quantity::Parse(s); };
  EXPECT_EQ(q("1Gi"), q("1024Mi"));
  EXPECT_EQ(q("1"), q("1000m"));
  EXPECT_EQ(q("1k"), q("1e3"));
  EXPECT_LT(q("999m"), q("1"));
  // 1Ki is 1024 and 1k is 1000.
  EXPECT_GT(q("1Ki"), q("1k"));
  EXPECT_LT(q("-1"), q("0"));
  EXPECT_EQ(q("1500m").MilliValue(), 1500);
  EXPECT_EQ(q("1500m").Value(), 2);  // rounded up
  EXPECT_EQ(q("2Ki").Value(), 2048);
}

TEST(QuantityTest, ReadsJsonStringsAndNumbers) {
  // A JSON number is read as an amount without a suffix, so 0.5 gives 500m. A boolean is refused.
  EXPECT_EQ(Quantity::FromJson(Json("2Gi"))->String(), "2Gi");
  EXPECT_EQ(Quantity::FromJson(Json(4))->String(), "4");
  EXPECT_EQ(Quantity::FromJson(Json(0.5))->String(), "500m");
  EXPECT_FALSE(Quantity::FromJson(Json(true)).has_value());
}

// Two resource lists are equal when they name the same resources with the same amounts,
// however each amount is spelled.
TEST(ResourceListsEqualTest, ComparesAmountsNotSpellings) {
  struct Case {
    Json a;
    Json b;
    bool equal;
  };
  // Both sides must name the same resources: one extra name makes them unequal, even if the shared
  // amounts agree. A null list equals an empty one.
  const Case cases[] = {
      {{{"memory", "1Gi"}}, {{"memory", "1024Mi"}}, true},
      {{{"cpu", "0.5"}, {"pods", "10"}}, {{"pods", 10}, {"cpu", "500m"}}, true},
      {{{"requests.storage", "1e3"}}, {{"requests.storage", "1k"}}, true},
      {{{"memory", "1G"}}, {{"memory", "1Gi"}}, false},  // decimal and binary giga differ
      {{{"cpu", "1"}}, {{"cpu", "1001m"}}, false},
      {{{"cpu", "1"}}, {{"cpu", "1"}, {"memory", "1Gi"}}, false},
      {{{"cpu", "1"}, {"memory", "1Gi"}}, {{"cpu", "1"}}, false},
      {{{"cpu", "1"}}, {{"memory", "1"}}, false},
      {nullptr, Json::object(), true},
      {nullptr, {{"cpu", "1"}}, false},
      {{{"cpu", "lots"}}, {{"cpu", "lots"}}, true},  // not a quantity: only the same value
      {{{"cpu", "lots"}}, {{"cpu", "1"}}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ResourceListsEqual(c.a, c.b), c.equal) << c.a.dump() << " vs " << c.b.dump();
    // Compared in both orders, because a walk over the keys of the first list alone would miss a
    // resource that only the second one has.
    EXPECT_EQ(ResourceListsEqual(c.b, c.a), c.equal) << c.b.dump() << " vs " << c.a.dump();
  }
}

}  // namespace
}  // namespace kube
