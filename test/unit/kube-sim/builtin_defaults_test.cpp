/*
 * Creates, patches and replaces built-in objects on an in-process simulator and compares the JSON
 * that comes back with literal expectations. The create helper and the cli_ client come from the
 * InProcessSimTest fixture, while DefaultPullPolicy is also called directly. The tests move from a
 * fully defaulted Deployment, through values that must survive, to other kinds, and end with
 * updates and status writes, which have to be defaulted again.
 */
#include "api_server.h"
#include "in_process_sim.h"
#include "pod_defaults.h"

#include <gtest/gtest.h>
#include <httplib.h>

// Defaults of built-in kinds as a client reads them back over HTTP: what a reconciler
// comparing its desired object with the live one must expect from a real API server.

namespace kube::sim {
namespace {

using BuiltinDefaultsTest = InProcessSimTest;

// Both the collection to create in and, with "/web" appended, the prefix of the object's own path.
constexpr const char* kDeployments = "/apis/apps/v1/namespaces/default/deployments";

// The smallest Deployment a real server takes.
constexpr const char* kMinimalDeployment =
    R"({"metadata":{"name":"web"},"spec":{"selector":{"matchLabels":{"app":"web"}},)"
    R"("template":{"metadata":{"labels":{"app":"web"}},"spec":{"containers":[{"name":"c","image":"nginx:1.25",)"
    R"("ports":[{"containerPort":80}]}]}}}})";

TEST_F(BuiltinDefaultsTest, AMinimalDeploymentReadsBackAsOnARealServer) {
  Json d = create(kDeployments, kMinimalDeployment);
  // The whole spec is compared, so a default too many fails the test just as a missing one does.
  // That covers the null creationTimestamp and the empty securityContext, which a reconciler would
  // otherwise see as a difference.
  EXPECT_EQ(d["spec"], Json::parse(R"({
    "replicas": 1, "revisionHistoryLimit": 10, "progressDeadlineSeconds": 600,
    "selector": {"matchLabels": {"app": "web"}},
    "strategy": {"type": "RollingUpdate", "rollingUpdate": {"maxSurge": "25%", "maxUnavailable": "25%"}},
    "template": {
      "metadata": {"creationTimestamp": null, "labels": {"app": "web"}},
      "spec": {
        "containers": [{"name": "c", "image": "nginx:1.25", "imagePullPolicy": "IfNotPresent",
                        "ports": [{"containerPort": 80, "protocol": "TCP"}],
                        "terminationMessagePath": "/dev/termination-log", "terminationMessagePolicy": "File"}],
        "restartPolicy": "Always", "terminationGracePeriodSeconds": 30, "dnsPolicy": "ClusterFirst",
        "securityContext": {}, "schedulerName": "default-scheduler"}}})"));
  // The status is present but empty: no controller has filled in any replica counts.
  EXPECT_EQ(d["status"], Json::object());
  // Reading the object again must give the same spec, so the defaults do not depend on whether it
  // comes from a create or a get.
  EXPECT_EQ(Json::parse(cli_->Get(std::string(kDeployments) + "/web")->body)["spec"], d["spec"]);
}

TEST_F(BuiltinDefaultsTest, WhatTheClientSetIsKept) {
  // The zeros matter most here: replicas and revisionHistoryLimit default to 1 and 10, and a check
  // for "zero" in place of "absent" would overwrite them.
  Json d = create(kDeployments, R"({"metadata":{"name":"web"},"spec":{"replicas":0,"revisionHistoryLimit":0,
      "strategy":{"type":"Recreate"},"selector":{"matchLabels":{"app":"web"}},
      "template":{"metadata":{"labels":{"app":"web"}},"spec":{"terminationGracePeriodSeconds":5,
        "dnsPolicy":"Default","serviceAccountName":"robot",
        "containers":[{"name":"c","image":"nginx","imagePullPolicy":"Never","ports":[{"containerPort":53,"protocol":"UDP"}]}]}}}})");
  EXPECT_EQ(d["spec"]["replicas"], 0);
  EXPECT_EQ(d["spec"]["revisionHistoryLimit"], 0);
  EXPECT_EQ(d["spec"]["strategy"], (Json{{"type", "Recreate"}})) << "no rollingUpdate for Recreate";
  const Json& pod = d["spec"]["template"]["spec"];
  EXPECT_EQ(pod["terminationGracePeriodSeconds"], 5);
  EXPECT_EQ(pod["dnsPolicy"], "Default");
  EXPECT_EQ(pod["serviceAccount"], "robot") << "the old field mirrors the new";
  EXPECT_EQ(pod["containers"][0]["imagePullPolicy"], "Never");
  EXPECT_EQ(pod["containers"][0]["ports"][0]["protocol"], "UDP");
}

