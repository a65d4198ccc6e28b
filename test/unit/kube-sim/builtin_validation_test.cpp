/*
 * Writes to built-in kinds through the HTTP client `cli_` of the base fixture and compares the
 * answers with exact texts. The first test posts a table of bodies that must be refused and then
 * lists the Deployments to see that none was kept. The other tests first create a valid object,
 * since a rule about change shows up on an update, and then alter what came back and send it by
 * PUT, or send a PATCH. Refusals go through invalid(), which checks status, reason and causes and
 * hands the message back for the test to compare.
 */
#include "api_server.h"
#include "in_process_sim.h"

#include <functional>

#include <gtest/gtest.h>
#include <httplib.h>

// Refusals of invalid built-in objects over HTTP, checked for the 422 text and causes the
// API server sends: a client that shows them, or reacts to their reason, sees the same.

namespace kube::sim {
namespace {

// The helper is static because it works on the response alone; the client and create() come from
// the base class.
class BuiltinValidationTest : public InProcessSimTest {
 protected:
  // The refusal's message, after checking it is a 422 Invalid whose causes are wantCauses
  // (reason and field of each, in order).
  static std::string invalid(const httplib::Result& r,
                             const std::vector<std::pair<std::string, std::string>>& wantCauses) {
    // These are EXPECT_ and not ASSERT_ because gtest's fatal assertions need a function that
    // returns void. After a mismatch the remaining checks still run and the message is still
    // returned.
    EXPECT_EQ(r->status, 422) << r->body;
    Json status = Json::parse(r->body);
    EXPECT_EQ(status["reason"], "Invalid");
    std::vector<std::pair<std::string, std::string>> causes;
    // On a Json that is not const, operator[] adds null for a missing key, and a loop over null
    // runs zero times. A body without causes therefore ends as an unequal comparison below, not as
    // an exception.
    for (const auto& c : status["details"]["causes"]) causes.emplace_back(c["reason"], c["field"]);
    // Vectors compare by position and length, so a missing, extra or reordered cause fails.
    EXPECT_EQ(causes, wantCauses) << r->body;
    // The default makes a missing message an empty string, which then shows up as a mismatch in
    // the caller's comparison.
    return status.value("message", "");
  }
};

constexpr const char* kDeployments = "/apis/apps/v1/namespaces/default/deployments";

// The arguments are spliced in as raw JSON text. `container` lands between the brackets of the
// array, so it may hold several objects with commas between them. `extraSpec` lands just before
// "template" and must bring its own trailing comma, as `"replicas":-1,` does. Selector and
// template labels agree on app=web, so a refusal comes from what the caller passed in.
std::string deployment(const std::string& name, const std::string& container, const std::string& extraSpec = "") {
  return R"({"metadata":{"name":")" + name + R"("},"spec":{"selector":{"matchLabels":{"app":"web"}},)" + extraSpec +
         R"("template":{"metadata":{"labels":{"app":"web"}},"spec":{"containers":[)" + container + "]}}}}";
}

// Names repeat across the cases ("x" for the Deployments, "s" for the Services), which works
// because no case may store its object.
TEST_F(BuiltinValidationTest, RefusesInvalidObjectsWithTheServersText) {
  struct Case {
    std::string path, body;
    // The order matters, and it is also the order in which the message lists the errors.
    std::vector<std::pair<std::string, std::string>> causes;
    // Compared whole. A single error follows "is invalid: " directly, while several are joined by
    // ", " inside square brackets. The kind carries its API group, as in Deployment.apps, except
    // for core kinds such as Pod and Service.
    std::string message;
  };
  // One bad value can give more than one cause. In the "Bogus" Service, port 70000 is reported for
  // `port` and again for `targetPort`, which the body leaves out and which takes the port's value.
  // Both ports also need a name there, because a Service with more than one port must name them.
  // In the case with two containers named "c", the duplicate is reported on the second one, index
  // 1, and after the error on that container's port.
  const std::vector<Case> cases{
      {kDeployments,
       deployment("x", R"({"name":"c"})"),
       {{"FieldValueRequired", "spec.template.spec.containers[0].image"}},
       R"(Deployment.apps "x" is invalid: spec.template.spec.containers[0].image: Required value)"},
      {kDeployments,
       R"({"metadata":{"name":"x"},"spec":{"template":{"metadata":{"labels":{"app":"web"}},"spec":{"containers":[{"image":"i"}]}}}})",
       {{"FieldValueRequired", "spec.selector"},
        {"FieldValueInvalid", "spec.template.metadata.labels"},
        {"FieldValueRequired", "spec.template.spec.containers[0].name"}},
       R"(Deployment.apps "x" is invalid: [spec.selector: Required value, spec.template.metadata.labels: Invalid value: )"
       R"(map[string]string{"app":"web"}: `selector` does not match template `labels`, )"
       R"(spec.template.spec.containers[0].name: Required value])"},
      {kDeployments,
       deployment("x", R"({"name":"c","image":"i"},{"name":"c","image":"j","ports":[{"containerPort":0}]})"),
       {{"FieldValueRequired", "spec.template.spec.containers[1].ports[0].containerPort"},
        {"FieldValueDuplicate", "spec.template.spec.containers[1].name"}},
       R"(Deployment.apps "x" is invalid: [spec.template.spec.containers[1].ports[0].containerPort: Required value, )"
       R"(spec.template.spec.containers[1].name: Duplicate value: "c"])"},
      {kDeployments,
       deployment("x", R"({"name":"c","image":"i"})", R"("replicas":-1,)"),
       {{"FieldValueInvalid", "spec.replicas"}},
       R"(Deployment.apps "x" is invalid: spec.replicas: Invalid value: -1: must be greater than or equal to 0)"},
      {kDeployments,
       deployment("x", R"({"name":"c","image":"i"})",
                  R"("strategy":{"rollingUpdate":{"maxSurge":0,"maxUnavailable":0}},)"),
       {{"FieldValueInvalid", "spec.strategy.rollingUpdate.maxUnavailable"}},
       R"(Deployment.apps "x" is invalid: spec.strategy.rollingUpdate.maxUnavailable: Invalid value: )"
       R"(intstr.IntOrString{Type:0, IntVal:0, StrVal:""}: may not be 0 when `maxSurge` is 0)"},
      {kDeployments,
       deployment("x", R"({"name":"c","image":"i","imagePullPolicy":"Sometimes"})"),
       {{"FieldValueNotSupported", "spec.template.spec.containers[0].imagePullPolicy"}},
       R"(Deployment.apps "x" is invalid: spec.template.spec.containers[0].imagePullPolicy: Unsupported value: )"
       R"("Sometimes": supported values: "Always", "IfNotPresent", "Never")"},
      {"/api/v1/namespaces/default/pods",
       R"({"metadata":{"name":"p"},"spec":{"containers":[]}})",
       {{"FieldValueRequired", "spec.containers"}},
       R"(Pod "p" is invalid: spec.containers: Required value)"},
      {"/api/v1/namespaces/default/services",
       R"({"metadata":{"name":"s"},"spec":{"selector":{"app":"web"}}})",
       {{"FieldValueRequired", "spec.ports"}},
       R"(Service "s" is invalid: spec.ports: Required value)"},
      {"/api/v1/namespaces/default/services",
       R"({"metadata":{"name":"s"},"spec":{"type":"Bogus","ports":[{"port":80},{"port":70000,"protocol":"ICMP"}]}})",
       {{"FieldValueRequired", "spec.ports[0].name"},
        {"FieldValueRequired", "spec.ports[1].name"},
        {"FieldValueInvalid", "spec.ports[1].port"},
        {"FieldValueNotSupported", "spec.ports[1].protocol"},
        {"FieldValueInvalid", "spec.ports[1].targetPort"},
        {"FieldValueNotSupported", "spec.type"}},
       R"(Service "s" is invalid: [spec.ports[0].name: Required value, spec.ports[1].name: Required value, )"
       R"(spec.ports[1].port: Invalid value: 70000: must be between 1 and 65535, inclusive, )"
       R"(spec.ports[1].protocol: Unsupported value: "ICMP": supported values: "SCTP", "TCP", "UDP", )"
       R"(spec.ports[1].targetPort: Invalid value: 70000: must be between 1 and 65535, inclusive, )"
       R"(spec.type: Unsupported value: "Bogus": supported values: "ClusterIP", "ExternalName", "LoadBalancer", "NodePort"])"},
      {"/api/v1/namespaces/default/services",
       R"({"metadata":{"name":"s"},"spec":{"type":"ExternalName"}})",
       {{"FieldValueRequired", "spec.externalName"}},
       R"(Service "s" is invalid: spec.externalName: Required value)"},
      {"/apis/rbac.authorization.k8s.io/v1/clusterrolebindings",
       R"({"metadata":{"name":"b"},"roleRef":{"kind":"Role","name":"r"},"subjects":[{"kind":"ServiceAccount","name":"sa"},{"kind":"Robot","name":"x"}]})",
       {{"FieldValueNotSupported", "roleRef.kind"},
        {"FieldValueRequired", "subjects[0].namespace"},
        {"FieldValueNotSupported", "subjects[1].kind"}},
       R"(ClusterRoleBinding.rbac.authorization.k8s.io "b" is invalid: [roleRef.kind: Unsupported value: "Role": )"
       R"(supported values: "ClusterRole", subjects[0].namespace: Required value, subjects[1].kind: Unsupported value: )"
       R"("Robot": supported values: "ServiceAccount", "User", "Group"])"},
      {"/apis/rbac.authorization.k8s.io/v1/namespaces/default/roles",
       R"({"metadata":{"name":"r"},"rules":[{"apiGroups":[""],"resources":["pods"]}]})",
       {{"FieldValueRequired", "rules[0].verbs"}},
       R"(Role.rbac.authorization.k8s.io "r" is invalid: rules[0].verbs: Required value: verbs must contain at least one value)"},
      {"/api/v1/namespaces/default/resourcequotas",
       R"({"metadata":{"name":"q"},"spec":{"hard":{"pods":"-1"}}})",
       {{"FieldValueInvalid", "spec.hard[pods]"}},
       R"(ResourceQuota "q" is invalid: spec.hard[pods]: Invalid value: "-1": must be greater than or equal to 0)"},
  };
  // All cases run even if one fails, and the request body printed on a mismatch tells which one it
  // was.
  for (const auto& c : cases) {
    auto r = cli_->Post(c.path, c.body, "application/json");
    EXPECT_EQ(invalid(r, c.causes), c.message) << c.body;
  }
  // This needs a server without Deployments of its own in the default namespace, since any left
  // there would be counted too.
  EXPECT_EQ(Json::parse(cli_->Get(kDeployments)->body)["items"].size(), 0u) << "nothing refused is stored";
}

// Selector and template labels are changed together. A selector that no longer matched the
// template would add a second cause, and the test is after the immutability error alone.
TEST_F(BuiltinValidationTest, ADeploymentsSelectorCannotChange) {
  // `d` can serve as the base of both PUTs below because the writes before the last one are
  // refused and leave the stored object as it was.
  Json d = create(kDeployments, deployment("web", R"({"name":"c","image":"i"})"));
  const std::string path = std::string(kDeployments) + "/web";
  // One text serves both writes. The patch merges `tier` into the label map and keeps `app`, so it
  // ends in the same two labels that the PUT sends. The labels are printed in key order.
  const std::string want =
      R"(Deployment.apps "web" is invalid: spec.selector: Invalid value: v1.LabelSelector{MatchLabels:map[string]string{)"
      R"("app":"web", "tier":"front"}, MatchExpressions:[]v1.LabelSelectorRequirement(nil)}: field is immutable)";

  auto patched = cli_->Patch(
      path,
      R"({"spec":{"selector":{"matchLabels":{"tier":"front"}},"template":{"metadata":{"labels":{"tier":"front"}}}}})",
      "application/strategic-merge-patch+json");
  EXPECT_EQ(invalid(patched, {{"FieldValueInvalid", "spec.selector"}}), want);

  // `d` still holds app=web, so adding `tier` here gives the selector that the patch arrived at.
  d["spec"]["selector"]["matchLabels"]["tier"] = "front";
  d["spec"]["template"]["metadata"]["labels"]["tier"] = "front";
  auto put = cli_->Put(path, d.dump(), "application/json");
  EXPECT_EQ(invalid(put, {{"FieldValueInvalid", "spec.selector"}}), want);

  // Everything else in the spec may change.
  d["spec"]["selector"]["matchLabels"].erase("tier");
  // The template keeps its `tier` label: a selector of app=web still matches a template that has
  // more labels than it asks for. The accepted PUT thus changes the template as well as the
  // replicas.
  d["spec"]["replicas"] = 3;
  auto ok = cli_->Put(path, d.dump(), "application/json");
  EXPECT_EQ(ok->status, 200) << ok->body;
}

TEST_F(BuiltinValidationTest, APodUpdateChangesOnlyWhatTheServerAllows) {
  const std::string pods = "/api/v1/namespaces/default/pods";
  // This ends in a newline because a diff of the spec follows it in the message. The restartPolicy
  // case spells that diff out, with "-" for the old line and "+" for the new one. The ports case
  // gives just this text, and the comparison by prefix leaves the rest unchecked.
  const std::string forbiddenSpec =
      "spec: Forbidden: pod updates may not change fields other than `spec.containers[*].image`,"
      "`spec.initContainers[*].image`,`spec.activeDeadlineSeconds`,`spec.tolerations` (only additions to existing "
      "tolerations),`spec.terminationGracePeriodSeconds` (allow it to be set to 1 if it was previously negative)\n";
  struct Case {
    std::string what;
    // Edits the spec as the server returned it from the create, with its defaults filled in, so
    // the edit is the one difference the PUT brings.
    std::function<void(Json& spec)> change;
    std::vector<std::pair<std::string, std::string>> causes = {};  // none: the update is taken
    std::string message = {};  // a prefix of the text after `Pod "p<n>" is invalid: `
  };
  // The values to compare with are those of the pod created in the loop: a deadline of 100, gates
  // g1 and g2, and one toleration of 60 seconds. So a deadline of 50 is taken, while 200 or none
  // at all is refused. The first five cases have no causes and must be accepted.
  const std::vector<Case> cases{
      {"images",
       [](Json& s) {
         s["containers"][0]["image"] = "nginx:2";
         s["initContainers"][0]["image"] = "bb:2";
       }},
      {"a lower deadline", [](Json& s) { s["activeDeadlineSeconds"] = 50; }},
      {"an added toleration and a changed tolerationSeconds",
       [](Json& s) {
         // Going from 60 to 10 seconds leaves the toleration the same one in the server's eyes. A
         // later case changes its `effect` instead and is refused.
         s["tolerations"][0]["tolerationSeconds"] = 10;
         s["tolerations"].push_back(Json{{"key", "b"}, {"operator", "Exists"}});
       }},
      {"a removed scheduling gate", [](Json& s) { s["schedulingGates"].erase(0); }},
      {"lists left out that were empty", [](Json& s) { s.erase("volumes"); }},
      {"restartPolicy",
       [](Json& s) { s["restartPolicy"] = "Never"; },
       {{"FieldValueForbidden", "spec"}},
       forbiddenSpec + "  core.PodSpec{\n- \trestartPolicy: \"Always\",\n+ \trestartPolicy: \"Never\",\n  }\n"},
      {"a container's ports",
       [](Json& s) { s["containers"][0]["ports"] = Json::parse(R"([{"containerPort":80}])"); },
       {{"FieldValueForbidden", "spec"}},
       forbiddenSpec},
      {"an added container",
       [](Json& s) {
         // The change in the number of containers is reported on spec.containers alone, without
         // the general error on `spec`.
         s["containers"].push_back(Json{{"name", "d"}, {"image", "i"}});
       },
       {{"FieldValueForbidden", "spec.containers"}},
       "spec.containers: Forbidden: pod updates may not add or remove containers"},
      {"a raised deadline",
       [](Json& s) { s["activeDeadlineSeconds"] = 200; },
       {{"FieldValueInvalid", "spec.activeDeadlineSeconds"}},
       "spec.activeDeadlineSeconds: Invalid value: 200: must be less than or equal to previous value"},
      {"a removed deadline",
       [](Json& s) { s.erase("activeDeadlineSeconds"); },
       {{"FieldValueInvalid", "spec.activeDeadlineSeconds"}},
       "spec.activeDeadlineSeconds: Invalid value: \"null\": must not update from a positive integer to nil value"},
      {"a changed toleration",
       [](Json& s) { s["tolerations"][0]["effect"] = "NoSchedule"; },
       {{"FieldValueForbidden", "spec.tolerations"}},
       "spec.tolerations: Forbidden: existing toleration can not be modified except its tolerationSeconds"},
      {"an added scheduling gate",
       [](Json& s) {
         // Appended behind g1 and g2, so the error names index 2.
         s["schedulingGates"].push_back(Json{{"name", "g3"}});
       },
       {{"FieldValueForbidden", "spec.schedulingGates[2].name"}},
       "spec.schedulingGates[2].name: Forbidden: only deletion is allowed, but found new scheduling gate 'g3'"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets a pod of its own, because an accepted change is stored and would shift the
    // starting values of the next case.
    const std::string name = "p" + std::to_string(n++);
    // The empty `volumes` is there for the case that erases it: an empty list and a missing one
    // must count as equal. restartPolicy is not sent, so the "Always" in the expected diff is a
    // default of the server.
    Json pod = create(pods, R"({"metadata":{"name":")" + name + R"("},"spec":{"volumes":[],
        "initContainers":[{"name":"init","image":"busybox"}],"containers":[{"name":"c","image":"nginx"}],
        "activeDeadlineSeconds":100,"schedulingGates":[{"name":"g1"},{"name":"g2"}],
        "tolerations":[{"key":"a","operator":"Exists","effect":"NoExecute","tolerationSeconds":60}]}})");
    c.change(pod["spec"]);
    auto r = cli_->Put(pods + "/" + name, pod.dump(), "application/json");
    if (c.causes.empty()) {
      EXPECT_EQ(r->status, 200) << c.what << ": " << r->body;
      continue;
    }
    const std::string message = invalid(r, c.causes);
    const std::string prefix = "Pod \"" + name + "\" is invalid: " + c.message;
    // substr() stops at the end of a shorter message, so one that breaks off early compares
    // unequal and does not throw.
    EXPECT_EQ(message.substr(0, prefix.size()), prefix) << c.what;
  }

