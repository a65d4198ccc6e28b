// The agent details, the cluster UID and its refresh against kube-sim over TLS.
#include "common/cluster_uid.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "clustermetadata/agent_details.h"
#include "common/cluster_uid_refresh.h"
#include "kube/client/config_lookup.h"
#include "kube/client/direct_client.h"
#include "kube/log/logger.h"
#include "support/captured_log.h"
#include "support/kube_sim_suite.h"
#include "support/temp_dir.h"

namespace rulewarden::common {
namespace {

using clustermetadata::PodNamespaceSources;
using kube::Json;
using kube::testing::CapturedLog;
using kube::testing::TempDir;

// The fixture passes itself to the suite template, which provides client_ and the simulated
// server.
class ClusterUIDTest : public kube::testing::KubeSimSuite<ClusterUIDTest> {
 protected:
  void SetUp() override {
    KubeSimSuite::SetUp();
    // A skip or a fatal assertion in the base SetUp returns from that function alone, so this one
    // has to ask before it touches client_.
    if (setUpStopped()) return;
    // Each test works in a namespace of its own, so the suite can share one server.
    namespace_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // Kubernetes allows lower-case letters, digits and hyphens in a namespace name, up to 63
    // characters, so the test names here must fit that once lowered. The cast is needed because
    // tolower is undefined for negative char values.
    for (char& c : namespace_) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    Json ns = {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", namespace_}}}};
    ASSERT_TRUE(client_->Create(ctx(), ns));
  }

  static kube::Context ctx() { return kube::Context::Background(); }

  // Writes "stack-config" in the test's namespace; null data leaves the field out.
  void writeStackConfig(const Json& data) {
    Json cm = {{"apiVersion", "v1"},
               {"kind", "ConfigMap"},
               {"metadata", {{"name", "stack-config"}, {"namespace", namespace_}}}};
    if (!data.is_null()) cm["data"] = data;
    Json live = {{"apiVersion", "v1"}, {"kind", "ConfigMap"}};
    // Whether the ConfigMap exists decides between update and create, so a test can call this
    // helper repeatedly to change the record.
    if (client_->Get(ctx(), {namespace_, "stack-config"}, live)) {
      // The live resourceVersion ties the update to the state just read. The update replaces the
      // whole object, so keys from an earlier call are gone unless they are passed again.
      cm["metadata"]["resourceVersion"] = live["metadata"]["resourceVersion"];
      ASSERT_TRUE(client_->Update(ctx(), cm));
    } else {
      ASSERT_TRUE(client_->Create(ctx(), cm));
    }
  }

  // The pod namespace taken from a namespace file with the given content.
  PodNamespaceSources fromFile(const std::string& content) {
    // The empty variable makes the file decide. Repeated calls write the same file, so sources
    // returned earlier see the newest content too.
    return PodNamespaceSources{"", dir_.Write("namespace", content)};
  }

  UpdateClusterMetadataFunc lookupIn(PodNamespaceSources sources) {
    // The sources are captured by value because the function outlives the argument. Each call
    // looks up the namespace and the ConfigMap again, which lets a test change the record between
    // two refreshes.
    return [sources](const kube::Context& c, kube::Client& client) { return GetLatestClusterUID(c, client, sources); };
  }

  std::string namespace_;
  TempDir dir_;
};

TEST_F(ClusterUIDTest, ReadsTheRecordFromTheStackConfigOfTheGivenNamespace) {
  writeStackConfig({{"cluster_name", "edge-7"},
                    {"management_cluster_name", "mgmt"},
                    {"provisioner_name", "capi"},
                    {"resource_uid", "uid-1"},
                    {"org_id", "org-9"},
                    {"zelt_host", "zelt.example"},
                    {"extra", "ignored"}});
  auto details = clustermetadata::GetAgentDetails(ctx(), *client_, namespace_);
  ASSERT_TRUE(details) << details.error().Message();
  // The ConfigMap has no registry key, so the last field stays empty.
  EXPECT_EQ(*details, (clustermetadata::AgentConfig{"edge-7", "mgmt", "capi", "uid-1", "org-9", "zelt.example", ""}));

  auto other = clustermetadata::GetAgentDetails(ctx(), *client_, "default");
  ASSERT_FALSE(other);
  EXPECT_TRUE(kube::IsNotFound(other.error())) << other.error().Message();  // unchanged, no context added
  EXPECT_EQ(other.error().Cause(), nullptr);
}

TEST_F(ClusterUIDTest, LatestUIDFromTheNamespaceOfThePod) {
  writeStackConfig({{"resource_uid", "uid-1"}});
  struct Case {
    PodNamespaceSources sources;
    std::string uid;
  } cases[] = {
      {PodNamespaceSources{namespace_, dir_.Path("absent")}, "uid-1"},  // the variable wins
      {fromFile(namespace_), "uid-1"},                                  // empty variable: the file
  };
  // The first source names a file that does not exist, so its success also shows that the file is
  // not needed once the variable has a value.
  for (const auto& c : cases) {
    auto uid = GetLatestClusterUID(ctx(), *client_, c.sources);
    ASSERT_TRUE(uid) << uid.error().Message();
    EXPECT_EQ(*uid, c.uid);
  }

  // The public default reads POD_NAMESPACE from the process.
  ASSERT_EQ(::setenv("POD_NAMESPACE", namespace_.c_str(), 1), 0);
  // The result is stored and the variable cleared before anything is asserted, so a failed
  // assertion cannot leave POD_NAMESPACE set for later tests.
  auto uid = GetLatestClusterUID(ctx(), *client_);
  ::unsetenv("POD_NAMESPACE");
  ASSERT_TRUE(uid) << uid.error().Message();
  EXPECT_EQ(*uid, "uid-1");
}

TEST_F(ClusterUIDTest, KeyInCapitalsFillsTheUIDWhenTheExactKeyIsAbsent) {
  writeStackConfig({{"RESOURCE_UID", "caps"}});
  // On an error value_or gives "?", which differs from the expected UID, so one check covers both
  // the failure and a wrong value.
  EXPECT_EQ(GetLatestClusterUID(ctx(), *client_, fromFile(namespace_)).value_or("?"), "caps");
  writeStackConfig({{"RESOURCE_UID", "caps"}, {"resource_uid", "exact"}});
  EXPECT_EQ(GetLatestClusterUID(ctx(), *client_, fromFile(namespace_)).value_or("?"), "exact");
}

// The UID is empty either way, with no "data" field or with data that lacks the key. The lookup
// does not treat that as a failure; RefreshClusterUID is the one that rejects it.
TEST_F(ClusterUIDTest, StackConfigWithoutDataGivesAnEmptyUIDAndNoError) {
  writeStackConfig(Json());
  auto uid = GetLatestClusterUID(ctx(), *client_, fromFile(namespace_));
  ASSERT_TRUE(uid) << uid.error().Message();
  EXPECT_EQ(*uid, "");
  writeStackConfig({{"cluster_name", "edge-7"}});
  EXPECT_EQ(GetLatestClusterUID(ctx(), *client_, fromFile(namespace_)).value_or("?"), "");
}

TEST_F(ClusterUIDTest, FailuresAreWrappedAndStayInspectable) {
  writeStackConfig({{"resource_uid", "uid-1"}});

  // A line end in the file is part of the namespace name, which has no "stack-config".
  auto trailing = GetLatestClusterUID(ctx(), *client_, fromFile(namespace_ + "\n"));
  ASSERT_FALSE(trailing);
  EXPECT_TRUE(trailing.error().Message().starts_with("failed to get agent details: ")) << trailing.error().Message();
  EXPECT_TRUE(kube::IsNotFound(trailing.error())) << trailing.error().Message();

  // No "stack-config" in the namespace: the API's not-found error, still recognisable.
  auto missing = GetLatestClusterUID(ctx(), *client_, PodNamespaceSources{"default", ""});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(kube::IsNotFound(missing.error())) << missing.error().Message();
  ASSERT_NE(missing.error().Cause(), nullptr);
  EXPECT_EQ(missing.error().Message(), "failed to get agent details: " + missing.error().Cause()->Message());
  EXPECT_EQ(missing.error().Cause()->Code(), 404);

  // Neither variable nor file.
  std::string absent = dir_.Path("absent");
  auto no_namespace = GetLatestClusterUID(ctx(), *client_, PodNamespaceSources{"", absent});
  ASSERT_FALSE(no_namespace);
  EXPECT_EQ(no_namespace.error().Message(),
            "failed to get pod namespace: not running in-cluster, please set environment variable "
            "'POD_NAMESPACE': stat " +
                absent + ": No such file or directory");
}

// The steps build on each other: "held" carries the UID from one refresh to the next, and the
// ConfigMap is changed between them. Their order therefore matters.
TEST_F(ClusterUIDTest, RefreshAdoptsANewUIDOnceAndRejectsAnEmptyOne) {
  CapturedLog log;
  kube::log::Logger logger = log.Logger("opapolicy");
  // The source is a file holding this test's namespace, so the function does not depend on
  // POD_NAMESPACE.
  UpdateClusterMetadataFunc update = lookupIn(fromFile(namespace_));
  std::string held = "uid-start";

  // Without a function the held UID is kept as it is.
  ASSERT_TRUE(RefreshClusterUID(ctx(), *client_, logger, nullptr, held));
  EXPECT_EQ(held, "uid-start");

  // The function's error is returned unchanged and the held UID kept.
  auto failed = RefreshClusterUID(ctx(), *client_, logger, update, held);
  // No "stack-config" has been written yet, so the lookup itself fails with not-found.
  ASSERT_FALSE(failed);
  EXPECT_TRUE(kube::IsNotFound(failed.error()));
  EXPECT_TRUE(failed.error().Message().starts_with("failed to get agent details: ")) << failed.error().Message();
  EXPECT_EQ(held, "uid-start");
  // Take also empties the log, so each later check sees just the records written since the
  // previous Take. A failed lookup leaves no record; the caller gets the error alone.
  EXPECT_TRUE(log.Take().empty());

  writeStackConfig({{"cluster_name", "edge-7"}});
  // Now the ConfigMap exists but has no UID. The lookup succeeds with an empty string, and the
  // refresh turns that into an error of its own, without a cause, and logs it as well.
  auto empty = RefreshClusterUID(ctx(), *client_, logger, update, held);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "clusterUID is empty");
  EXPECT_EQ(empty.error().Cause(), nullptr);
  EXPECT_EQ(held, "uid-start");
  auto records = log.Take();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["level"], "info");
  EXPECT_EQ(records[0]["logger"], "opapolicy");
  EXPECT_EQ(records[0]["msg"], "clusterUID is empty");