TEST_F(BuiltinDefaultsTest, PullPolicyFollowsTheImageTag) {
  // A missing tag means latest, and latest means Always. In "registry.example.com:5000/team/app"
  // the colon belongs to the port, so there is no tag, while "localhost:5000/app:v2" has both a
  // port and the tag v2. A digest without a tag gives IfNotPresent, but an explicit latest beside
  // a digest still gives Always.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"nginx", "Always"},
      {"nginx:latest", "Always"},
      {"nginx:1.25", "IfNotPresent"},
      {"registry.example.com:5000/team/app", "Always"},
      {"localhost:5000/app:v2", "IfNotPresent"},
      {"nginx@sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", "IfNotPresent"},
      {"nginx:latest@sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", "Always"},
      {"Nginx", "IfNotPresent"},  // not a reference: no tag to go by
      {"", "IfNotPresent"},
  };
  for (const auto& [image, policy] : cases) EXPECT_EQ(DefaultPullPolicy(image), policy) << image;
}

TEST_F(BuiltinDefaultsTest, PodTemplatePartsGetTheirDefaults) {
  Json d = create(kDeployments, R"({"metadata":{"name":"web"},"spec":{"selector":{"matchLabels":{"app":"web"}},
      "template":{"metadata":{"labels":{"app":"web"}},"spec":{
        "volumes":[{"name":"cfg","configMap":{"name":"cfg"}},{"name":"s","secret":{"secretName":"s"}},{"name":"scratch"},
                   {"name":"info","downwardAPI":{"items":[{"path":"n","fieldRef":{"fieldPath":"metadata.name"}}]}}],
        "containers":[{"name":"c","image":"app:1","resources":{"limits":{"cpu":"0.5","memory":"1024Mi"}},
          "env":[{"name":"NODE","valueFrom":{"fieldRef":{"fieldPath":"spec.nodeName"}}}],
          "livenessProbe":{"httpGet":{"port":8080}}}]}}}})");
  const Json& spec = d["spec"]["template"]["spec"];
  // 420 is decimal for the octal file mode 0644, as JSON has no octal numbers. The volume
  // "scratch" names no source at all and becomes an emptyDir.
  EXPECT_EQ(spec["volumes"], Json::parse(R"([
    {"name":"cfg","configMap":{"name":"cfg","defaultMode":420}},
    {"name":"s","secret":{"secretName":"s","defaultMode":420}},
    {"name":"scratch","emptyDir":{}},
    {"name":"info","downwardAPI":{"defaultMode":420,
      "items":[{"path":"n","fieldRef":{"apiVersion":"v1","fieldPath":"metadata.name"}}]}}])"));
  const Json& c = spec["containers"][0];
  // 0.5 of a CPU is 500m, and 1024Mi is 1Gi. Values are rewritten as well as added, so a
  // reconciler that compares quantities as text would see a change here.
  EXPECT_EQ(c["resources"], Json::parse(R"({"limits":{"cpu":"500m","memory":"1Gi"}})"))
      << "canonical quantities, and no requests from limits in a template";
  EXPECT_EQ(c["env"][0]["valueFrom"]["fieldRef"]["apiVersion"], "v1");
  // Only the port was given. The path and scheme belong to httpGet, the timings and thresholds to
  // the probe around it.
  EXPECT_EQ(c["livenessProbe"], Json::parse(R"({"httpGet":{"port":8080,"path":"/","scheme":"HTTP"},
      "timeoutSeconds":1,"periodSeconds":10,"successThreshold":1,"failureThreshold":3})"));
}