  // Metadata and status stay free to change.
  auto labelled = cli_->Patch(pods + "/p0", R"({"metadata":{"labels":{"x":"y"}}})", "application/merge-patch+json");
  // p0 belongs to the images case, whose update was accepted before this.
  EXPECT_EQ(labelled->status, 200) << labelled->body;
  auto status = cli_->Patch(pods + "/p0/status", R"({"status":{"phase":"Running"}})", "application/merge-patch+json");
  // The phase is written through the status subresource, apart from the pod's spec.
  EXPECT_EQ(status->status, 200) << status->body;
}

TEST_F(BuiltinValidationTest, ABindingsRoleRefCannotChange) {
  const std::string path = "/apis/rbac.authorization.k8s.io/v1/namespaces/default/rolebindings";
  // The roleRef is sent without an apiGroup. The error text below shows the group filled in.
  Json b = create(
      path,
      R"({"metadata":{"name":"b"},"roleRef":{"kind":"Role","name":"a"},"subjects":[{"kind":"User","name":"u"}]})");
  // The new name is the one difference, yet the error is placed on `roleRef` as a whole and prints
  // all of it.
  b["roleRef"]["name"] = "b";
  auto r = cli_->Put(path + "/b", b.dump(), "application/json");
  EXPECT_EQ(invalid(r, {{"FieldValueInvalid", "roleRef"}}),
            R"(RoleBinding.rbac.authorization.k8s.io "b" is invalid: roleRef: Invalid value: )"
            R"(rbac.RoleRef{APIGroup:"rbac.authorization.k8s.io", Kind:"Role", Name:"b"}: cannot change roleRef)");
  // A roleRef left without its apiGroup is the same roleRef once defaulted.
  b["roleRef"] = Json{{"kind", "Role"}, {"name", "a"}};
  // The extra subject makes this PUT a real change, so the 200 also shows that subjects may change
  // while the roleRef stays equal.
  b["subjects"].push_back(Json{{"kind", "Group"}, {"name", "g"}});
  auto ok = cli_->Put(path + "/b", b.dump(), "application/json");
  EXPECT_EQ(ok->status, 200) << ok->body;
}

}  // namespace
}  // namespace kube::sim
