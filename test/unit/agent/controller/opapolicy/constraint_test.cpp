// Constraint synthesis and comparison, without a cluster: what the desired object holds
// for each kind of text, the failure of each step in order, and the equality rule.
#include "controller/opapolicy/constraint.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/samples.h"

namespace rulewarden::opapolicy {
namespace {

using intents::v1alpha1::OpaPolicy;
using kube::Json;

// The label "team" has the value "intent" so that a test can give the same label another value in
// the text and see which side wins.
OpaPolicy intent(const std::string& text) {
  OpaPolicy p;
  p.metadata.name = "intent";
  p.metadata.uid = "uid-1";
  p.metadata.labels = {{"team", "intent"}};
  p.Spec.Policy = text;
  return p;
}

// The watched kinds are kept next to the result, so a test can check them whether or not synthesis
// succeeded.
struct Synthesis {
  kube::Result<Json> result;
  std::vector<kube::GroupVersionKind> watched;
};

// The callback stands in for the watch registry: it records the kind first and then returns
// watch_result. A default Status means success; passing a failure lets a test stop synthesis at
// the watch step.
Synthesis synthesize(const std::string& text, kube::Status watch_result = {}) {
  Synthesis s;
  s.result = desiredConstraint(intent(text), [&](const kube::Context&, const kube::GroupVersionKind& gvk) {
    s.watched.push_back(gvk);
    return watch_result;
  });
  return s;
}

// The text collides with the defaults on purpose: it has its own team label, its own excluded
// namespaces and a foreign owner. The policy's label wins over the text's, other labels stay, and
// the enforcement action is filled in because the text has none.
TEST(DesiredConstraintTest, ConstraintGetsDefaultsOwnershipAndLabels) {
  auto s = synthesize(R"({"apiVersion":"constraints.gatekeeper.sh/v1beta1","kind":"K8sRequiredLabels",
    "metadata":{"name":"c","labels":{"team":"text","keep":"yes"},
      "ownerReferences":[{"apiVersion":"v1","kind":"ConfigMap","name":"other","uid":"u"}]},
    "spec":{"parameters":null,"match":{"excludedNamespaces":["mine"]},"count":3}})");
  ASSERT_TRUE(s.result) << s.result.error().Message();
  const Json& obj = *s.result;
  ASSERT_EQ(s.watched.size(), 1u);
  EXPECT_EQ(s.watched[0].kind, "K8sRequiredLabels");
  EXPECT_EQ(obj["spec"]["enforcementAction"], "deny");
  // The list must equal the shared expected one as a whole, although the text brought its own.
  EXPECT_EQ(obj["spec"]["match"]["excludedNamespaces"], kube::testing::ExpectedExcludedNamespaces());
  EXPECT_FALSE(obj["spec"].contains("parameters"));
  // The number has to stay an integer through parsing. equalConstraints tells 1 from 1.0, so a
  // conversion to float would make a constraint look changed against its live copy.
  EXPECT_TRUE(obj["spec"]["count"].is_number_integer());
  EXPECT_EQ(obj["metadata"]["labels"],
            Json({{"team", "intent"}, {"keep", "yes"}, {"orrin.corvex.io/crd-type", "orrin-managed"}}));
  const Json& refs = obj["metadata"]["ownerReferences"];
  ASSERT_EQ(refs.size(), 2u) << "a foreign non-controller reference stays";
  EXPECT_EQ(refs[1], Json({{"apiVersion", "intents.orrin.corvex.io/v1alpha1"},
                           {"kind", "OpaPolicy"},
                           {"name", "intent"},
                           {"uid", "uid-1"},
                           {"controller", true},
                           {"blockOwnerDeletion", true}}));
}

// Constraints get all three treatments: the enforcement default, the excluded namespaces and a
// watch. Mutations get the last two, and RBAC objects get none. An enforcementAction that is
// present is kept, even when it is the empty string; the default applies to a missing field alone.
TEST(DesiredConstraintTest, DefaultsApplyByGroup) {
  struct Case {
    std::string text;
    Json enforcement;  // null: absent
    bool excluded;
    bool watched;
  };
  const std::vector<Case> cases{
      {R"({"apiVersion":"constraints.gatekeeper.sh/v1beta1","kind":"K","metadata":{"name":"a"},"spec":{"enforcementAction":"dryrun"}})",
       "dryrun", true, true},
      {R"({"apiVersion":"constraints.gatekeeper.sh/v1beta1","kind":"K","metadata":{"name":"a"},"spec":{"enforcementAction":""}})",
       "", true, true},
      {R"({"apiVersion":"mutations.gatekeeper.sh/v1","kind":"Assign","metadata":{"name":"a"}})", nullptr, true, true},
      {R"({"apiVersion":"rbac.authorization.k8s.io/v1","kind":"ClusterRoleBinding","metadata":{"name":"a"},"roleRef":{"parameters":null}})",
       nullptr, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto s = synthesize(c.text);
    ASSERT_TRUE(s.result) << s.result.error().Message();
    // A null pointer means the path does not exist, which differs from a field that is there but
    // empty. That is how the "" case is told from the mutation without an action.
    const Json* action = kube::NestedField(*s.result, {"spec", "enforcementAction"});
    if (c.enforcement.is_null()) {
      EXPECT_EQ(action, nullptr);
    } else {
      ASSERT_NE(action, nullptr);
      EXPECT_EQ(*action, c.enforcement);
    }
    const Json* ns = kube::NestedField(*s.result, {"spec", "match", "excludedNamespaces"});
    EXPECT_EQ(ns != nullptr, c.excluded);
    EXPECT_EQ(s.watched.size(), c.watched ? 1u : 0u);
  }
}

// A missing kind, including one misspelt as "Kind", already fails the unmarshal step, since keys
// are matched with case. A missing apiVersion passes that step and fails at the group check
// instead. In the ownership error, "/a" is an empty namespace followed by the name.
TEST(DesiredConstraintTest, FailuresNameTheirStep) {
  const std::string group_error =
      "invalid API group. Expected constraints.gatekeeper.sh or rbac.authorization.k8s.io or "
      "mutations.gatekeeper.sh but got ";
  struct Case {
    std::string text;
    std::string prefix;
  };
  const std::vector<Case> cases{
      {"", "failed to unmarshal desiredConstraint into unstructured: "},
      {"kind: K\n", "failed to unmarshal desiredConstraint into unstructured: "},
      {R"({"apiVersion":"constraints.gatekeeper.sh/v1beta1","Kind":"K"})",
       "failed to unmarshal desiredConstraint into unstructured: "},
      {R"(["not", "an object"])", "failed to unmarshal desiredConstraint into unstructured: "},
      {R"({"apiVersion":"templates.gatekeeper.sh/v1","kind":"ConstraintTemplate"})",
       group_error + "templates.gatekeeper.sh"},
      {R"({"apiVersion":"v1","kind":"ConfigMap"})", group_error},
      {R"({"kind":"K"})", group_error},
      {R"({"apiVersion":"constraints.gatekeeper.sh/v1beta1","kind":"K","spec":{"enforcementAction":3}})",
       "failed to get spec.enforcementAction: "},
      {R"({"apiVersion":"constraints.gatekeeper.sh/v1beta1","kind":"K","spec":[]})",
       "failed to get spec.enforcementAction: "},
      {R"({"apiVersion":"constraints.gatekeeper.sh/v1beta1","kind":"K","spec":{"match":[]}})",
       "failed to set excluded namespaces: "},
      {R"({"apiVersion":"constraints.gatekeeper.sh/v1beta1","kind":"K","metadata":{"name":"a",
          "ownerReferences":[{"apiVersion":"v1","kind":"Other","name":"o","uid":"x","controller":true}]}})",
       "Object /a is already owned by another Other controller o"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto s = synthesize(c.text);
    ASSERT_FALSE(s.result);
    const std::string message = s.result.error().Message();
    // substr cuts off at the end of a shorter message without throwing, so a message that is too
    // short fails the comparison and is printed.
    EXPECT_EQ(message.substr(0, c.prefix.size()), c.prefix) << message;
    // An apiVersion of "v1" has no slash and thus an empty group, so nothing may follow "but got
    // ". The templates case has a longer prefix and skips this check.
    if (c.prefix == group_error) {
      EXPECT_EQ(message, group_error) << "an empty group";
    }
  }
  // The step adds its own text in front but must keep the error kind, so that a caller can still
  // recognise NotFound after the wrapping.
  auto unwatchable = synthesize(R"({"apiVersion":"constraints.gatekeeper.sh/v1beta1","kind":"Missing"})",
                                kube::Fail("no matches for kind", kube::ErrorKind::NotFound));
  ASSERT_FALSE(unwatchable.result);
  EXPECT_EQ(unwatchable.result.error().Message(), "failed to add template to watch registry: no matches for kind");
  EXPECT_TRUE(kube::IsNotFound(unwatchable.result.error()));
}

