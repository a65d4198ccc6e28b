/*
 * Sends objects with empty maps, lists, strings and nulls to an in-process server and checks which
 * of them survive in the answer and in a later read. A table of built-in kinds covers creation:
 * each row pairs a body with JSON pointers and the value, or the absence, expected there. Further
 * tests take the same rule through merge patch, replace and server-side apply, and show where it
 * stops for custom resources. All requests go through the client the fixture inherits.
 */
#include "api_server.h"
#include "in_process_sim.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <optional>
#include <string>
#include <vector>

// A built-in object as a client reads it back after the server has decoded it into its Go
// type: an empty map or list of an omitempty field is gone, one the type always writes is
// kept (or null where left out), and an empty struct stays. A reconciler comparing its
// desired object with the live one must see these differences on kube-sim as on a cluster.

namespace kube::sim {
namespace {

class OmitEmptyTest : public InProcessSimTest {
 protected:
  // Any method other than POST or PUT goes out as PATCH. A bad answer is recorded without stopping
  // the test, and its body is still returned.
  Json send(const char* method, const std::string& path, const std::string& body,
            const std::string& type = "application/json") {
    httplib::Result r = method == std::string("POST")  ? cli_->Post(path, body, type)
                        : method == std::string("PUT") ? cli_->Put(path, body, type)
                                                       : cli_->Patch(path, body, type);
    // Integer division keeps the first digit of the status, so 200 and 201 both pass as 2 while
    // 404 gives 4.
    EXPECT_TRUE(r && r->status / 100 == 2) << method << " " << path << ": " << (r ? r->body : "no answer");
    // With exceptions turned off, a body that is not JSON parses to a discarded value instead of
    // throwing; no answer at all gives null.
    return r ? Json::parse(r->body, nullptr, false) : Json();
  }
  Json get(const std::string& path) { return Json::parse(cli_->Get(path)->body, nullptr, false); }
};

struct Expect {
  std::string pointer;
  // In the tables below, {} leaves this optional empty and so means absent, not an empty object. A
  // field that must be present and empty is written Json::object() or Json::array(), and one that
  // must be present as null is written nullptr.
  std::optional<Json> value;  // nullopt: the field is absent
};

struct Case {
  std::string name;
  std::string path;
  std::string body;
  std::vector<Expect> expect;
};

// Runs every expectation of a row against one object. The failures are not fatal, so one run shows
// all the fields that differ, with how telling the create answer from the later read.
void check(const Case& c, const Json& obj, const std::string& how) {
  for (const auto& e : c.expect) {
    // Numbers in a pointer index lists: /spec/containers/0/env is the env of the first container.
    const Json::json_pointer at(e.pointer);
    if (!e.value) {
      EXPECT_FALSE(obj.contains(at)) << c.name << " (" << how << "): " << e.pointer << " in " << obj.dump();
    } else if (!obj.contains(at)) {
      // Presence is tested before the value is read, because obj is const and looking up a missing
      // key through operator[] on a const object is not allowed.
      ADD_FAILURE() << c.name << " (" << how << "): no " << e.pointer << " in " << obj.dump();
    } else {
      EXPECT_EQ(obj[at], *e.value) << c.name << " (" << how << "): " << e.pointer;
    }
  }
}

// A plain C string, so a path has to wrap it in std::string before appending with +.
constexpr const char* kNs = "/api/v1/namespaces/default";

TEST_F(OmitEmptyTest, CreatedObjectsReadBackAsTheGoEncodingLeavesThem) {
  // Whether an empty value stays depends on the field. The two cluster roles show a list that is
  // always written: rules left out reads back as null, rules sent as [] stays []. The quota shows
  // a struct: hard and scopes both vanish, but spec remains as {}. Comparing a whole object, as
  // for /rules/0, also proves that no other key is left in it. The secret's type and the
  // deployment's strategy are not in the bodies sent, so those two rows expect defaults beside the
  // removals. Rows of one kind need different names, since they share a namespace.
  const std::vector<Case> cases{
      {"object metadata",
       std::string(kNs) + "/configmaps",
       R"({"metadata":{"name":"meta","generateName":"","labels":{},"annotations":{},"finalizers":[],
           "ownerReferences":[]},"data":{},"binaryData":{}})",
       {{"/metadata/labels", {}},
        {"/metadata/annotations", {}},
        {"/metadata/finalizers", {}},
        {"/metadata/ownerReferences", {}},
        {"/metadata/generateName", {}},
        {"/metadata/name", "meta"},
        {"/data", {}},
        {"/binaryData", {}}}},
      {"nulls, which decode to the empty value",
       std::string(kNs) + "/configmaps",
       R"({"metadata":{"name":"nulls","labels":null,"finalizers":null},"data":null})",
       {{"/metadata/labels", {}}, {"/metadata/finalizers", {}}, {"/data", {}}, {"/metadata/name", "nulls"}}},
      {"a secret's data",
       std::string(kNs) + "/secrets",
       R"({"metadata":{"name":"s"},"data":{}})",
       {{"/data", {}}, {"/type", "Opaque"}}},
      {"a pod's maps and lists, its structs kept",
       std::string(kNs) + "/pods",
       R"({"metadata":{"name":"p"},"spec":{"nodeSelector":{},"volumes":[],"tolerations":[],"imagePullSecrets":[],
           "securityContext":{"supplementalGroups":[]},
           "containers":[{"name":"c","image":"nginx:1.25","env":[],"ports":[],"volumeMounts":[],"command":[],
                          "resources":{"limits":{},"requests":{}},"securityContext":{}}]}})",
       {{"/spec/nodeSelector", {}},
        {"/spec/volumes", {}},
        {"/spec/tolerations", {}},
        {"/spec/imagePullSecrets", {}},
        {"/spec/securityContext", Json::object()},
        {"/spec/containers/0/env", {}},
        {"/spec/containers/0/ports", {}},
        {"/spec/containers/0/volumeMounts", {}},
        {"/spec/containers/0/command", {}},
        {"/spec/containers/0/resources", Json::object()},
        {"/spec/containers/0/securityContext", Json::object()}}},
      {"a pod's volume sources",
       std::string(kNs) + "/pods",
       R"({"metadata":{"name":"v"},"spec":{"containers":[{"name":"c","image":"nginx:1.25"}],
           "volumes":[{"name":"scratch","emptyDir":{}},{"name":"cfg","configMap":{"name":"cfg","items":[]}}]}})",
       {{"/spec/volumes/0/emptyDir", Json::object()}, {"/spec/volumes/1/configMap/items", {}}}},
      {"a deployment's template",
       "/apis/apps/v1/namespaces/default/deployments",
       R"({"metadata":{"name":"d"},"spec":{"selector":{"matchLabels":{"app":"d"},"matchExpressions":[]},
           "template":{"metadata":{"labels":{"app":"d"},"annotations":{}},
                       "spec":{"containers":[{"name":"c","image":"nginx:1.25","env":[]}]}}}})",
       {{"/spec/selector", Json{{"matchLabels", {{"app", "d"}}}}},
        {"/spec/template/metadata/annotations", {}},
        {"/spec/template/metadata/labels", Json{{"app", "d"}}},
        {"/spec/template/spec/containers/0/env", {}},
        {"/spec/strategy/type", "RollingUpdate"}}},
      {"a service",
       std::string(kNs) + "/services",
       R"({"metadata":{"name":"svc"},"spec":{"selector":{},"externalIPs":[],"ports":[{"port":80}]}})",
       {{"/spec/selector", {}}, {"/spec/externalIPs", {}}, {"/spec/ports/0/port", 80}}},
      {"a quota's hard limits",
       std::string(kNs) + "/resourcequotas",
       R"({"metadata":{"name":"q"},"spec":{"hard":{},"scopes":[]}})",
       {{"/spec", Json::object()}}},
      {"a cluster role without rules",
       "/apis/rbac.authorization.k8s.io/v1/clusterroles",
       R"({"metadata":{"name":"none"}})",
       {{"/rules", nullptr}}},
      {"a cluster role with no rules",
       "/apis/rbac.authorization.k8s.io/v1/clusterroles",
       R"({"metadata":{"name":"empty"},"rules":[]})",
       {{"/rules", Json::array()}}},
      {"a rule's lists",
       "/apis/rbac.authorization.k8s.io/v1/namespaces/default/roles",
       R"({"metadata":{"name":"r"},"rules":[{"verbs":["get"],"apiGroups":[""],"resources":["pods"],
           "resourceNames":[],"nonResourceURLs":[]}]})",
       {{"/rules/0", Json{{"verbs", {"get"}}, {"apiGroups", {""}}, {"resources", {"pods"}}}}}},
      {"a binding's subjects",
       "/apis/rbac.authorization.k8s.io/v1/namespaces/default/rolebindings",
       R"({"metadata":{"name":"b"},"subjects":[],"roleRef":{"apiGroup":"rbac.authorization.k8s.io","kind":"Role","name":"r"}})",
       {{"/subjects", {}}, {"/roleRef/name", "r"}}},
      {"a webhook",
       "/apis/admissionregistration.k8s.io/v1/validatingwebhookconfigurations",
       R"({"metadata":{"name":"w"},"webhooks":[{"name":"check.example.com","sideEffects":"None",
           "admissionReviewVersions":["v1"],"clientConfig":{"url":"https://hook.example.com/check","caBundle":""},
           "rules":[{"operations":["CREATE"],"apiGroups":[""],"apiVersions":["v1"],"resources":["pods"]}],
           "matchConditions":[],"namespaceSelector":{"matchLabels":{}}}]})",
       {{"/webhooks/0/clientConfig", Json{{"url", "https://hook.example.com/check"}}},
        {"/webhooks/0/matchConditions", {}},
        {"/webhooks/0/namespaceSelector", Json::object()},
        {"/webhooks/0/admissionReviewVersions", Json{"v1"}}}},
  };
  for (const auto& c : cases) {
    Json created = send("POST", c.path, c.body);
    check(c, created, "create");
    // The same expectations are checked on a separate read, so a create answer that was tidied but
    // stored differently would be caught. The name is taken from the answer, which keeps it out of
    // the table.
    check(c, get(c.path + "/" + created["metadata"]["name"].get<std::string>()), "get");
  }
}

