/*
 * Checks how errors are wrapped, classified and passed up the call chain. An Error holds its own
 * text and an optional cause, and wrapping adds text while the kind, code and reason stay visible
 * from the outside. The small functions half, quarter and checkedHalf exist to send the KUBE_TRY
 * macros down their success and failure paths. The last test checks that Result and std::expected
 * convert into each other.
 */
#include "kube/core/error.h"

#include <expected>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kube/core/result.h"

namespace kube {
namespace {

TEST(ErrorTest, WrapChainsTextAndKeepsKindAndApiFacts) {
  Error base = Error("configmaps \"stack-config\" not found", ErrorKind::NotFound).WithCode(404).WithReason("NotFound");
  Error wrapped = Wrap(Wrap(base, "failed to get agent details"), "fetch");
  EXPECT_EQ(wrapped.Message(), "fetch: failed to get agent details: configmaps \"stack-config\" not found");
  EXPECT_EQ(wrapped.OwnMessage(), "fetch");
  EXPECT_TRUE(IsNotFound(wrapped));
  EXPECT_FALSE(IsConflict(wrapped));
  EXPECT_EQ(wrapped.Code(), 404);
  EXPECT_EQ(wrapped.Reason(), "NotFound");
  ASSERT_NE(wrapped.Cause(), nullptr);
  // Cause goes down one layer only, to the inner Wrap and not to the base error.
  EXPECT_EQ(wrapped.Cause()->OwnMessage(), "failed to get agent details");
}

TEST(ErrorTest, PlainTextErrorHidesCause) {
  // A "%v"-style error copies the text but not the cause, so kind tests fail on purpose.
  Error cause("boom", ErrorKind::NotFound);
  Error plain("failed to get server version: " + cause.Message());
  EXPECT_FALSE(IsNotFound(plain));
}

// The reason decides when it is a known one, which is how two kinds can share code 409. An empty
// or unknown reason falls back to the code, so "Unknown" with 503 gives ServiceUnavailable.
TEST(ErrorTest, KindFromStatusPrefersReasonOverCode) {
  struct Case {
    std::string reason;
    int code;
    ErrorKind want;
  };
  for (const auto& c : std::vector<Case>{
           {"NotFound", 404, ErrorKind::NotFound},
           {"AlreadyExists", 409, ErrorKind::AlreadyExists},  // not a Conflict
           {"Conflict", 409, ErrorKind::Conflict},
           {"Expired", 410, ErrorKind::Gone},
           {"Gone", 410, ErrorKind::Gone},
           {"", 422, ErrorKind::Invalid},
           {"Unknown", 503, ErrorKind::ServiceUnavailable},
           {"", 418, ErrorKind::Unknown},
           {"TooManyRequests", 429, ErrorKind::TooManyRequests},
       }) {
    EXPECT_EQ(ErrorKindFromStatus(c.reason, c.code), c.want) << c.reason << " " << c.code;
  }
}

Result<int> half(int v) {
  if (v % 2 != 0) return Fail("odd", ErrorKind::Invalid);
  return v / 2;
}

Result<int> quarter(int v) {
  // On failure KUBE_TRY returns the error from quarter, otherwise it yields the value. 8 gives 4
  // and then 2; 5 fails here and gains the prefix; 6 gives 3, which fails in the second call and
  // stays a bare "odd".
  int h = KUBE_TRY(WrapResult(half(v), "first half"));
  return KUBE_TRY(half(h));
}

TEST(ErrorTest, TryPropagatesFailures) {
  EXPECT_EQ(quarter(8).value(), 2);
  ASSERT_FALSE(quarter(6).has_value());
  EXPECT_EQ(quarter(6).error().Message(), "odd");
  EXPECT_EQ(quarter(5).error().Message(), "first half: odd");
  EXPECT_TRUE(IsInvalid(quarter(5).error()));
}

Status nonNegative(int v) {
  if (v < 0) return Fail("negative", ErrorKind::Invalid);
  return {};
}

// Counts the contexts it builds: they are to be built for failures only.
Result<int> checkedHalf(int v, int& contexts) {
  // Passed to the macros as a call expression, which they are to evaluate only on failure; the
  // counter shows whether they do.
  auto context = [&] {
    ++contexts;
    return "halving " + std::to_string(v);
  };
  KUBE_TRY_WRAP(nonNegative(v), context());
  // Negative once v exceeds 100, as with 101. The named variable gives the macro an lvalue, where
  // the other calls pass temporaries.
  Status kept = nonNegative(100 - v);
  KUBE_TRY_WRAP(kept, "an lvalue result");
  return KUBE_TRY_WRAP(half(v), context());
}

TEST(ErrorTest, TryWrapWrapsFailuresAndBuildsTheirContextOnly) {
  int contexts = 0;
  EXPECT_EQ(checkedHalf(8, contexts).value(), 4);
  EXPECT_EQ(contexts, 0);
  struct Case {
    int v;
    std::string want;
  };
  for (const auto& c :
       std::vector<Case>{{-4, "halving -4: negative"}, {101, "an lvalue result: negative"}, {5, "halving 5: odd"}}) {
    auto got = checkedHalf(c.v, contexts);
    ASSERT_FALSE(got.has_value()) << c.v;
    EXPECT_EQ(got.error().Message(), c.want);
    EXPECT_TRUE(IsInvalid(got.error())) << c.v;
  }
  // Three inputs failed but only -4 and 5 built a context, since 101 fails at the step with a
  // fixed text.
  EXPECT_EQ(contexts, 2);
}

// Result stays a std::expected to code written against the standard type.
template <class T>
bool holdsValue(const std::expected<T, Error>& r) {
  return r.has_value();
}

TEST(ErrorTest, ResultPassesForStdExpected) {
  Result<int> three = 3;
  EXPECT_TRUE(holdsValue(three));
  EXPECT_EQ(three.value_or(0), 3);
  EXPECT_TRUE(three == 3);
  std::expected<int, Error> plain = std::unexpected(Error("gone", ErrorKind::NotFound));
  Result<int> from_plain = plain;
  EXPECT_FALSE(holdsValue(from_plain));
  EXPECT_TRUE(IsNotFound(from_plain.error()));
  Result<long> widened = three;
  EXPECT_EQ(*widened, 3L);
  // Assigning a value replaces the error held until then.
  from_plain = 4;
  EXPECT_EQ(*from_plain, 4);
}

}  // namespace
}  // namespace kube
