/*
 * Follows the cluster UID from its sources to the caller: the pod namespace comes from the
 * environment or a file, and the "stack-config" ConfigMap in that namespace supplies the agent
 * details. The first test needs only the process environment and a temporary folder. The fixture's
 * tests start a simulated API server and write ConfigMaps through a direct client before they look
 * them up. POD_NAMESPACE is shared by the whole process, so it is changed here through a scoped
 * guard.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "clustermetadata/agent_details.h"
#include "clustermetadata/pod_namespace.h"
#include "common/cluster_uid.h"
#include "kube/client/config_lookup.h"
#include "kube/client/direct_client.h"
#include "support/kube_sim_process.h"
#include "support/temp_dir.h"

namespace rulewarden::clustermetadata {
namespace {

using kube::testing::KubeSimProcess;
using kube::testing::TempDir;

// Sets or clears POD_NAMESPACE for one test and restores what was there.
class ScopedPodNamespace {
 public:
  explicit ScopedPodNamespace(std::optional<std::string> value) {
    // The text is copied at once because a later setenv or unsetenv may invalidate the pointer
    // getenv returned.
    if (const char* old = std::getenv("POD_NAMESPACE")) old_ = old;
    if (value) {
      ::setenv("POD_NAMESPACE", value->c_str(), 1);
    } else {
      ::unsetenv("POD_NAMESPACE");
    }
  }
  ~ScopedPodNamespace() {
    if (old_) {
      ::setenv("POD_NAMESPACE", old_->c_str(), 1);
    } else {
      ::unsetenv("POD_NAMESPACE");
    }
  }

 private:
  // Empty when the variable was not set at all, which the destructor restores with unsetenv. A
  // variable set to "" is held as an empty string and put back as such.
  std::optional<std::string> old_;
};

TEST(PodNamespaceTest, EnvironmentFirstThenTheFileUntrimmed) {
  TempDir dir;
  std::string file = dir.Write("namespace", "agent-ns\n");
  {
    // The braces end this guard before the next one starts, so each guard saves the outer value
    // and not one set by its neighbour.
    ScopedPodNamespace env("from-env");
    EXPECT_EQ(*GetPodNamespace(file), "from-env");
  }
  {
    ScopedPodNamespace env("");  // set but empty: the file decides
    EXPECT_EQ(*GetPodNamespace(file), "agent-ns\n");
  }
  // With the variable unset, the remaining calls in this test depend on the path alone.
  ScopedPodNamespace env(std::nullopt);
  auto missing = GetPodNamespace(dir.Path("absent"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "not running in-cluster, please set environment variable 'POD_NAMESPACE': stat " +
                                           dir.Path("absent") + ": No such file or directory");
  auto unreadable = GetPodNamespace(dir.path());  // a folder: stat works, reading does not
  ASSERT_FALSE(unreadable);
  // Only the prefix is compared, which tells a failed read from the failed stat above.
  EXPECT_TRUE(unreadable.error().Message().starts_with("read namespace file: ")) << unreadable.error().Message();
}

class ClusterIdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip leaves SetUp at once and the test body is not run, so client_ is not used without a
    // simulator.
    if (!KubeSimProcess::Available()) GTEST_SKIP() << "kube-sim is not built";
    ASSERT_TRUE(sim_.Ready()) << sim_.Error();
    kube::ConfigSources sources;
    sources.kubeconfig_flag = sim_.KubeconfigPath();
    client_ = *kube::NewDirectClient(*kube::LoadRestConfig(sources));
  }

  // Puts a "stack-config" ConfigMap into the given namespace. It creates and does not update, so
  // each test uses a namespace name once.
  void writeStackConfig(const std::string& namespace_name, kube::Json data) {
    // The result of this Create is dropped, so a namespace that exists already does not stop the
    // helper.
    kube::Json ns = {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", namespace_name}}}};
    (void)client_->Create(kube::Context::Background(), ns);
    kube::Json map = {{"apiVersion", "v1"},
                      {"kind", "ConfigMap"},
                      {"metadata", {{"name", "stack-config"}, {"namespace", namespace_name}}}};
    // Null leaves the "data" field out altogether, which is how a ConfigMap without entries is
    // made.
    if (!data.is_null()) map["data"] = std::move(data);
    ASSERT_TRUE(client_->Create(kube::Context::Background(), map));
  }

  // Declared before client_, so it is destroyed after it and the client's handle is released while
  // the simulator object still exists.
  KubeSimProcess sim_;
  std::shared_ptr<kube::DirectClient> client_;
};

TEST_F(ClusterIdentityTest, AgentDetailsDecodeExactKeysFirstThenCaseFoldedOnes) {
  writeStackConfig("exact", {{"resource_uid", "uid-exact"},
                             {"RESOURCE_UID", "uid-capitals"},
                             {"cluster_name", "c1"},
                             {"Org_ID", "org-7"},
                             {"unrelated", "ignored"}});
  auto details = GetAgentDetails(kube::Context::Background(), *client_, "exact");
  ASSERT_TRUE(details) << details.error().Message();
  EXPECT_EQ(details->UID, "uid-exact");
  EXPECT_EQ(details->ClusterName, "c1");
  // "Org_ID" has no exact rival in the document, so the folded match fills the field, while
  // "RESOURCE_UID" lost to the exact key.
  EXPECT_EQ(details->OrgID, "org-7");
  EXPECT_EQ(details->ImageRegistryURL, "");

  writeStackConfig("folded", {{"Resource_UID", "uid-folded"}});
  EXPECT_EQ(GetAgentDetails(kube::Context::Background(), *client_, "folded")->UID, "uid-folded");

  writeStackConfig("empty", nullptr);
  auto empty = GetAgentDetails(kube::Context::Background(), *client_, "empty");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->UID, "");

  // No "stack-config" was written to "default". The API error comes back without a prefix;
  // GetLatestClusterUID is what adds one.
  auto missing = GetAgentDetails(kube::Context::Background(), *client_, "default");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "configmaps \"stack-config\" not found");
}

TEST_F(ClusterIdentityTest, LatestClusterUIDWrapsEachStep) {
  writeStackConfig("agent", {{"resource_uid", "uid-1"}});
  {
    ScopedPodNamespace env("agent");
    auto uid = common::GetLatestClusterUID(kube::Context::Background(), *client_);
    ASSERT_TRUE(uid) << uid.error().Message();
    EXPECT_EQ(*uid, "uid-1");
  }
  {
    ScopedPodNamespace env("elsewhere");
    auto uid = common::GetLatestClusterUID(kube::Context::Background(), *client_);
    ASSERT_FALSE(uid);
    // The prefix must not hide the kind of error: callers can still ask whether it was a
    // not-found.
    EXPECT_TRUE(kube::IsNotFound(uid.error()));
    EXPECT_EQ(uid.error().Message(), "failed to get agent details: configmaps \"stack-config\" not found");
  }
  // Inside a pod the mounted file exists and would supply a namespace even with the variable
  // unset, so this part runs only where the file is absent.
  if (::access(kPodNamespaceFile, F_OK) != 0) {
    ScopedPodNamespace env(std::nullopt);
    auto uid = common::GetLatestClusterUID(kube::Context::Background(), *client_);
    ASSERT_FALSE(uid);
    EXPECT_TRUE(uid.error().Message().starts_with(
        "failed to get pod namespace: not running in-cluster, please set environment variable 'POD_NAMESPACE': stat "))
        << uid.error().Message();
  }
}

}  // namespace
}  // namespace rulewarden::clustermetadata
