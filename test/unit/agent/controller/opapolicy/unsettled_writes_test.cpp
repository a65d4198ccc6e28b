/*
 * Checks that keys of writes are held per policy without duplicates, that settling removes them,
 * and that settling an unknown key does nothing.
 */
#include "controller/opapolicy/unsettled_writes.h"

#include <gtest/gtest.h>

#include <string>

namespace rulewarden::opapolicy {
namespace {

TEST(UnsettledWritesTest, KeepsKeysPerPolicyUntilSettledAndNoMoreThanItsBound) {
  UnsettledWrites writes;
  writes.Add("p1", {"default", "a"});
  writes.Add("p1", {"default", "a"});
  writes.Add("p2", {"default", "b"});
  EXPECT_EQ(writes.Of("p1"), (std::vector<kube::ObjectKey>{{"default", "a"}}));
  EXPECT_EQ(writes.Of("p2"), (std::vector<kube::ObjectKey>{{"default", "b"}}));
  writes.Settle("p1", {"default", "a"});
  writes.Settle("p1", {"default", "never-added"});
  EXPECT_TRUE(writes.Of("p1").empty());

  // The bound covers all policies together: with p2's key counted in, the total stops at kMaxKeys
  // although kMaxKeys + 10 further keys were offered.
  for (std::size_t i = 0; i < UnsettledWrites::kMaxKeys + 10; ++i) writes.Add("p3", {"ns", std::to_string(i)});
  EXPECT_EQ(writes.Of("p3").size() + writes.Of("p2").size(), UnsettledWrites::kMaxKeys);
  writes.Settle("p2", {"default", "b"});
  writes.Add("p4", {"ns", "after"});
  EXPECT_EQ(writes.Of("p4").size(), 1u) << "a settled key frees its place";
}

}  // namespace
}  // namespace rulewarden::opapolicy
