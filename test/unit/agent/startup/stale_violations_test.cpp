// The start-up sweep of violations no policy owns, against kube-sim with the agent's CRDs.
#include "startup/stale_violations.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "support/agent_suite.h"
#include "support/captured_log.h"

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

}  // namespace
}  // namespace rulewarden::startup
