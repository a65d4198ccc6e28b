// Detection of a pending detach at start, against kube-sim with the agent's CRDs.
#include "startup/detect_detach_config.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>

#include "apis/domain.h"
#include "kube/client/config_lookup.h"
#include "kube/client/direct_client.h"
#include "kube/core/builtin_kinds.h"
#include "support/agent_suite.h"
#include "support/captured_log.h"

namespace rulewarden::startup {
namespace {

using kube::Json;
using kube::testing::CapturedLog;

// The server outlives the single test, so SetUp removes leftover DetachConfigs; one from an
// earlier test could otherwise set the lock in the next.
class DetectDetachConfigTest : public kube::testing::AgentKindsSuite<DetectDetachConfigTest> {
 protected:
  void SetUp() override {
    AgentKindsSuite::SetUp();
    // Without this check a skipped or failed base SetUp would go on to use a client that may not
    // exist.
    if (setUpStopped()) return;
    clearDetachConfigs();
  }

  void clearDetachConfigs() {
    Json list = {{"apiVersion", std::string(apis::kIntentsGroup) + "/v1alpha1"}, {"kind", "DetachConfigList"}};
    ASSERT_TRUE(client_->List(ctx_, list));
    for (auto& item : list["items"]) ASSERT_TRUE(client_->Delete(ctx_, item));
  }

  void createDetachConfig(const std::string& name, const std::string& cluster_uid, Json extensions) {
    Json obj = {{"apiVersion", std::string(apis::kIntentsGroup) + "/v1alpha1"},
                {"kind", "DetachConfig"},
                {"metadata", {{"name", name}}},
                {"spec", {{"clusterUID", cluster_uid}, {"extensions", extensions}}}};
    auto created = client_->Create(ctx_, obj);
    ASSERT_TRUE(created) << created.error().Message();
  }
};

// The cluster UID is compared exactly: "UID-A" does not match "uid-a", and an empty UID matches
// only another empty one. The extensions do not matter, so an object naming just "other" still
// sets the lock.
TEST_F(DetectDetachConfigTest, SetsTheLockOnlyForThisCluster) {
  const Json rulewarden = Json::array({{{"name", "rulewarden"}}});
  const Json others = Json::array({{{"name", "other"}}});
  struct Object {
    std::string cluster_uid;
    Json extensions;
  };
  struct Case {
    std::string name;
    std::vector<Object> objects;
    std::string cluster_uid;
    bool locked;
  };
  const std::vector<Case> cases = {
      {"none at all", {}, "uid-a", false},
      {"another cluster only", {{"uid-b", rulewarden}}, "uid-a", false},
      {"this cluster", {{"uid-a", rulewarden}}, "uid-a", true},
      {"this cluster without this agent's extension", {{"uid-a", others}}, "uid-a", true},
      {"two for this cluster among others",
       {{"uid-b", rulewarden}, {"uid-a", rulewarden}, {"uid-a", others}},
       "uid-a",
       true},
      {"UID differing in letter case", {{"UID-A", rulewarden}}, "uid-a", false},
      {"empty UID on both sides", {{"", rulewarden}}, "", true},
      {"empty UID here only", {{"uid-a", rulewarden}}, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Objects are named dc-0, dc-1 and so on in every case, so those of the previous case must go
    // first or the creates would collide.
    clearDetachConfigs();
    for (std::size_t i = 0; i < c.objects.size(); ++i) {
      createDetachConfig("dc-" + std::to_string(i), c.objects[i].cluster_uid, c.objects[i].extensions);
    }
    // A new lock for each case, as one set by an earlier row would hide a detection that failed to
    // set it.
    detachconfig::DetachLock lock;
    CapturedLog log;
    auto detected = detectDetachConfig(ctx_, config_, *scheme_, lock, c.cluster_uid, log.Logger());
    ASSERT_TRUE(detected) << detected.error().Message();
    EXPECT_EQ(lock.IsLocked(), c.locked);
    // The message appears once even in the row where two objects match this cluster.
    EXPECT_EQ(log.Count("Set DetachLock for a valid DetachConfig"), c.locked ? 1 : 0);
  }
}

TEST_F(DetectDetachConfigTest, ListFailureIsLoggedAndWrapped) {
  // A scheme that does not know DetachConfig cannot list it.
  auto bare = kube::NewDefaultScheme();
  detachconfig::DetachLock lock;
  CapturedLog log;
  auto detected = detectDetachConfig(ctx_, config_, *bare, lock, "uid-a", log.Logger());
  ASSERT_FALSE(detected);
  // Only the beginning is compared, since the rest is the text of the underlying error.
  EXPECT_EQ(detected.error().Message().rfind("failed to list DetachConfig: ", 0), 0u) << detected.error().Message();
  EXPECT_FALSE(lock.IsLocked());
  // The ASSERT also guarantees that records is not empty before back() is called on it.
  ASSERT_EQ(log.Count("list"), 1);
  // The records are read directly below, so the log's mutex is held for that.
  std::lock_guard guard(log.mu);
  EXPECT_EQ(log.records.back()["object"], "DetachConfig");
  EXPECT_EQ(log.records.back()["level"], "error");
}

// Cancelled before the call, so the list cannot succeed. That must surface as an error and not
// pass for a cluster without a pending detach. Only the derived context ends; ctx_ itself stays
// usable.
TEST_F(DetectDetachConfigTest, EndedContextFailsTheDetection) {
  auto [ended, cancel] = kube::WithCancel(ctx_);
  cancel();
  detachconfig::DetachLock lock;
  CapturedLog log;
  auto detected = detectDetachConfig(ended, config_, *scheme_, lock, "uid-a", log.Logger());
  ASSERT_FALSE(detected);
  EXPECT_EQ(detected.error().Message().rfind("failed to list DetachConfig: ", 0), 0u) << detected.error().Message();
}

}  // namespace
}  // namespace rulewarden::startup
