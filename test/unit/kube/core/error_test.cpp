/*
 * Checks that errors keep their kind, code and reason while context is wrapped around them, that
 * an HTTP status maps to the right kind, and that the try macro passes failures up. Wrapping links
 * to the cause, so kind tests see through it; copying only the text does not.
 */
#include "kube/core/error.h"

#include <gtest/gtest.h>

#include "kube/core/result.h"

namespace kube {
namespace {

TEST(ErrorTest, WrapChainsTextAndKeepsKindAndApiFacts) {
  Error base = Error("configmaps \"stack-config\" not found", ErrorKind::NotFound)
                   .WithCode(404)
                   .WithReason("NotFound");
  Error wrapped = Wrap(Wrap(base, "failed to get agent details"), "fetch");
  EXPECT_EQ(wrapped.Message(), "fetch: failed to get agent details: configmaps \"stack-config\" not found");
  EXPECT_EQ(wrapped.OwnMessage(), "fetch");
  EXPECT_TRUE(IsNotFound(wrapped));
  EXPECT_FALSE(IsConflict(wrapped));
  EXPECT_EQ(wrapped.Code(), 404);
  EXPECT_EQ(wrapped.Reason(), "NotFound");
  ASSERT_NE(wrapped.Cause(), nullptr);
  EXPECT_EQ(wrapped.Cause()->OwnMessage(), "failed to get agent details");
}

TEST(ErrorTest, PlainTextErrorHidesCause) {
  // A "%v"-style error copies the text but not the cause, so kind tests fail on purpose.
  Error cause("boom", ErrorKind::NotFound);
  Error plain("failed to get server version: " + cause.Message());
  EXPECT_FALSE(IsNotFound(plain));
}

TEST(ErrorTest, KindFromStatusPrefersReasonOverCode) {
  struct Case {
    std::string reason;
    int code;
    ErrorKind want;
  };
  // A known reason decides, which tells the 409 cases apart. With an empty or "Unknown" reason the
  // code is used, so 503 gives ServiceUnavailable, and 418, which matches no kind, stays Unknown.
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

// KUBE_TRY yields the value or returns the error from this function. Only the first step is
// wrapped: 8 gives 4, then 2; 6 gives 3, which fails as "odd"; 5 fails at once as "first half:
// odd".
Result<int> quarter(int v) {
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

}  // namespace
}  // namespace kube
