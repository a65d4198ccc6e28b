// The violation objects one report makes and how a policy's entry is merged and removed,
// without a cluster: names and involved objects, the owner reference, the two matching
// rules, the writes a merge asks for, and the shortcut that settles unchanged reports.
#include "controller/opapolicy/violation.h"

#include <gtest/gtest.h>

#include "kube/core/codec.h"

namespace rulewarden::opapolicy {
namespace {

using intents::v1alpha1::OpaPolicy;
using kube::Json;

// The UID differs from the policy UID in kIdentity, so a mix-up between the owner reference and
// the status entry shows in the expected values.
OpaPolicy policy(const std::string& name = "labels", const std::string& uid = "owner-uid") {
  OpaPolicy p;
  p.metadata.name = name;
  p.metadata.uid = uid;
  return p;
}

// In order: policy UID, policy version, definition name and resource UID, as the expected entry
// further down shows.
const PolicyIdentity kIdentity{"uid-p", "3", "k8srequiredlabels", "res-p"};
const auto kAudit = kube::Time::Parse("2024-05-01T10:00:00Z");

// The group is there to be disregarded: the involved objects below are expected to have an empty
// one. An empty namespace is left out of the report, not written as an empty string.
Json report(const std::string& kind, const std::string& name, const std::string& ns, const std::string& message = "m",
            const std::string& action = "deny") {
  Json v = {{"kind", kind}, {"name", name}, {"message", message}, {"enforcementAction", action}, {"group", "ignored"}};
  if (!ns.empty()) v["namespace"] = ns;
  return v;
}

// The stored version is "1" while kIdentity has "3", so the last part of a result tells an old
// entry (1) from one the merge appended (3).
StatusViolation entry(const std::string& uid, const std::string& def, const std::string& res,
                      const std::string& message = "m", const std::string& action = "deny") {
  return {.PolicyUID = uid,
          .PolicyVersion = "1",
          .PolicyDefinitionName = def,
          .ResourceUID = res,
          .EnforcementAction = action,
          .Message = message,
          .AuditTimestamp = {}};
}

// The object name joins name, group, version and kind with dashes, and the namespace if there is
// one. Empty parts keep their dash: web, no group, no version, deployment and prod give
// "web---deployment-prod". Kind and namespace are lowered in the name, while the object's own
// namespace keeps its case. A report without a namespace is stored in the agent's namespace, but
// its involved object keeps an empty one.
TEST(BuildOpaViolationTest, NamesNamespacesAndInvolvedObjects) {
  struct Case {
    Json report;
    std::string name, ns;
    Json involved;
  };
  const std::vector<Case> cases{
      {report("Pod", "web-1", "default"),
       "web-1--v1-pod-default",
       "default",
       {{"group", ""}, {"version", "v1"}, {"kind", "Pod"}, {"name", "web-1"}, {"namespace", "default"}}},
      {report("Deployment", "web", "prod"),
       "web---deployment-prod",
       "prod",
       {{"group", ""}, {"version", ""}, {"kind", "Deployment"}, {"name", "web"}, {"namespace", "prod"}}},
      {report("Namespace", "team-a", ""),
       "team-a---namespace",
       "corvex-system-orrin",
       {{"group", ""}, {"version", ""}, {"kind", "Namespace"}, {"name", "team-a"}, {"namespace", ""}}},
      // The table of known kinds is matched with case; the name keeps the reported case.
      {report("pod", "Web", "Team"),
       "Web---pod-team",
       "Team",
       {{"group", ""}, {"version", ""}, {"kind", "pod"}, {"name", "Web"}, {"namespace", "Team"}}},
      // Values that are not strings read as empty.
      {Json{{"kind", 5}, {"name", "n"}, {"namespace", Json::array()}},
       "n---",
       "corvex-system-orrin",
       {{"group", ""}, {"version", ""}, {"kind", ""}, {"name", "n"}, {"namespace", ""}}},
  };
  for (const auto& c : cases) {
    auto built = buildOpaViolationCrd(policy(), c.report, kIdentity, *kAudit);
    ASSERT_TRUE(built) << c.name;
    EXPECT_EQ(built->metadata.name, c.name);
    EXPECT_EQ(built->metadata.namespace_, c.ns);
    // The key is derived from the report alone and must agree with the object that is built. If
    // the two drifted apart, a lookup by key would miss the stored object.
    EXPECT_EQ(violationKey(ReportedViolation::From(c.report)), (kube::NamespacedName{c.ns, c.name}));
    EXPECT_EQ(Json(built->Spec.InvolvedObject), c.involved) << c.name;
  }

  auto built = buildOpaViolationCrd(policy(), report("Pod", "web-1", "default", "msg", "warn"), kIdentity, *kAudit);
  ASSERT_TRUE(built);
  EXPECT_EQ(built->apiVersion, "insight.orrin.corvex.io/v1alpha1");
  EXPECT_EQ(built->kind, "OpaViolation");
  EXPECT_TRUE(built->metadata.labels.empty() && built->metadata.annotations.empty());
  const Json expected_entry = {{"policyUid", "uid-p"},
                               {"policyVersion", "3"},
                               {"policyDefinitionName", "k8srequiredlabels"},
                               {"resourceUid", "res-p"},
                               {"enforcementAction", "warn"},
                               {"message", "msg"},
                               {"auditTimestamp", "2024-05-01T10:00:00Z"}};
  EXPECT_EQ(Json(built->Status), Json({{"statusViolations", Json::array({expected_entry})}}));
  // The reference has neither controller nor blockOwnerDeletion. Kubernetes allows one controller
  // per object, and a violation object can belong to several policies, so each of them is entered
  // as a plain owner.
  const Json expected_owner = {{"apiVersion", "intents.orrin.corvex.io/v1alpha1"},
                               {"kind", "OpaPolicy"},
                               {"name", "labels"},
                               {"uid", "owner-uid"}};
  EXPECT_EQ(Json(built->metadata.ownerReferences), Json::array({expected_owner}));
}

TEST(BuildOpaViolationTest, OwnerReferencesAreReplacedNeverDuplicatedAndStayInTheirNamespace) {
  auto built = buildOpaViolationCrd(policy(), report("Pod", "a", "default"), kIdentity, std::nullopt);
  ASSERT_TRUE(built);
  // The ConfigMap has the same name as the policy, so a match by name alone would overwrite it.
  // Placed in front, it also lets the expected order show that the policy's reference is replaced
  // where it stands.
  built->metadata.ownerReferences.insert(built->metadata.ownerReferences.begin(),
                                         {.apiVersion = "v1", .kind = "ConfigMap", .name = "labels", .uid = "cm"});
  // The same policy under another version and UID is one owner.
  ASSERT_TRUE(setOwnerReference(policy("labels", "new-uid"), *built));
  ASSERT_TRUE(setOwnerReference(policy("other", "other-uid"), *built));
  std::vector<std::string> owners;
  for (const auto& r : built->metadata.ownerReferences) owners.push_back(r.kind + "/" + r.name + "/" + r.uid);
  EXPECT_EQ(owners,
            (std::vector<std::string>{"ConfigMap/labels/cm", "OpaPolicy/labels/new-uid", "OpaPolicy/other/other-uid"}));

  // Kubernetes does not let a namespaced owner own an object in another namespace. The violation
  // would land in "default" while the policy is in "elsewhere", so the build has to fail.
  OpaPolicy namespaced = policy();
  namespaced.metadata.namespace_ = "elsewhere";
  EXPECT_FALSE(buildOpaViolationCrd(namespaced, report("Pod", "a", "default"), kIdentity, std::nullopt));
}

// Each row merges one report into a stored object whose entries are given; the shortcut
// that settles unchanged reports on the unstructured object must agree with the merge.
TEST(MergeViolationTest, WritesOnlyRealChangesAndTheShortcutAgrees) {
  struct Case {
    std::string what;
    std::vector<StatusViolation> stored;
    PolicyIdentity identity;
    Json report;
    bool write;
    std::vector<std::string> after;       // uid/res/message/action/version of each entry
    std::string owner_uid = "owner-uid";  // of the stored object's reference to the policy
  };
  // Apart from the version, this is kIdentity without a resource UID. The version "4" never shows
  // up in the expected entry, which keeps its "1": a match does not refresh the version.
  const PolicyIdentity bare{"uid-p", "4", "k8srequiredlabels", ""};
  // A differing policy version alone asks for no write, as the first row shows with 1 stored and 3
  // reported. In "first match wins" the entry without a UID comes first and takes both the UID and
  // the message y. It ends up identical to the second entry, and the two are not folded into one.
  const std::vector<Case> cases{
      {"same report",
       {entry("uid-p", "k8srequiredlabels", "res-p")},
       kIdentity,
       report("Pod", "a", "d"),
       false,
       {"uid-p/res-p/m/deny/1"}},
      {"new message",
       {entry("uid-p", "k8srequiredlabels", "res-p")},
       kIdentity,
       report("Pod", "a", "d", "x"),
       true,
       {"uid-p/res-p/x/deny/1"}},
      {"new action",
       {entry("uid-p", "k8srequiredlabels", "res-p")},
       kIdentity,
       report("Pod", "a", "d", "m", "warn"),
       true,
       {"uid-p/res-p/m/warn/1"}},
      {"resource UID filled in",
       {entry("uid-p", "k8srequiredlabels", "")},
       kIdentity,
       report("Pod", "a", "d"),
       true,
       {"uid-p/res-p/m/deny/1"}},
      // An entry without a resource UID is rewritten each pass, also when the policy has none.
      {"no resource UID on either side",
       {entry("uid-p", "k8srequiredlabels", "")},
       bare,
       report("Pod", "a", "d"),
       true,
       {"uid-p//m/deny/1"}},
      {"first match wins",
       {entry("uid-p", "k8srequiredlabels", ""), entry("uid-p", "k8srequiredlabels", "res-p", "y")},
       kIdentity,
       report("Pod", "a", "d", "y"),
       true,
       {"uid-p/res-p/y/deny/1", "uid-p/res-p/y/deny/1"}},
      {"other resource UID is another entry",
       {entry("uid-p", "k8srequiredlabels", "res-q")},
       kIdentity,
       report("Pod", "a", "d"),
       true,
       {"uid-p/res-q/m/deny/1", "uid-p/res-p/m/deny/3"}},
      {"other definition is another entry",
       {entry("uid-p", "other", "res-p")},
       kIdentity,
       report("Pod", "a", "d"),
       true,
       {"uid-p/res-p/m/deny/1", "uid-p/res-p/m/deny/3"}},
      {"no entries", {}, kIdentity, report("Pod", "a", "d"), true, {"uid-p/res-p/m/deny/3"}},
      // The policy was deleted and created again under its name: its entry is found, but the
      // object would go with the predecessor unless it names the live policy.
      {"owned by the policy's predecessor",
       {entry("uid-p", "k8srequiredlabels", "res-p")},
       kIdentity,
       report("Pod", "a", "d"),
       true,
       {"uid-p/res-p/m/deny/1"},
       "predecessor-uid"},
  };
  for (const auto& c : cases) {
    auto built = buildOpaViolationCrd(policy(), c.report, c.identity, *kAudit);
    ASSERT_TRUE(built) << c.what;
    // The stored object starts as a copy of the built one, so name, involved object and owner
    // reference agree. Just the entries and the owner's UID are then replaced by what the row
    // describes.
    OpaViolation stored = *built;
    stored.Status.StatusViolations = c.stored;
    stored.metadata.ownerReferences.at(0).uid = c.owner_uid;
    // Encoded before the merge, because mergeViolation changes the stored object in place. Taken
    // afterwards, the shortcut would see the merged state and could call a changed report
    // unchanged.
    const Json unstructured = kube::Encode(stored);

    auto write = mergeViolation(policy(), *built, c.identity, *kAudit, stored);
    ASSERT_TRUE(write) << c.what;
    EXPECT_EQ(*write, c.write) << c.what;
    // The shortcut may say "unchanged" exactly when the merge asks for no write. If it said so too
    // often, a needed update would be skipped; too seldom, and unchanged reports would go through
    // the full merge.
    EXPECT_EQ(unchangedReport(unstructured, ReportedViolation::From(c.report), c.identity, policy().metadata.uid),
              !c.write)
        << c.what;
    std::vector<std::string> after;
    for (const auto& e : stored.Status.StatusViolations) {
      after.push_back(e.PolicyUID + "/" + e.ResourceUID + "/" + e.Message + "/" + e.EnforcementAction + "/" +
                      e.PolicyVersion);
    }
    EXPECT_EQ(after, c.after) << c.what;
    ASSERT_EQ(stored.metadata.ownerReferences.size(), 1u) << c.what;
    // Whatever UID the stored reference had, the live policy's must be there after the merge. In
    // the predecessor row this replacement is the sole reason for the write.
    EXPECT_EQ(stored.metadata.ownerReferences[0].uid, policy().metadata.uid) << c.what;
  }
}

// Removal is stricter than merging: an entry without a resource UID does not match an identity
// that has one, so "uid-p" with an empty UID survives the first call. The message is not part of
// the match, which is why the entry with "again" goes as well.
TEST(RemoveEntriesTest, RemovesExactMatchesOnlyAndKeepsTheOrder) {
  OpaViolation v;
  v.Status.StatusViolations = {entry("uid-x", "k8srequiredlabels", ""),
                               entry("uid-p", "k8srequiredlabels", "res-p"),
                               entry("uid-p", "k8srequiredlabels", ""),
                               entry("uid-p", "other", "res-p"),
                               entry("uid-p", "k8srequiredlabels", "res-p", "again"),
                               entry("uid-y", "z", "res-p")};
  EXPECT_TRUE(removeEntries(kIdentity, v));
  std::vector<std::string> left;
  for (const auto& e : v.Status.StatusViolations)
    left.push_back(e.PolicyUID + "/" + e.PolicyDefinitionName + "/" + e.ResourceUID);
  EXPECT_EQ(left, (std::vector<std::string>{"uid-x/k8srequiredlabels/", "uid-p/k8srequiredlabels/", "uid-p/other/res-p",
                                            "uid-y/z/res-p"}));
  // With nothing left to match, the return value is false and the entries stay as they are, so the
  // result tells whether the object changed.
  EXPECT_FALSE(removeEntries(kIdentity, v));
  // An empty resource UID removes only entries without one.
  EXPECT_TRUE(removeEntries({"uid-p", "", "k8srequiredlabels", ""}, v));
  // Four entries were left and one of them had this policy, this definition and no resource UID,
  // so three remain. The empty policy version in the identity plays no part in the match.
  EXPECT_EQ(v.Status.StatusViolations.size(), 3u);
}

TEST(ViolationIndexTest, FilesAnObjectUnderEachPolicyUIDOfItsEntries) {
  OpaViolation v;
  v.Status.StatusViolations = {entry("uid-a", "t", ""), entry("uid-b", "t", "")};
  Json unstructured = kube::Encode(v);
  // An entry without a policy UID is filed under the empty string instead of being skipped, so the
  // result has one key for each of the three entries. A status without a list gives no keys at
  // all.
  unstructured["status"]["statusViolations"].push_back({{"message", "no policy UID"}});
  EXPECT_EQ(violationPolicyUIDs(unstructured), (std::vector<std::string>{"uid-a", "uid-b", ""}));
  EXPECT_TRUE(violationPolicyUIDs(Json{{"status", Json::object()}}).empty());
  // The definition name is the kind in lower case, the same form as in kIdentity, and an object
  // without a kind yields an empty name instead of an error.
  EXPECT_EQ(getPolicyDefinitionName(Json{{"kind", "K8sRequiredLabels"}}), "k8srequiredlabels");
  EXPECT_EQ(getPolicyDefinitionName(Json::object()), "");
}

}  // namespace
}  // namespace rulewarden::opapolicy