TEST_F(OmitEmptyTest, UpdatesPatchesAndAppliesAreStoredTheSameWay) {
  const std::string cms = std::string(kNs) + "/configmaps";
  send("POST", cms, R"({"metadata":{"name":"cm","labels":{"a":"b"}},"data":{"k":"v"}})");

  // In a merge patch null deletes a key. The label a and the data key k are the last in their
  // maps, so the patch leaves both maps empty, and they must then disappear as if they had been
  // sent empty.
  Json patched = send("PATCH", cms + "/cm", R"({"metadata":{"labels":{"a":null}},"data":{"k":null}})",
                      "application/merge-patch+json");
  EXPECT_FALSE(patched["metadata"].contains("labels")) << patched.dump();
  EXPECT_FALSE(patched.contains("data")) << patched.dump();

  // Starting from the live object means the PUT differs from what is stored by nothing but the
  // three empty fields, and carries the current resourceVersion.
  Json current = get(cms + "/cm");
  current["metadata"]["annotations"] = Json::object();
  current["metadata"]["finalizers"] = Json::array();
  current["data"] = Json::object();
  Json replaced = send("PUT", cms + "/cm", current.dump());
  EXPECT_FALSE(replaced["metadata"].contains("annotations")) << replaced.dump();
  EXPECT_FALSE(replaced["metadata"].contains("finalizers")) << replaced.dump();
  EXPECT_FALSE(replaced.contains("data")) << replaced.dump();
  // A version that stays the same shows the PUT counted as no change. Were the empty fields kept,
  // the object would differ from the stored one.
  EXPECT_EQ(replaced["metadata"]["resourceVersion"], current["metadata"]["resourceVersion"])
      << "the empty fields change nothing of what is stored";

  // No object of this name exists yet, so the apply creates it. JSON is also valid YAML, which
  // lets a JSON body go out under the YAML content type.
  Json applied = send("PATCH", cms + "/applied?fieldManager=tester",
                      R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"applied","labels":{}},"data":{}})",
                      "application/apply-patch+yaml");
  EXPECT_FALSE(applied["metadata"].contains("labels")) << applied.dump();
  EXPECT_FALSE(applied.contains("data")) << applied.dump();
}

