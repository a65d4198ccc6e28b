// Decoupling against kube-sim: managed objects released (owner references and marker gone,
// other labels kept), intents deleted only after their objects, a failed release stopping
// the run, and the old-resource check.
#include "common/decouple.h"

#include <gtest/gtest.h>

#include <sstream>

#include "apis/apis.h"
#include "apis/intents/v1alpha1/opapolicy_types.h"
#include "kube/client/config_lookup.h"
#include "kube/client/direct_client.h"
#include "support/eventually.h"
#include "support/kube_sim_suite.h"

namespace rulewarden::common {
namespace {

using intents::v1alpha1::OpaPolicy;
using intents::v1alpha1::OpaPolicyList;
using kube::Json;

const kube::GroupVersionKind kOpaPolicy{"intents.orrin.corvex.io", "v1alpha1", "OpaPolicy"};
const kube::GroupVersionKind kConfigMap{"", "v1", "ConfigMap"};
// The label that marks an object as managed. Releasing an object removes it, and the tests look
// for its presence or absence.
constexpr char kMarker[] = "orrin.corvex.io/crd-type";

// Each intent manages the ConfigMaps its "targets" annotation names (comma separated) in
// the namespace "managed".
kube::Result<std::vector<NamespacedNameObj>> targets(const kube::Context&, kube::Scheme&, kube::Client&,
                                                     const kube::log::Logger&, const Json& owned) {
  std::vector<NamespacedNameObj> pairs;
  // This annotation is the switch that makes the lookup fail for one chosen intent.
  if (kube::GetAnnotations(owned).contains("broken")) return kube::Fail("cannot read the targets");
  std::string list = kube::GetAnnotations(owned)["targets"];
  std::stringstream in(list);
  // "marked,bare,gone" gives three pairs. An empty list gives none, because getline fails at once
  // on an empty stream.
  for (std::string name; std::getline(in, name, ',');) {
    Json obj = Json::object();
    kube::SetGVK(obj, kConfigMap);
    // The object carries just its apiVersion and kind; the name and namespace travel in the key
    // beside it.
    pairs.push_back({{"managed", name}, obj});
  }
  return pairs;
}

class DecoupleTest : public kube::testing::KubeSimSuite<DecoupleTest> {
 public:
  // The API server serves OpaPolicy objects only after their resource definitions are loaded, so
  // the simulator is started with the folder that holds them.
  static std::vector<std::string> SimArgs() { return {"--crds", std::string(RULEWARDEN_SOURCE_DIR) + "/deploy/crds"}; }

