/*
 * Reads and writes one Deployment through its /scale path and then looks at the Deployment itself.
 * SetUp creates it with two replicas and keeps the server's answer in `deployment_`, the state
 * from before any write, while deployment() fetches the current one. Tests compare the two to see
 * what a write changed. Refused writes must leave the count at 2, and accepted ones must show up
 * on both the Scale and the Deployment.
 */
#include "api_server.h"
#include "in_process_sim.h"

#include <gtest/gtest.h>
#include <httplib.h>

// The Deployment's scale subresource over HTTP: the Scale it reads as, and the writes
// through it that land on the Deployment.

namespace kube::sim {
namespace {

class DeploymentScaleTest : public InProcessSimTest {
 protected:
  // The base SetUp has to come first, as it provides the client used here.
  void SetUp() override {
    InProcessSimTest::SetUp();
    // A failed ASSERT_ in the base SetUp returns from that function only, so without this check
    // the code would go on to use a client that may not be there.
    if (HasFatalFailure()) return;
    auto r = cli_->Post(
        "/apis/apps/v1/namespaces/default/deployments",
        R"({"metadata":{"name":"d"},"spec":{"replicas":2,"selector":{"matchLabels":{"app":"d"},)"
        R"("matchExpressions":[{"key":"tier","operator":"In","values":["web","api"]}]},)"
        R"("template":{"metadata":{"labels":{"app":"d","tier":"web"}},"spec":{"containers":[{"name":"c","image":"i"}]}}}})",
        "application/json");
    ASSERT_EQ(r->status, 201) << r->body;
    // A snapshot that is not refreshed later. Tests take the uid, resourceVersion and generation
    // from it.
    deployment_ = Json::parse(r->body);
  }

  // Reads the Deployment anew on each call, so it shows the writes made in between.
  Json deployment() { return Json::parse(cli_->Get(path)->body); }

