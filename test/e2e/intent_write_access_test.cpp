// Write access to the intents is as strong as cluster-admin (the agent makes whatever
// ClusterRole or binding an intent names), so deploy/management-plane grants it to the
// management plane's identity alone. Against kube-sim enforcing RBAC with deploy/rbac and
// deploy/management-plane applied: that identity writes every intent kind; the agent's own
// service account and any other identity are refused.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "kube/client/config_lookup.h"
#include "kube/client/direct_client.h"
#include "support/cannot_run.h"
#include "support/kube_sim_suite.h"
#include "support/temp_dir.h"

namespace rulewarden {
namespace {

using kube::Json;

constexpr char kIntents[] = "intents.orrin.corvex.io/v1alpha1";

// The intents a management plane writes, one of each kind.
std::vector<Json> oneIntentOfEachKind() {
  auto intent = [](const std::string& kind, Json spec) {
    return Json{{"apiVersion", kIntents}, {"kind", kind}, {"metadata", {{"name", "probe"}}}, {"spec", std::move(spec)}};
  };
  return {intent("OpaPolicy", {{"policy", "{}"}}), intent("PolicyDefinition", {{"object", "{}"}}),
          intent("NamespaceQuotaPolicy", Json::object()),
          intent("DetachConfig", {{"clusterUID", "some-cluster"}, {"extensions", Json::array()}})};
}

template <class Suite>
class IntentWriteAccessSuite : public kube::testing::KubeSimSuite<Suite> {
 public:
  static std::vector<std::string> SimArgs() {
    return {"--crds", RULEWARDEN_SOURCE_DIR "/deploy/crds", "--rbac", Suite::kIdentity};
  }

 protected:
  void SetUp() override {
    kube::testing::KubeSimSuite<Suite>::SetUp();
    if (this->setUpStopped()) return;
    if (!kube::testing::Installed("kubectl")) SKIP_OR_FAIL_UNDER_CI("kubectl is not installed");
    Json ns = {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "corvex-system-orrin"}}}};
    auto made = this->client_->Create(ctx_, ns);
    ASSERT_TRUE(made || kube::IsAlreadyExists(made.error())) << made.error().Message();
    for (const char* dir : {"deploy/rbac", "deploy/management-plane"}) {
      kube::testing::TempDir home;  // kubectl's discovery cache
      std::string command = "HOME=" + home.path() + " kubectl --kubeconfig " + this->sim_->AdminKubeconfigPath() +
                            " apply -k " + RULEWARDEN_SOURCE_DIR "/" + dir + " 2>&1";
      std::string output;
      FILE* pipe = ::popen(command.c_str(), "r");
      ASSERT_NE(pipe, nullptr);
      char buf[4096];
      for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) output.append(buf, n);
      ASSERT_EQ(::pclose(pipe), 0) << output;
    }
    // The client kubeconfig carries the identity's token.
    kube::ConfigSources sources;
    sources.kubeconfig_flag = this->sim_->KubeconfigPath();
    auto config = kube::LoadRestConfig(sources);
    ASSERT_TRUE(config) << config.error().Message();
    auto client = kube::NewDirectClient(*config);
    ASSERT_TRUE(client) << client.error().Message();
    identity_ = *client;
  }

  // Creates one intent of each kind as the identity; then, for those that exist (made by
  // the admin where the identity was refused), updates and deletes them as the identity.
  // Returns every refusal as "verb Kind".
  std::vector<std::string> refusedWrites() {
    std::vector<std::string> refused;
    for (Json intent : oneIntentOfEachKind()) {
      const std::string kind = intent["kind"];
      auto created = identity_->Create(ctx_, intent);
      if (!created) {
        EXPECT_TRUE(kube::IsForbidden(created.error())) << created.error().Message();
        refused.push_back("create " + kind);
        auto made = this->client_->Create(ctx_, intent);
        EXPECT_TRUE(made) << made.error().Message();
      }
      intent["metadata"]["labels"] = {{"touched", "yes"}};
      auto updated = identity_->Update(ctx_, intent);
      if (!updated) {
        EXPECT_TRUE(kube::IsForbidden(updated.error())) << updated.error().Message();
        refused.push_back("update " + kind);
      }
      auto deleted = identity_->Delete(ctx_, intent);
      if (!deleted) {
        EXPECT_TRUE(kube::IsForbidden(deleted.error())) << deleted.error().Message();
        refused.push_back("delete " + kind);
      }
    }
    return refused;
  }

  kube::Context ctx_ = kube::Context::Background();
  std::shared_ptr<kube::DirectClient> identity_;
};

class ManagementPlaneWritesIntentsTest : public IntentWriteAccessSuite<ManagementPlaneWritesIntentsTest> {
 public:
  static constexpr char kIdentity[] = "corvex-system-orrin/orrin-management-plane";
};

TEST_F(ManagementPlaneWritesIntentsTest, CreatesUpdatesAndDeletesEveryIntentKind) {
  EXPECT_EQ(refusedWrites(), std::vector<std::string>{});
}

// The agent deletes intents at detach, and nothing more: it never writes one.
class AgentDoesNotWriteIntentsTest : public IntentWriteAccessSuite<AgentDoesNotWriteIntentsTest> {
 public:
  static constexpr char kIdentity[] = "corvex-system-orrin/rulewarden";
};

TEST_F(AgentDoesNotWriteIntentsTest, IsRefusedEveryCreateAndUpdate) {
  EXPECT_EQ(
      refusedWrites(),
      (std::vector<std::string>{"create OpaPolicy", "update OpaPolicy", "create PolicyDefinition",
                                "update PolicyDefinition", "create NamespaceQuotaPolicy", "update NamespaceQuotaPolicy",
                                "create DetachConfig", "update DetachConfig", "delete DetachConfig"}));
}

// Any other identity: a workload's service account in the agent's own namespace.
class OtherIdentityRefusedTest : public IntentWriteAccessSuite<OtherIdentityRefusedTest> {
 public:
  static constexpr char kIdentity[] = "corvex-system-orrin/default";
};

TEST_F(OtherIdentityRefusedTest, IsRefusedEveryWrite) {
  EXPECT_EQ(refusedWrites(), (std::vector<std::string>{
                                 "create OpaPolicy", "update OpaPolicy", "delete OpaPolicy", "create PolicyDefinition",
                                 "update PolicyDefinition", "delete PolicyDefinition", "create NamespaceQuotaPolicy",
                                 "update NamespaceQuotaPolicy", "delete NamespaceQuotaPolicy", "create DetachConfig",
                                 "update DetachConfig", "delete DetachConfig"}));
}

}  // namespace
}  // namespace rulewarden