  writeStackConfig({{"resource_uid", "uid-2"}});
  // The held UID "uid-start" differs from "uid-2", so it is replaced and both values go into the
  // one record.
  ASSERT_TRUE(RefreshClusterUID(ctx(), *client_, logger, update, held));
  EXPECT_EQ(held, "uid-2");
  records = log.Take();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["level"], "info");
  EXPECT_EQ(records[0]["msg"], "updating to new clusterUID");
  EXPECT_EQ(records[0]["oldClusterUID"], "uid-start");
  EXPECT_EQ(records[0]["newClusterUID"], "uid-2");

  // Unchanged from now on: nothing more is logged.
  ASSERT_TRUE(RefreshClusterUID(ctx(), *client_, logger, update, held));
  EXPECT_EQ(held, "uid-2");
  EXPECT_TRUE(log.Take().empty());

  // Only byte-for-byte equality counts as unchanged.
  writeStackConfig({{"resource_uid", "UID-2"}});
  // "UID-2" differs from the held "uid-2" in case alone and still counts as new, so it is adopted
  // and logged. Key names are matched without regard to case, but values are not.
  ASSERT_TRUE(RefreshClusterUID(ctx(), *client_, logger, update, held));
  EXPECT_EQ(held, "UID-2");
  EXPECT_EQ(log.Take().size(), 1u);
}

}  // namespace
}  // namespace rulewarden::common
