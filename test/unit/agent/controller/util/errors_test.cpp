/*
 * Exercises an error list that joins its messages in order and can stand in for a single error,
 * both as a failed status and as the cause inside a wrapped error.
 */
#include "controller/util/errors.h"

#include <gtest/gtest.h>

#include "kube/core/result.h"

namespace rulewarden::util {
namespace {

TEST(ErrorListTest, JoinsTextsWithACommaAndABlank) {
  ErrorList list;
  EXPECT_EQ(list.Error(), "");
  list.Append(kube::Error("first"));
  EXPECT_EQ(list.Error(), "first");
  // A wrapped error is one entry with the text "second: gone": the colon comes from Wrap, the
  // comma from the list.
  list.Append(kube::Wrap(kube::Error("gone", kube::ErrorKind::NotFound), "second"));
  EXPECT_EQ(list.Error(), "first, second: gone");
  EXPECT_EQ(list.Size(), 2u);
}

TEST(ErrorListTest, MergeAppendsInOrder) {
  ErrorList a, b;
  a.Append(kube::Error("a1"));
  b.Append(kube::Error("b1"));
  b.Append(kube::Error("b2"));
  a.Merge(b);
  EXPECT_EQ(a.Error(), "a1, b1, b2");
  EXPECT_EQ(b.Error(), "b1, b2");
  a.Merge(ErrorList{});
  EXPECT_EQ(a.Error(), "a1, b1, b2");
  // Merging a list into itself must append just the two entries present at the start, not chase
  // the ones being added.
  b.Merge(b);
  EXPECT_EQ(b.Error(), "b1, b2, b1, b2");
}

TEST(ErrorListTest, IsUsableAsOneError) {
  ErrorList list;
  list.Append(kube::Error("x"));
  list.Append(kube::Error("y"));
  auto fail = [&]() -> kube::Status { return kube::Fail(list); };
  auto s = fail();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(), "x, y");
  EXPECT_EQ(kube::Wrap(list, "applying quotas").Message(), "applying quotas: x, y");
}

}  // namespace
}  // namespace rulewarden::util
