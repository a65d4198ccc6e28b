/*
 * Checks that NamespacedName prints with a slash, even without a namespace, and works as a hash
 * key.
 */
#include "kube/core/namespaced_name.h"

#include <gtest/gtest.h>

#include <unordered_set>

namespace kube {
namespace {

TEST(NamespacedNameTest, PrintsAndHashesAsAKey) {
  EXPECT_EQ((NamespacedName{"team-a", "quota"}).String(), "team-a/quota");
  EXPECT_EQ((NamespacedName{"", "cluster-wide"}).String(), "/cluster-wide");
  // The repeated pair counts once, leaving three.
  std::unordered_set<NamespacedName> set{{"a", "b"}, {"b", "a"}, {"a", "b"}, {"", "ab"}};
  EXPECT_EQ(set.size(), 3u);
  EXPECT_TRUE(set.contains({"b", "a"}));
}

}  // namespace
}  // namespace kube
