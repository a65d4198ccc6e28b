/*
 * Sends deletes, patches and list requests to the API server over HTTP and compares the Status
 * objects that come back, word for word, with the texts it is expected to send. The tests share
 * one fixture, which adds to its base just a delete that can carry a JSON body. The tests of
 * protected namespaces and of JSON patches compare the entire Status, so an extra key fails them
 * too; the other two look at chosen keys. Where a message quotes a uid or resourceVersion the
 * server assigned, the expected text is built at run time from the object that create returned.
 */
#include "api_server.h"
#include "in_process_sim.h"

#include <gtest/gtest.h>
#include <httplib.h>

// Refusals whose code a client could get right from any server, checked for the text,
// reason and details the API server sends, over HTTP.

namespace kube::sim {
namespace {

class RefusalTextsTest : public InProcessSimTest {
 protected:
  // The body defaults to empty, so a plain delete and one that carries preconditions go through
  // the same call.
  httplib::Result del(const std::string& path, const std::string& body = "") {
    return cli_->Delete(path, body, "application/json");
  }
};

TEST_F(RefusalTextsTest, ProtectedNamespacesAreNeverDeleted) {
  // The loop variables are std::string rather than the const char* of the list, because the path
  // is built with operator+ from a literal, and two char pointers cannot be added.
  for (const std::string ns : {"default", "kube-system", "kube-public"}) {
    SCOPED_TRACE(ns);
    // A dry run has to be refused like a real delete. For default the second path is
    // /api/v1/namespaces/default?dryRun=All.
    for (const std::string query : {"", "?dryRun=All"}) {
      auto r = del("/api/v1/namespaces/" + ns + query);
      ASSERT_EQ(r->status, 403);
      EXPECT_EQ(Json::parse(r->body),
                (Json{{"kind", "Status"},
                      {"apiVersion", "v1"},
                      {"metadata", Json::object()},
                      {"status", "Failure"},
                      {"message", "namespaces \"" + ns + "\" is forbidden: this namespace may not be deleted"},
                      {"reason", "Forbidden"},
                      {"details", {{"name", ns}, {"kind", "namespaces"}}},
                      {"code", 403}}));
    }
    // A 403 alone would not show that the namespace survived, so it is read back after both
    // refusals.
    EXPECT_EQ(cli_->Get("/api/v1/namespaces/" + ns)->status, 200);
  }
  // Preconditions are checked before the namespace's own rule.
  auto stale = del("/api/v1/namespaces/default", R"({"preconditions":{"uid":"not-it"}})");
  // Two refusals compete here: 403 because default is protected, and 409 because the uid is not
  // its own. The 409 shows which check comes first.
  EXPECT_EQ(stale->status, 409);
  // Any other namespace goes, kube-node-lease included.
  EXPECT_EQ(del("/api/v1/namespaces/kube-node-lease")->status, 200);
}

TEST_F(RefusalTextsTest, DeletePreconditionsNameTheKindAndTheRecord) {
  // The objects are created before the table because their uid and resourceVersion are spliced
  // into the expected messages. Nothing may write to them in between, or the resourceVersion taken
  // here would no longer be the one in record.
  auto cm = create("/api/v1/namespaces/default/configmaps", R"({"metadata":{"name":"c"}})");
  auto deploy =
      create("/apis/apps/v1/namespaces/default/deployments",
             R"({"metadata":{"name":"d"},"spec":{"selector":{"matchLabels":{"a":"b"}},)"
             R"("template":{"metadata":{"labels":{"a":"b"}},"spec":{"containers":[{"name":"c","image":"i"}]}}}})");
  auto ns = create("/api/v1/namespaces", R"({"metadata":{"name":"gone-soon"}})");
  auto uidOf = [](const Json& o) { return o["metadata"]["uid"].get<std::string>(); };
  auto rvOf = [](const Json& o) { return o["metadata"]["resourceVersion"].get<std::string>(); };

  // The name is used for the trace alone. The path serves both the delete and the read afterwards.
  // The details are compared whole, so a core kind that suddenly carried a group would fail.
  struct Case {
    const char* name;
    std::string path;
    std::string body;
    std::string message;
    Json details;
  };
  // The stale values must differ from the live ones: if an object really had resourceVersion 1,
  // its delete would go through and the case would fail. A grouped kind is written as
  // Deployment.apps and has a group in its details, while a core kind has neither.
  const std::vector<Case> cases = {
      {"uid on a core kind",
       "/api/v1/namespaces/default/configmaps/c",
       R"({"preconditions":{"uid":"u-old"}})",
       "Operation cannot be fulfilled on ConfigMap \"c\": the UID in the precondition (u-old) does not match the UID "
       "in record (" +
           uidOf(cm) + "). The object might have been deleted and then recreated",
       {{"name", "c"}, {"kind", "ConfigMap"}}},
      {"resourceVersion on a core kind",
       "/api/v1/namespaces/default/configmaps/c",
       R"({"preconditions":{"resourceVersion":"1"}})",
       "Operation cannot be fulfilled on ConfigMap \"c\": the ResourceVersion in the precondition (1) does not match "
       "the ResourceVersion in record (" +
           rvOf(cm) + "). The object might have been modified",
       {{"name", "c"}, {"kind", "ConfigMap"}}},
      {"uid on a grouped kind",
       "/apis/apps/v1/namespaces/default/deployments/d",
       R"({"preconditions":{"uid":"u-old"}})",
       "Operation cannot be fulfilled on Deployment.apps \"d\": the UID in the precondition (u-old) does not match "
       "the UID in record (" +
           uidOf(deploy) + "). The object might have been deleted and then recreated",
       {{"name", "d"}, {"group", "apps"}, {"kind", "Deployment"}}},
      // Namespaces have a delete of their own, with the storage layer's words and the resource.
      {"uid on a namespace",
       "/api/v1/namespaces/gone-soon",
       R"({"preconditions":{"uid":"u-old"}})",
       "Operation cannot be fulfilled on namespaces \"gone-soon\": Precondition failed: UID in precondition: u-old, "
       "UID in object meta: " +
           uidOf(ns),
       {{"name", "gone-soon"}, {"kind", "namespaces"}}},
      {"resourceVersion on a namespace",
       "/api/v1/namespaces/gone-soon",
       R"({"preconditions":{"resourceVersion":"1"}})",
       "Operation cannot be fulfilled on namespaces \"gone-soon\": Precondition failed: ResourceVersion in "
       "precondition: 1, ResourceVersion in object meta: " +
           rvOf(ns),
       {{"name", "gone-soon"}, {"kind", "namespaces"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = del(c.path, c.body);
    ASSERT_EQ(r->status, 409);
    Json status = Json::parse(r->body);
    EXPECT_EQ(status["reason"], "Conflict");
    EXPECT_EQ(status["message"], c.message);
    EXPECT_EQ(status["details"], c.details);
    // Two cases aim at c and two at gone-soon, so a refusal that deleted anyway would also spoil
    // the case after it.
    EXPECT_EQ(cli_->Get(c.path)->status, 200) << "still there";
  }
  // Matching preconditions delete.
  EXPECT_EQ(del("/api/v1/namespaces/default/configmaps/c",
                R"({"preconditions":{"uid":")" + uidOf(cm) + R"(","resourceVersion":")" + rvOf(cm) + R"("}})")
                ->status,
            200);
}

// The patcher wraps whatever the JSON patch library says into one generic 422, without
// the library's text.
TEST_F(RefusalTextsTest, AJSONPatchThatDoesNotApplyGetsTheGeneric422) {
  // The patches are chosen against this data, where x is "1" and nothing else exists: the first
  // tests x for "2", the next three address a key that is not there, and the last adds below a
  // parent that is not there.
  create("/api/v1/namespaces/default/configmaps", R"({"metadata":{"name":"c"},"data":{"x":"1"}})");
  const std::string path = "/api/v1/namespaces/default/configmaps/c";
  for (const char* patch :
       {R"([{"op":"test","path":"/data/x","value":"2"}])", R"([{"op":"test","path":"/data/missing","value":"1"}])",
        R"([{"op":"replace","path":"/data/missing","value":"1"}])", R"([{"op":"remove","path":"/data/missing"}])",
        R"([{"op":"add","path":"/no/such/parent","value":"1"}])"}) {
    SCOPED_TRACE(patch);
    auto r = cli_->Patch(path, patch, "application/json-patch+json");
    ASSERT_EQ(r->status, 422);
    EXPECT_EQ(Json::parse(r->body), (Json{{"kind", "Status"},
                                          {"apiVersion", "v1"},
                                          {"metadata", Json::object()},
                                          {"status", "Failure"},
                                          {"message", "the server rejected our request due to an error in our request"},
                                          {"reason", "Invalid"},
                                          {"details", Json::object()},
                                          {"code", 422}}));
  }
  // The counterpart on the same path, where both operations apply: the test of x against "1"
  // holds, then y is added. It also shows that the refused patches left no trace, since data must
  // be exactly x and y.
  auto passing =
      cli_->Patch(path, R"([{"op":"test","path":"/data/x","value":"1"},{"op":"add","path":"/data/y","value":"2"}])",
                  "application/json-patch+json");
  ASSERT_EQ(passing->status, 200) << passing->body;
  EXPECT_EQ(Json::parse(passing->body)["data"], (Json{{"x", "1"}, {"y", "2"}}));
}

TEST_F(RefusalTextsTest, UnknownFieldSelectorsAreNamedPerKind) {
  // The tail shared by the kinds below, with the quoted field name put in front. In the paths %3D
  // is an encoded equals sign, so data.x%3D1 selects on data.x=1 and the message begins with
  // "data.x"; the value is not repeated.
  const std::string known = "is not a known field selector: only \"metadata.name\", \"metadata.namespace\"";
  struct Case {
    const char* path;
    std::string message;
  };
  // Case is spelled out on each element because a range-for over a braced list has to deduce one
  // element type. The cluster-scoped clusterroles get the same text, metadata.namespace included.
  for (const auto& c : {
           Case{"/api/v1/configmaps?fieldSelector=data.x%3D1", "\"data.x\" " + known},
           Case{"/api/v1/namespaces/default/serviceaccounts?fieldSelector=secrets%3Da", "\"secrets\" " + known},
           Case{"/apis/apps/v1/deployments?fieldSelector=spec.replicas%3D1", "\"spec.replicas\" " + known},
           Case{"/apis/rbac.authorization.k8s.io/v1/clusterroles?fieldSelector=rules%3Dx", "\"rules\" " + known},
           // Pods convert their own field labels, and say so otherwise.
           Case{"/api/v1/pods?fieldSelector=spec.bogus%3Dx", "field label not supported: spec.bogus"},
       }) {
    SCOPED_TRACE(c.path);
    auto r = cli_->Get(c.path);
    ASSERT_EQ(r->status, 400);
    Json status = Json::parse(r->body);
    EXPECT_EQ(status["reason"], "BadRequest");
    EXPECT_EQ(status["message"], c.message);
  }
}

}  // namespace
}  // namespace kube::sim
