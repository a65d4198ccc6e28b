// The start-up sweep of violations no policy owns, against kube-sim with the agent's CRDs.
#include "startup/stale_violations.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>

#include "support/agent_suite.h"
#include "support/captured_log.h"
#include "support/eventually.h"

namespace rulewarden::startup {
namespace {

using kube::Json;

class StaleViolationsTest : public kube::testing::AgentKindsSuite<StaleViolationsTest> {
 protected:
  void createViolation(const std::string& name, bool owned) {
    Json obj = {{"apiVersion", "insight.orrin.corvex.io/v1alpha1"},
                {"kind", "OpaViolation"},
                {"metadata", {{"name", name}, {"namespace", "default"}}}};
    if (owned) {
      obj["metadata"]["ownerReferences"] = {{{"apiVersion", "intents.orrin.corvex.io/v1alpha1"},
                                             {"kind", "OpaPolicy"},
                                             {"name", "policy"},
                                             {"uid", "policy-uid"}}};
    }
    auto created = client_->Create(ctx_, obj);
    ASSERT_TRUE(created) << created.error().Message();
  }

  Json sim(const std::string& method, const std::string& path, const std::string& body = "") {
    kube::RestRequest request;
    request.method = method;
    request.path = path;
    request.body = body;
    auto answer = client_->Rest()->DoJson(ctx_, request);
    return answer ? *answer : Json();
  }

  std::set<std::string> remaining() {
    Json list = {{"apiVersion", "insight.orrin.corvex.io/v1alpha1"}, {"kind", "OpaViolationList"}};
    EXPECT_TRUE(client_->List(ctx_, list));
    std::set<std::string> names;
    for (const Json& item : list["items"]) names.insert(item["metadata"]["name"].get<std::string>());
    return names;
  }
};

// More violations than fit on one page: every stale one on every page goes, every owned
// one stays, and no list returns them all at once.
TEST_F(StaleViolationsTest, DeletesTheUnownedOnesPageByPage) {
  const int total = static_cast<int>(kStaleViolationPageSize) * 2 + 100;
  std::set<std::string> owned;
  for (int i = 0; i < total; ++i) {
    const std::string name = "v-" + std::to_string(i);
    const bool is_owned = i % 3 != 0;
    ASSERT_NO_FATAL_FAILURE(createViolation(name, is_owned));
    if (is_owned) owned.insert(name);
  }
  kube::RestRequest clear;
  clear.method = "DELETE";
  clear.path = "/sim/requests";
  ASSERT_TRUE(client_->Rest()->DoJson(ctx_, clear));

  kube::testing::CapturedLog log;
  ASSERT_TRUE(removeStaleOPAViolations(ctx_, config_, *scheme_, log.Logger()));

  kube::RestRequest requests;
  requests.method = "GET";
  requests.path = "/sim/requests";
  auto logged = client_->Rest()->DoJson(ctx_, requests);
  ASSERT_TRUE(logged);
  int lists = 0;
  int deletes = 0;
  for (const Json& entry : *logged) {
    if (entry.value("resource", "") != "opaviolations") continue;
    if (entry.value("verb", "") == "list") ++lists;
    if (entry.value("verb", "") == "delete") ++deletes;
  }
  EXPECT_EQ(lists, 3);
  EXPECT_EQ(deletes, total - static_cast<int>(owned.size()));
  EXPECT_EQ(remaining(), owned);
}

// The sweep deletes only the version it listed, which had no owner: a policy that made the
// object its own in between (an owner and an entry merged) keeps it.
TEST_F(StaleViolationsTest, AViolationClaimedAfterTheListIsLeftInPlace) {
  ASSERT_NO_FATAL_FAILURE(createViolation("claimed-late", false));
  sim("DELETE", "/sim/requests");
  // Deletes wait long enough for the claim to land between the list and the delete.
  ASSERT_FALSE(
      sim("POST", "/sim/latency", R"({"verb":"delete","resource":"opaviolations","milliseconds":3000})").is_null());

  kube::testing::CapturedLog log;
  kube::Status swept;
  std::jthread sweep([&] { swept = removeStaleOPAViolations(ctx_, config_, *scheme_, log.Logger()); });
  ASSERT_TRUE(kube::testing::eventually([&] {
    for (const Json& entry : sim("GET", "/sim/requests")) {
      if (entry.value("verb", "") == "list" && entry.value("resource", "") == "opaviolations") return true;
    }
    return false;
  }));
  Json claimed = {{"apiVersion", "insight.orrin.corvex.io/v1alpha1"}, {"kind", "OpaViolation"}};
  ASSERT_TRUE(client_->Get(ctx_, {"default", "claimed-late"}, claimed));
  claimed["metadata"]["ownerReferences"] = {{{"apiVersion", "intents.orrin.corvex.io/v1alpha1"},
                                             {"kind", "OpaPolicy"},
                                             {"name", "policy"},
                                             {"uid", "policy-uid"}}};
  ASSERT_TRUE(client_->Update(ctx_, claimed));
  sweep.join();
  sim("POST", "/sim/latency", R"({"verb":"delete","resource":"opaviolations","milliseconds":0})");

  ASSERT_TRUE(swept) << swept.error().Message();
  EXPECT_TRUE(remaining().contains("claimed-late"));
  EXPECT_EQ(log.Count("OPA violation changed since it was listed, left in place"), 1);
}

// Every page is read at the first page's revision, so a violation another client deletes
// after the first page still shows on the second: finding it gone is no failure.
TEST_F(StaleViolationsTest, AViolationDeletedAfterTheFirstPageIsNoFailure) {
  ASSERT_NO_FATAL_FAILURE(createViolation("a-stale", false));
  std::set<std::string> owned;
  for (int i = 1; i < static_cast<int>(kStaleViolationPageSize); ++i) {
    const std::string name = "b-" + std::to_string(1000 + i);
    ASSERT_NO_FATAL_FAILURE(createViolation(name, true));
    owned.insert(name);
  }
  ASSERT_NO_FATAL_FAILURE(createViolation("z-gone", false));  // alone on the second page
  sim("DELETE", "/sim/requests");
  // The first page's one delete waits, long enough for z-gone to go in between.
  ASSERT_FALSE(sim("POST", "/sim/latency",
                   R"({"verb":"delete","resource":"opaviolations","name":"a-stale","milliseconds":3000})")
                   .is_null());

  kube::testing::CapturedLog log;
  kube::Status swept;
  std::jthread sweep([&] { swept = removeStaleOPAViolations(ctx_, config_, *scheme_, log.Logger()); });
  ASSERT_TRUE(kube::testing::eventually([&] {
    for (const Json& entry : sim("GET", "/sim/requests")) {
      if (entry.value("verb", "") == "list" && entry.value("resource", "") == "opaviolations") return true;
    }
    return false;
  }));
  Json gone = {{"apiVersion", "insight.orrin.corvex.io/v1alpha1"},
               {"kind", "OpaViolation"},
               {"metadata", {{"name", "z-gone"}, {"namespace", "default"}}}};
  ASSERT_TRUE(client_->Delete(ctx_, gone));
  sweep.join();
  sim("POST", "/sim/latency", R"({"verb":"delete","resource":"opaviolations","name":"a-stale","milliseconds":0})");

  ASSERT_TRUE(swept) << swept.error().Message();
  const auto left = remaining();  // the suite's kube-sim keeps what earlier tests left
  EXPECT_FALSE(left.contains("a-stale"));
  EXPECT_FALSE(left.contains("z-gone"));
  for (const auto& name : owned) EXPECT_TRUE(left.contains(name)) << name;
}

}  // namespace
}  // namespace rulewarden::startup