TEST_F(BuiltinDefaultsTest, OtherKindsGetTheirs) {
  // The pointer is a JSON pointer to the part to compare. An empty one means that want lists
  // top-level fields, each of which is checked by itself.
  struct Case {
    std::string path, body, pointer;
    Json want;
  };
  // All cases create their objects on the same server, so names within a kind must differ, as lb
  // and lb2 or p to p4 do. A service port without a targetPort takes its own number, 80, while the
  // named "metrics" stays. Pods, unlike the template above, get requests copied from limits; as p3
  // then has equal requests and limits for both CPU and memory, its class is Guaranteed, and p4
  // with neither is BestEffort.
  const std::vector<Case> cases{
      {"/api/v1/namespaces/default/services", R"({"metadata":{"name":"svc"},"spec":{"selector":{"app":"web"},
          "ports":[{"name":"web","port":80},{"name":"m","port":9090,"targetPort":"metrics"}]}})",
       "/spec/ports", Json::parse(R"([{"name":"web","port":80,"protocol":"TCP","targetPort":80},
                                      {"name":"m","port":9090,"protocol":"TCP","targetPort":"metrics"}])")},
      {"/api/v1/namespaces/default/services",
       R"({"metadata":{"name":"lb"},"spec":{"type":"LoadBalancer","ports":[{"port":80}]}})",
       "/spec/externalTrafficPolicy", "Cluster"},
      {"/api/v1/namespaces/default/services",
       R"({"metadata":{"name":"lb2"},"spec":{"type":"LoadBalancer","ports":[{"port":80}]}})",
       "/spec/allocateLoadBalancerNodePorts", true},
      {"/api/v1/namespaces/default/services",
       R"({"metadata":{"name":"sticky"},"spec":{"sessionAffinity":"ClientIP","ports":[{"port":80}]}})",
       "/spec/sessionAffinityConfig", Json::parse(R"({"clientIP":{"timeoutSeconds":10800}})")},
      {"/api/v1/namespaces/default/services",
       R"({"metadata":{"name":"ext"},"spec":{"type":"ExternalName","externalName":"example.com"}})", "/spec",
       Json::parse(R"({"type":"ExternalName","externalName":"example.com","sessionAffinity":"None"})")},
      {"/api/v1/namespaces/default/pods", R"({"metadata":{"name":"p"},"spec":{"containers":[{"name":"c","image":"i:1",
          "resources":{"limits":{"cpu":"1","memory":"1Gi"}}}]}})",
       "/spec/containers/0/resources/requests", Json::parse(R"({"cpu":"1","memory":"1Gi"})")},
      {"/api/v1/namespaces/default/pods",
       R"({"metadata":{"name":"p2"},"spec":{"containers":[{"name":"c","image":"i:1"}]}})", "/spec/enableServiceLinks",
       true},
      {"/api/v1/namespaces/default/pods", R"({"metadata":{"name":"p3"},"spec":{"containers":[{"name":"c","image":"i:1",
          "resources":{"limits":{"cpu":"1","memory":"1Gi"}}}]}})",
       "/status", Json::parse(R"({"phase":"Pending","qosClass":"Guaranteed"})")},
      {"/api/v1/namespaces/default/pods",
       R"({"metadata":{"name":"p4"},"spec":{"containers":[{"name":"c","image":"i:1"}]}})", "/status/qosClass",
       "BestEffort"},
      {"/apis/rbac.authorization.k8s.io/v1/namespaces/default/rolebindings",
       R"({"metadata":{"name":"rb"},"roleRef":{"kind":"Role","name":"r"},
           "subjects":[{"kind":"User","name":"u"},{"kind":"Group","name":"g"},{"kind":"ServiceAccount","name":"sa","namespace":"default"}]})",
       "", Json::parse(R"({"roleRef":{"apiGroup":"rbac.authorization.k8s.io","kind":"Role","name":"r"},
           "subjects":[{"kind":"User","name":"u","apiGroup":"rbac.authorization.k8s.io"},
                       {"kind":"Group","name":"g","apiGroup":"rbac.authorization.k8s.io"},
                       {"kind":"ServiceAccount","name":"sa","namespace":"default"}]})")},
      {"/api/v1/namespaces", R"({"metadata":{"name":"team"}})", "",
       Json::parse(R"({"metadata":{"labels":{"kubernetes.io/metadata.name":"team"}},
                       "spec":{"finalizers":["kubernetes"]},"status":{"phase":"Active"}})")},
  };
  for (const auto& c : cases) {
    Json got = create(c.path, c.body);
    if (c.pointer.empty()) {
      for (const auto& [k, v] : c.want.items()) {
        Json part = got[k];
        // The server adds metadata of its own, such as a uid and a creation time, that cannot be
        // known beforehand. So just the wanted keys are compared here, while other fields have to
        // match as a whole.
        if (k == "metadata") {
          for (const auto& [mk, mv] : v.items()) EXPECT_EQ(part[mk], mv) << c.body;
        } else {
          EXPECT_EQ(part, v) << c.body;
        }
      }
    } else {
      // The pointer can reach into arrays: "/spec/containers/0/resources/requests" takes the first
      // container.
      EXPECT_EQ(got[Json::json_pointer(c.pointer)], c.want) << c.body;
    }
  }
}