// A custom resource keeps its own fields as sent; its metadata is ObjectMeta all the same.
TEST_F(OmitEmptyTest, CustomResourcesKeepTheirEmptyFieldsButNotInTheirMetadata) {
  // The schema declares both tags and extra, so neither can be lost as an unknown field and the
  // test sees just how empty values are treated.
  send("POST", "/apis/apiextensions.k8s.io/v1/customresourcedefinitions", R"({
    "metadata": {"name": "widgets.example.com"},
    "spec": {"group": "example.com", "scope": "Namespaced",
             "names": {"kind": "Widget", "plural": "widgets"},
             "versions": [{"name": "v1", "served": true, "storage": true,
               "schema": {"openAPIV3Schema": {"type": "object", "properties": {
                 "spec": {"type": "object", "properties": {
                   "tags": {"type": "array", "items": {"type": "string"}},
                   "extra": {"type": "object", "additionalProperties": {"type": "string"}}}}}}}}]}})");
  // The controllers work on the new definition apart from the request that created it; the test
  // waits for them before using the widgets path.
  server_->GetControllers().WaitIdle();
  const std::string widgets = "/apis/example.com/v1/namespaces/default/widgets";
  Json w = send("POST", widgets, R"({"apiVersion":"example.com/v1","kind":"Widget",
                                     "metadata":{"name":"w","labels":{},"annotations":{},"finalizers":[]},
                                     "spec":{"tags":[],"extra":{}}})");
  // The opposite of the built-in kinds: an empty list and an empty map in spec must come back
  // exactly as sent, here and in the stored copy.
  EXPECT_EQ(w["spec"], Json::parse(R"({"tags":[],"extra":{}})"));
  const Json stored = get(widgets + "/w");
  EXPECT_EQ(stored["spec"], w["spec"]);
  // In the same object the empty metadata fields must be gone, from the create answer and from the
  // stored copy alike.
  for (const char* field : {"labels", "annotations", "finalizers"}) {
    EXPECT_FALSE(w["metadata"].contains(field)) << field;
    EXPECT_FALSE(stored["metadata"].contains(field)) << field;
  }
}

}  // namespace
}  // namespace kube::sim