 protected:
  void SetUp() override {
    KubeSimSuite::SetUp();
    if (setUpStopped()) return;
    ASSERT_TRUE(apis::AddToScheme(scheme_));
    // Every test starts from no intents and a fresh namespace of managed objects.
    Json list = Json::object();
    kube::SetGVK(list, {kOpaPolicy.group, kOpaPolicy.version, "OpaPolicyList"});
    ASSERT_TRUE(client_->List(ctx(), list));
    for (const Json& item : list["items"]) ASSERT_TRUE(client_->Delete(ctx(), item));
    // The tests share one server, so the namespace may remain from an earlier test; the result is
    // dropped for that reason.
    Json ns = {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "managed"}}}};
    (void)client_->Create(ctx(), ns);
    Json cms = Json::object();
    kube::SetGVK(cms, {"", "v1", "ConfigMapList"});
    kube::ListOptions in_managed;
    // Without this limit the loop below would delete ConfigMaps in other namespaces as well.
    in_managed.namespace_name = "managed";
    ASSERT_TRUE(client_->List(ctx(), cms, in_managed));
    for (const Json& item : cms["items"]) ASSERT_TRUE(client_->Delete(ctx(), item));
  }

  static kube::Context ctx() { return kube::Context::Background(); }

  // Creates an intent and returns the object that was passed to Create, whose uid managed() copies
  // into its owner reference. An empty cluster_uid leaves the annotation out, which differs from
  // naming a cluster.
  Json intent(const std::string& name, const std::string& managed, const std::string& cluster_uid = "") {
    Json obj = {{"apiVersion", kOpaPolicy.APIVersion()},
                {"kind", "OpaPolicy"},
                {"metadata", {{"name", name}, {"annotations", {{"targets", managed}}}}},
                {"spec", {{"policy", "{}"}}}};
    if (!cluster_uid.empty()) obj["metadata"]["annotations"]["cluster-uid"] = cluster_uid;
    // EXPECT is used because the ASSERT macros return without a value and cannot stand in a
    // function that returns one.
    EXPECT_TRUE(client_->Create(ctx(), obj));
    return obj;
  }

  Json managed(const std::string& name, const Json& owner, Json labels) {
    Json refs = Json::array();
    refs.push_back({{"apiVersion", kOpaPolicy.APIVersion()},
                    {"kind", "OpaPolicy"},
                    {"name", kube::GetName(owner)},
                    {"uid", kube::GetUID(owner)},
                    {"controller", true},
                    {"blockOwnerDeletion", true}});
    refs.push_back({{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"name", "foreign"}, {"uid", "f-1"}});
    Json obj = {{"apiVersion", "v1"},
                {"kind", "ConfigMap"},
                {"metadata", {{"name", name}, {"namespace", "managed"}, {"ownerReferences", refs}}}};
    if (!labels.is_null()) obj["metadata"]["labels"] = labels;
    EXPECT_TRUE(client_->Create(ctx(), obj));
    return obj;
  }

  Json get(const kube::GroupVersionKind& gvk, const std::string& ns, const std::string& name) {
    Json obj = Json::object();
    kube::SetGVK(obj, gvk);
    // A failed Get of whatever kind becomes null, which the tests read as "not there".
    if (!client_->Get(ctx(), {ns, name}, obj)) return nullptr;
    return obj;
  }

  // A released intent is deleted orphaning its dependents: it is gone once the garbage
  // collector has stripped their references.
  bool gone(const std::string& name) {
    return kube::testing::eventually([&] { return get(kOpaPolicy, "", name).is_null(); });
  }

  kube::Scheme scheme_;
  kube::log::Logger log_;
};

TEST_F(DecoupleTest, ReleasesObjectsKeepingOtherLabelsThenDeletesTheIntent) {
  // No ConfigMap named "gone" is created, so the run must also get past a target that does not
  // exist.
  Json owner = intent("p1", "marked,bare,gone");
  managed("marked", owner, {{kMarker, "orrin-managed"}, {"team", "a"}});
  managed("bare", owner, nullptr);
  auto status = DecoupleSingleObjTemplate(ctx(), scheme_, *client_, log_, targets, owner, "OpaPolicy", "ConfigMap");
  ASSERT_TRUE(status) << status.error().Message();
  Json marked = get(kConfigMap, "managed", "marked");
  EXPECT_EQ(kube::GetLabels(marked), (kube::StringMap{{"team", "a"}}));
  // The pointer leads into "marked", so that object has to stay alive while refs is used.
  const Json* refs = kube::NestedField(marked, {"metadata", "ownerReferences"});
  // The field may be missing or an empty list. Either way the foreign reference went along with
  // the intent's own.
  EXPECT_TRUE(refs == nullptr || refs->empty());
  Json bare = get(kConfigMap, "managed", "bare");
  EXPECT_TRUE(kube::GetLabels(bare).empty());
  refs = kube::NestedField(bare, {"metadata", "ownerReferences"});
  EXPECT_TRUE(refs == nullptr || refs->empty());
  EXPECT_TRUE(gone("p1"));
}

TEST_F(DecoupleTest, AnIntentWithoutObjectsIsDeleted) {
  Json owner = intent("p-empty", "");
  ASSERT_TRUE(DecoupleSingleObjTemplate(ctx(), scheme_, *client_, log_, targets, owner, "OpaPolicy", "ConfigMap"));
  // Waiting here ensures that the second run below meets an intent that is really gone and not one
  // still being deleted.
  EXPECT_TRUE(gone("p-empty"));
  // "owner" is still the object in memory, and with no targets the run goes straight to the
  // delete. The missing intent is an error here, with the not-found kind kept beneath the prefix.
  auto again = DecoupleSingleObjTemplate(ctx(), scheme_, *client_, log_, targets, owner, "OpaPolicy", "ConfigMap");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Message().starts_with("Failed to delete OpaPolicy: "));
  EXPECT_TRUE(kube::IsNotFound(again.error()));
}