TEST_F(BuiltinDefaultsTest, UpdatesAndPatchesAreDefaultedAgain) {
  create(kDeployments, kMinimalDeployment);
  const std::string path = std::string(kDeployments) + "/web";
  // A merge patch that clears defaulted fields gets them back, as a PUT without them does.
  auto patched = cli_->Patch(path, R"({"spec":{"strategy":null,"replicas":null}})", "application/merge-patch+json");
  ASSERT_EQ(patched->status, 200) << patched->body;
  Json d = Json::parse(patched->body);
  EXPECT_EQ(d["spec"]["replicas"], 1);
  EXPECT_EQ(d["spec"]["strategy"]["rollingUpdate"]["maxSurge"], "25%");
  // Null in a merge patch removes a field, and defaulting then puts back replicas 1 and the 25%
  // rolling update. The spec ends up equal to the stored one, so the generation must not rise.
  // This requires defaulting to run before old and new are compared.
  EXPECT_EQ(d["metadata"]["generation"], 1) << "nothing changed after defaulting";

  // d is the object from the patch response, so its resourceVersion is current and the PUT is not
  // refused as a conflict.
  d["spec"]["template"]["spec"]["containers"][0].erase("imagePullPolicy");
  d["spec"]["template"]["spec"]["containers"].push_back(Json{{"name", "side"}, {"image", "busybox"}});
  auto put = cli_->Put(path, d.dump(), "application/json");
  ASSERT_EQ(put->status, 200) << put->body;
  // Defaults are worked out for each container by itself: the first has the tag 1.25 and gets
  // IfNotPresent back, while the added busybox has no tag and gets Always.
  const Json containers = Json::parse(put->body)["spec"]["template"]["spec"]["containers"];
  EXPECT_EQ(containers[0]["imagePullPolicy"], "IfNotPresent");
  EXPECT_EQ(containers[1]["imagePullPolicy"], "Always");
  EXPECT_EQ(containers[1]["terminationMessagePolicy"], "File");
}

TEST_F(BuiltinDefaultsTest, StatusWritesAreDefaultedToo) {
  create("/api/v1/namespaces", R"({"metadata":{"name":"team"}})");
  // An empty status takes the phase away, and the write to the status path has to bring Active
  // back.
  auto r =
      cli_->Put("/api/v1/namespaces/team/status", R"({"metadata":{"name":"team"},"status":{}})", "application/json");
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(Json::parse(r->body)["status"]["phase"], "Active");

  create("/api/v1/namespaces/default/services", R"({"metadata":{"name":"svc"},"spec":{"ports":[{"port":80}]}})");
  auto s = cli_->Patch("/api/v1/namespaces/default/services/svc/status", R"({"status":{"loadBalancer":null}})",
                       "application/merge-patch+json");
  ASSERT_EQ(s->status, 200) << s->body;
  // The null removes loadBalancer and defaulting restores it as an empty object, so the status is
  // neither empty nor missing the field.
  EXPECT_EQ(Json::parse(s->body)["status"], (Json{{"loadBalancer", Json::object()}}));
}

}  // namespace
}  // namespace kube::sim
