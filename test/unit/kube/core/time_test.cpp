/*
 * Pins how a whole-second UTC time is read from RFC 3339 text, printed, and carried through JSON.
 * Parsing moves offsets to UTC and cuts fractions off, and an unset time is kept apart from the
 * epoch. Text or JSON that does not fit must give an error of the invalid kind.
 */
#include "kube/core/time.h"

#include <gtest/gtest.h>

#include "kube/core/codec.h"

namespace kube {
namespace {

using namespace std::chrono;

TEST(TimeTest, ParsesOffsetsAndFractionsIntoUtcWholeSeconds) {
  struct Case {
    const char* text;
    const char* utc;
  };
  for (const auto& c : std::vector<Case>{
           {"2024-03-01T12:30:45Z", "2024-03-01T12:30:45Z"},
           {"2024-03-01T12:30:45.999999999Z", "2024-03-01T12:30:45Z"},
           {"2024-03-01T12:30:45+02:00", "2024-03-01T10:30:45Z"},
           {"2024-03-01T00:30:45.5-01:30", "2024-03-01T02:00:45Z"},
           {"2024-03-01T00:10:00+01:00", "2024-02-29T23:10:00Z"},  // leap day across midnight
           {"1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
       }) {
    auto t = Time::Parse(c.text);
    ASSERT_TRUE(t.has_value()) << c.text;
    EXPECT_FALSE(t->IsZero());
    // The fraction is cut, not rounded: 45.999999999 stays 45. The offset is subtracted: 00:30:45
    // at -01:30 becomes 02:00:45Z.
    EXPECT_EQ(t->String(), c.utc) << c.text;
  }
}

TEST(TimeTest, RejectsWhatIsNotRfc3339) {
  // Near misses: a date that does not exist, hour 24, a dot without digits, an offset without its
  // colon, trailing text.
  for (const char* text : {"", "2024-03-01", "2024-03-01 12:30:45Z", "2024-03-01T12:30:45", "2024-02-30T00:00:00Z",
                           "2024-03-01T24:00:00Z", "2024-03-01T12:60:00Z", "2024-03-01T12:30:45.Z",
                           "2024-03-01T12:30:45+0200", "2024-03-01T12:30:45Zjunk", "24-03-01T12:30:45Z"}) {
    auto t = Time::Parse(text);
    ASSERT_FALSE(t.has_value()) << text;
    EXPECT_TRUE(IsInvalid(t.error()));
  }
}

TEST(TimeTest, JsonIsNullWhenUnsetAndStringOtherwise) {
  EXPECT_TRUE(Encode(Time()).is_null());
  Time t(sys_days{2023y / 11 / 5} + 7h + 8min + 9s);
  EXPECT_EQ(Encode(t), Json("2023-11-05T07:08:09Z"));
  EXPECT_EQ(Decode<Time>(Json("2023-11-05T07:08:09Z")).value(), t);
  // JSON null decodes to the unset time, whereas the empty string is an error, as the next test
  // shows.
  EXPECT_TRUE(Decode<Time>(Json(nullptr)).value().IsZero());
  // A set epoch is not the unset value.
  EXPECT_FALSE(Time(sys_seconds{}).IsZero());
  EXPECT_EQ(Encode(Time(sys_seconds{})), Json("1970-01-01T00:00:00Z"));
}

TEST(TimeTest, DecodeOfBadValuesIsInvalid) {
  for (const Json& j : {Json(""), Json(12), Json("yesterday"), Json::object()}) {
    auto t = Decode<Time>(j);
    ASSERT_FALSE(t.has_value()) << j.dump();
    EXPECT_TRUE(IsInvalid(t.error()));
  }
}

TEST(TimeTest, NowHasWholeSeconds) {
  auto now = Time::Now();
  // The printed form has no fraction, so the round trip gives an equal value only if Now() carries
  // none either.
  EXPECT_EQ(Time::Parse(now.String()).value(), now);
}

}  // namespace
}  // namespace kube