// The intents are handled in the order a, b, c: a is released and deleted, b fails while its
// targets are read, and c is not reached.
TEST_F(DecoupleTest, AFailedReleaseStopsTheRunBeforeLaterIntents) {
  Json a = intent("a", "cm-a");
  Json b = intent("b", "cm-b");
  Json c = intent("c", "cm-c");
  managed("cm-a", a, nullptr);
  managed("cm-b", b, nullptr);
  managed("cm-c", c, nullptr);
  // The live object is fetched first so that the update carries the current resourceVersion.
  Json broken = get(kOpaPolicy, "", "b");
  broken["metadata"]["annotations"]["broken"] = "yes";
  ASSERT_TRUE(client_->Update(ctx(), broken));
  auto status = DecoupleTemplate(ctx(), scheme_, *client_, log_, targets, OpaPolicyList{}, "OpaPolicy", "ConfigMap");
  ASSERT_FALSE(status);
  // The name reads "/b" because the intent has no namespace.
  EXPECT_EQ(status.error().Message(), "Failed to get NamespacedName from OpaPolicy /b: cannot read the targets");
  EXPECT_TRUE(gone("a"));
  EXPECT_FALSE(get(kOpaPolicy, "", "b").is_null());
  // Both references are still there, since the failure came before any object of b was changed.
  // The temporary that get returns lives until the end of this expression, so the pointer into it
  // is valid here.
  EXPECT_TRUE(kube::NestedField(get(kConfigMap, "managed", "cm-b"), {"metadata", "ownerReferences"})->size() == 2u)
      << "b's object is untouched";
  EXPECT_FALSE(get(kOpaPolicy, "", "c").is_null());
  // Run again once the intent reads well: it finishes the rest.
  broken = get(kOpaPolicy, "", "b");
  broken["metadata"]["annotations"].erase("broken");
  ASSERT_TRUE(client_->Update(ctx(), broken));
  // The intents are listed again, so the finished a is no longer among them and the run takes up b
  // and then c.
  ASSERT_TRUE(DecoupleTemplate(ctx(), scheme_, *client_, log_, targets, OpaPolicyList{}, "OpaPolicy", "ConfigMap"));
  EXPECT_TRUE(gone("c"));
}

TEST_F(DecoupleTest, OnlyAnIntentForAnotherClusterIsDecoupled) {
  struct Case {
    std::string name;
    std::string annotation;
    bool decoupled;
  };
  // The current UID is "here". An equal annotation keeps the intent, a missing one keeps it too,
  // and "elsewhere" differs, so that intent is released.
  const std::vector<Case> cases{{"same", "here", false}, {"none", "", false}, {"other", "elsewhere", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json owner = intent(c.name, "cm-" + c.name, c.annotation);
    managed("cm-" + c.name, owner, {{kMarker, "orrin-managed"}});
    OpaPolicy into;
    auto result = DecoupleIfOldResource(ctx(), scheme_, *client_, log_, {"", c.name}, into, "here", targets,
                                        "OpaPolicy", "ConfigMap");
    ASSERT_TRUE(result) << result.error().Message();
    EXPECT_EQ(*result, c.decoupled);
    // Deletion takes time, so the decoupled case waits in gone(). A kept intent is read once and
    // must be found, which makes the left side false.
    EXPECT_EQ(c.decoupled ? gone(c.name) : get(kOpaPolicy, "", c.name).is_null(), c.decoupled);
    // The marker label stays on objects of a kept intent and is removed with the release.
    EXPECT_EQ(kube::GetLabels(get(kConfigMap, "managed", "cm-" + c.name)).contains(kMarker), !c.decoupled);
  }
  OpaPolicy into;
  auto missing = DecoupleIfOldResource(ctx(), scheme_, *client_, log_, {"", "never"}, into, "here", targets,
                                       "OpaPolicy", "ConfigMap");
  // An intent that does not exist is a success with false, unlike in DecoupleSingleObjTemplate,
  // where deleting a missing intent is an error.
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

}  // namespace
}  // namespace rulewarden::common
