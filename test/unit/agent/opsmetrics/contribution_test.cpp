// What one cached object adds to the operator series: an intent's state (Pending when it
// has none, Unknown for one the agent never writes), managed = controlled by an intent, and
// an OpaViolation's entries grouped by policy definition and enforcement action.
#include "opsmetrics/contribution.h"

#include <gtest/gtest.h>

namespace rulewarden::opsmetrics {
namespace {

using kube::Json;

// Builds an object with exactly one owner reference. Only the owner's API version, its kind and
// the controller flag vary; the names and the UID play no part in the expectations.
Json withController(const std::string& api_version, const std::string& kind, bool controller) {
  return {{"metadata",
           {{"name", "x"},
            {"ownerReferences", Json::array({{{"apiVersion", api_version},
                                              {"kind", kind},
                                              {"name", "owner"},
                                              {"uid", "u1"},
                                              {"controller", controller}}})}}}};
}

// The role depends on group and kind together: DetachConfig shares the group of the intents and is
// still Other. The core group is the empty string, as for ResourceQuota.
TEST(ContributionTest, KindRoles) {
  EXPECT_EQ(RoleOf({"intents.orrin.corvex.io", "v1alpha1", "OpaPolicy"}), KindRole::Intent);
  EXPECT_EQ(RoleOf({"intents.orrin.corvex.io", "v1alpha1", "NamespaceQuotaPolicy"}), KindRole::Intent);
  EXPECT_EQ(RoleOf({"intents.orrin.corvex.io", "v1alpha1", "DetachConfig"}), KindRole::Other);
  EXPECT_EQ(RoleOf({"insight.orrin.corvex.io", "v1alpha1", "OpaViolation"}), KindRole::Violation);
  EXPECT_EQ(RoleOf({"", "v1", "ResourceQuota"}), KindRole::Other);
}

// A missing, empty or non-string state reads as Pending. A non-empty string outside the known
// states becomes Unknown, so "Exploded" never turns into a label value of its own.
TEST(ContributionTest, IntentStates) {
  struct Case {
    const char* name;
    Json status;
    const char* state;
  } cases[] = {
      {"no status", nullptr, "Pending"},
      {"empty state", {{"computedState", ""}}, "Pending"},
      {"complete", {{"computedState", "Complete"}}, "Complete"},
      {"error", {{"computedState", "Error"}}, "Error"},
      {"not a string", {{"computedState", 3}}, "Pending"},
      {"foreign text", {{"computedState", "Exploded"}}, "Unknown"},
  };
  for (const auto& c : cases) {
    Json intent = {{"metadata", {{"name", "p"}}}};
    // A null status in the table means the key is left out altogether, not that it is set to null.
    if (!c.status.is_null()) intent["status"] = c.status;
    auto got = ContributionOf(KindRole::Intent, intent);
    // Has to be an ASSERT, because the next line dereferences the optional.
    ASSERT_TRUE(got.intent_state) << c.name;
    EXPECT_EQ(*got.intent_state, c.state) << c.name;
    // The same object yields no state under another role: the role passed in decides, not the
    // content.
    EXPECT_FALSE(ContributionOf(KindRole::Other, intent).intent_state) << c.name;
  }
}

// The owner is matched by group and kind, not by version, so "v1beta9" counts as well. The group
// alone is not enough, as the DetachConfig row shows, and a malformed ownerReferences value reads
// as unmanaged.
TEST(ContributionTest, ManagedMeansControlledByAnIntent) {
  struct Case {
    Json object;
    bool managed;
  } cases[] = {
      {withController("intents.orrin.corvex.io/v1alpha1", "OpaPolicy", true), true},
      {withController("intents.orrin.corvex.io/v1beta9", "NamespaceQuotaPolicy", true), true},
      {withController("intents.orrin.corvex.io/v1alpha1", "PolicyDefinition", true), true},
      // An OpaViolation's owner reference is not a controller one.
      {withController("intents.orrin.corvex.io/v1alpha1", "OpaPolicy", false), false},
      {withController("v1", "ConfigMap", true), false},
      {withController("other.io/v1alpha1", "OpaPolicy", true), false},
      {withController("intents.orrin.corvex.io/v1alpha1", "DetachConfig", true), false},
      // The marker label without the reference does not count.
      {{{"metadata", {{"name", "x"}, {"labels", {{"orrin.corvex.io/crd-type", "orrin-managed"}}}}}}, false},
      {{{"metadata", {{"name", "x"}, {"ownerReferences", "garbage"}}}}, false},
  };
  // Each row is passed as KindRole::Other, since being managed depends on the owner reference and
  // not on the object's own role.
  for (const auto& c : cases) EXPECT_EQ(ContributionOf(KindRole::Other, c.object).managed, c.managed) << c.object;
}

TEST(ContributionTest, ViolationEntriesGroupedByDefinitionAndAction) {
  Json violation = {{"metadata", {{"name", "v"}, {"namespace", "n"}}},
                    {"status",
                     {{"statusViolations",
                       Json::array({{{"policyDefinitionName", "k8srequiredlabels"}, {"enforcementAction", "deny"}},
                                    {{"policyDefinitionName", "k8srequiredlabels"}, {"enforcementAction", "deny"}},
                                    {{"policyDefinitionName", "k8srequiredlabels"}, {"enforcementAction", "dryrun"}},
                                    {{"policyDefinitionName", std::string(400, 'a')}, {"enforcementAction", "warn"}},
                                    "not an entry"})}}}};
  auto got = ContributionOf(KindRole::Violation, violation);
  // The vectors are compared in order, so the entries must come out sorted by definition and then
  // action, although the long name stands last in the input. Of the five list elements the string
  // is skipped, the two equal "deny" entries merge into a count of 2, and the name of 400
  // characters is cut to 253.
  std::vector<EntryCount> want{
      {std::string(253, 'a'), "warn", 1}, {"k8srequiredlabels", "deny", 2}, {"k8srequiredlabels", "dryrun", 1}};
  EXPECT_EQ(got.entries, want);
  EXPECT_TRUE(ContributionOf(KindRole::Other, violation).entries.empty());
  // A violation without a status contributes nothing at all, rather than an entry with a zero
  // count.
  EXPECT_TRUE(ContributionOf(KindRole::Violation, Json{{"metadata", {{"name", "v"}}}}).Empty());
}

}  // namespace
}  // namespace rulewarden::opsmetrics