// The spec holds an integer, an empty list and a null, the values that a loose comparison confuses
// with 1.0, null and an empty map. It returns a fresh object on each call, so edits in one case
// cannot reach the next.
Json live() {
  return {{"apiVersion", "constraints.gatekeeper.sh/v1beta1"},
          {"kind", "K"},
          {"metadata",
           {{"name", "c"},
            {"labels", {{"a", "b"}}},
            {"ownerReferences",
             {{{"apiVersion", "intents.orrin.corvex.io/v1alpha1"},
               {"kind", "OpaPolicy"},
               {"name", "p"},
               {"uid", "1"},
               {"controller", true},
               {"blockOwnerDeletion", true}}}}}},
          {"spec", {{"n", 1}, {"list", Json::array()}, {"x", nullptr}}}};
}

// The owner's UID is ignored, as are annotations and status, so a policy created again under the
// same name does not count as a difference. The spec is compared strictly: a field added on the
// live side makes the objects unequal. The JSON library's own == takes 1 and 1.0 as equal, so it
// would not be enough here.
TEST(EqualConstraintsTest, ComparesWhatTheAgentOwns) {
  struct Case {
    std::string name;
    std::function<void(Json&)> edit;
    bool equal;
  };
  const std::vector<Case> cases{
      {"identical", [](Json&) {}, true},
      {"re-created owner", [](Json& o) { o["metadata"]["ownerReferences"][0]["uid"] = "2"; }, true},
      {"annotations and status",
       [](Json& o) {
         o["metadata"]["annotations"] = {{"k", "v"}};
         o["status"] = {{"s", 1}};
       },
       true},
      {"float for integer", [](Json& o) { o["spec"]["n"] = 1.0; }, false},
      {"null for empty list", [](Json& o) { o["spec"]["list"] = nullptr; }, false},
      {"empty map for null", [](Json& o) { o["spec"]["x"] = Json::object(); }, false},
      {"defaulted spec field", [](Json& o) { o["spec"]["added"] = "default"; }, false},
      {"spec absent", [](Json& o) { o.erase("spec"); }, false},
      {"label changed", [](Json& o) { o["metadata"]["labels"]["a"] = "c"; }, false},
      {"other kind", [](Json& o) { o["kind"] = "L"; }, false},
      {"other namespace", [](Json& o) { o["metadata"]["namespace"] = "ns"; }, false},
      {"two owners", [](Json& o) { o["metadata"]["ownerReferences"].push_back(o["metadata"]["ownerReferences"][0]); },
       false},
      {"not controller", [](Json& o) { o["metadata"]["ownerReferences"][0]["controller"] = false; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json actual = live();
    c.edit(actual);
    EXPECT_EQ(equalConstraints(live(), actual), c.equal);
  }
  // Unlike the spec, labels treat absent and empty as the same.
  Json without_labels = live();
  without_labels["metadata"].erase("labels");
  Json empty_labels = without_labels;
  empty_labels["metadata"]["labels"] = Json::object();
  EXPECT_TRUE(equalConstraints(without_labels, empty_labels));
  // Exactly one owner is needed for equality, so even an object compared with itself is unequal
  // without one. A missing spec has no such effect, as long as it is missing on both sides.
  Json no_owner = live();
  no_owner["metadata"].erase("ownerReferences");
  EXPECT_FALSE(equalConstraints(no_owner, no_owner)) << "two empty owner lists are not equal";
  Json no_spec = live();
  no_spec.erase("spec");
  EXPECT_TRUE(equalConstraints(no_spec, no_spec));
}

}  // namespace
}  // namespace rulewarden::opapolicy