  const std::string path = "/apis/apps/v1/namespaces/default/deployments/d";
  Json deployment_;
};

TEST_F(DeploymentScaleTest, ReadsAsTheDeploymentsScale) {
  auto r = cli_->Get(path + "/scale");
  ASSERT_EQ(r->status, 200);
  const Json& meta = deployment_["metadata"];
  // Compared as a whole, so an extra field fails too. uid, resourceVersion and creationTimestamp
  // are the Deployment's own. The selector is one string that joins labels and expressions, with
  // the values sorted: "web","api" in the Deployment becomes "tier in (api,web)".
  EXPECT_EQ(Json::parse(r->body), (Json{{"kind", "Scale"},
                                        {"apiVersion", "autoscaling/v1"},
                                        {"metadata",
                                         {{"name", "d"},
                                          {"namespace", "default"},
                                          {"uid", meta["uid"]},
                                          {"resourceVersion", meta["resourceVersion"]},
                                          {"creationTimestamp", meta["creationTimestamp"]}}},
                                        {"spec", {{"replicas", 2}}},
                                        {"status", {{"replicas", 0}, {"selector", "app=d,tier in (api,web)"}}}}));

  auto missing = cli_->Get("/apis/apps/v1/namespaces/default/deployments/none/scale");
  ASSERT_EQ(missing->status, 404);
  Json status = Json::parse(missing->body);
  EXPECT_EQ(status["message"], "deployments/scale.apps \"none\" not found");
  // The kind in the details is the resource with its subresource, while the group is the
  // Deployment's and not that of the Scale.
  EXPECT_EQ(status["details"], (Json{{"name", "none"}, {"group", "apps"}, {"kind", "deployments/scale"}}));

  // Discovery lists it, in the autoscaling group.
  bool listed = false;
  // The listing is the one for apps/v1, where the Deployment lives; the entry's own group and
  // version are those of the Scale.
  const Json discovery = Json::parse(cli_->Get("/apis/apps/v1")->body);
  for (const auto& res : discovery["resources"]) {
    if (res["name"] != "deployments/scale") continue;
    listed = true;
    EXPECT_EQ(res["group"], "autoscaling");
    EXPECT_EQ(res["version"], "v1");
    EXPECT_EQ(res["kind"], "Scale");
    // There is no delete among the verbs, which agrees with the 405 at the end of the last test.
    EXPECT_EQ(res["verbs"], (Json{"get", "patch", "update"}));
  }
  // Without this the test would pass if no entry had the name, since the checks in the loop would
  // never run.
  EXPECT_TRUE(listed);
}

TEST_F(DeploymentScaleTest, WritesLandOnTheDeploymentsReplicas) {
  // The current version is sent along, so this write passes the check that the stale one in the
  // next test fails.
  const std::string rv = deployment_["metadata"]["resourceVersion"];
  auto put =
      cli_->Put(path + "/scale", R"({"metadata":{"name":"d","resourceVersion":")" + rv + R"("},"spec":{"replicas":5}})",
                "application/json");
  ASSERT_EQ(put->status, 200) << put->body;
  EXPECT_EQ(Json::parse(put->body)["spec"]["replicas"], 5);
  Json after = deployment();
  EXPECT_EQ(after["spec"]["replicas"], 5);
  // The generation goes up by one because the write changes the Deployment's spec.
  EXPECT_EQ(after["metadata"]["generation"], deployment_["metadata"]["generation"].get<int>() + 1);
  EXPECT_EQ(after["spec"]["template"], deployment_["spec"]["template"]) << "nothing else changes";

  // The same change in three patch formats. The "add" in the JSON patch replaces the value, as it
  // does for any object member that already exists.
  for (const auto& [type, body] :
       {std::pair{"application/merge-patch+json", R"({"spec":{"replicas":0}})"},
        std::pair{"application/json-patch+json", R"([{"op":"add","path":"/spec/replicas","value":0}])"},
        std::pair{"application/strategic-merge-patch+json", R"({"spec":{"replicas":0}})"}}) {
    SCOPED_TRACE(type);
    // Puts the count back to a nonzero value, so that the 0 left by the previous round cannot pass
    // for the result of this patch. The body has no metadata, which makes the write unconditional.
    ASSERT_EQ(cli_->Put(path + "/scale", R"({"spec":{"replicas":7}})", "application/json")->status, 200);
    auto patched = cli_->Patch(path + "/scale", body, type);
    ASSERT_EQ(patched->status, 200) << patched->body;
    // The Scale omits the zero, but the Deployment must hold an explicit 0, so both are checked.
    EXPECT_EQ(Json::parse(patched->body)["spec"], Json::object()) << "zero replicas are left out of a Scale";
    EXPECT_EQ(deployment()["spec"]["replicas"], 0);
  }
}

TEST_F(DeploymentScaleTest, RefusesWhatAnUpdateWouldRefuse) {
  const std::string uid = deployment_["metadata"]["uid"];
  struct Case {
    const char* name;
    std::string body;
    int code;
    std::string message;
  };
  // The first two cases fail on a precondition and answer 409, the third on the value with 422,
  // and the last on a name that differs from the URL with 400. The stale case relies on the
  // Deployment's resourceVersion being other than "1". The third error names the Scale and its
  // group, where the conflicts name the Deployment.
  for (const auto& c : {
           Case{"stale resourceVersion", R"({"metadata":{"resourceVersion":"1"},"spec":{"replicas":3}})", 409,
                "Operation cannot be fulfilled on deployments.apps \"d\": the object has been modified; please apply "
                "your changes to the latest version and try again"},
           Case{"another uid", R"({"metadata":{"uid":"u-old"},"spec":{"replicas":3}})", 409,
                "Operation cannot be fulfilled on deployments.apps \"d\": StorageError: invalid object, Code: 4, Key: "
                "/registry/deployments/default/d, ResourceVersion: 0, AdditionalErrorMsg: Precondition failed: UID in "
                "precondition: u-old, UID in object meta: " +
                    uid},
           Case{"negative replicas", R"({"spec":{"replicas":-1}})", 422,
                "Scale.autoscaling \"d\" is invalid: spec.replicas: Invalid value: -1: must be greater than or equal "
                "to 0"},
           Case{"another name", R"({"metadata":{"name":"e"},"spec":{"replicas":3}})", 400,
                "the name of the object (e) does not match the name on the URL (d)"},
       }) {
    SCOPED_TRACE(c.name);
    auto r = cli_->Put(path + "/scale", c.body, "application/json");
    ASSERT_EQ(r->status, c.code) << r->body;
    EXPECT_EQ(Json::parse(r->body)["message"], c.message);
    // 2 is the count from SetUp. It holds in all rounds because no case may write.
    EXPECT_EQ(deployment()["spec"]["replicas"], 2) << "nothing written";
  }
  auto missing = cli_->Put("/apis/apps/v1/namespaces/default/deployments/none/scale", R"({"spec":{"replicas":1}})",
                           "application/json");
  ASSERT_EQ(missing->status, 404);
  EXPECT_EQ(Json::parse(missing->body)["message"], "deployments/scale.apps \"none\" not found");
  EXPECT_EQ(cli_->Delete(path + "/scale")->status, 405);
}

}  // namespace
}  // namespace kube::sim
