// Typed records through the unstructured client, against kube-sim.
#include "kube/client/typed_client.h"

#include <gtest/gtest.h>

#include "kube/client/config_lookup.h"
#include "kube/client/direct_client.h"
#include "kube/core/json_fields.h"
#include "support/cannot_run.h"
#include "support/kube_sim_process.h"

namespace typedtest {

// A typed ConfigMap as a controller's own record would be written.
struct ConfigMap {
  std::string apiVersion;
  std::string kind;
  kube::ObjectMeta metadata;
  std::map<std::string, std::string> data;
};

struct ConfigMapList {
  std::string apiVersion;
  std::string kind;
  kube::ListMeta metadata;
  std::vector<ConfigMap> items;
};

using namespace kube::json_fields;

// The JSON library finds these conversions by argument-dependent lookup, so they have to stay in
// the namespace of the records.
void to_json(nlohmann::json& j, const ConfigMap& o) {
  WriteHeader(j, o);
  WriteOmitEmpty(j, "data", o.data);
}
void from_json(const nlohmann::json& j, ConfigMap& o) {
  // Resets the record first, so a reused one keeps no old values for fields the JSON lacks. Input
  // that fails the object check leaves it empty.
  o = ConfigMap{};
  if (!ExpectObject(j, "ConfigMap")) return;
  ReadHeader(j, o);
  Read(j, "data", o.data);
}
void to_json(nlohmann::json& j, const ConfigMapList& l) { WriteList(j, l); }
void from_json(const nlohmann::json& j, ConfigMapList& l) { ReadList(j, l); }

}  // namespace typedtest

namespace kube {
namespace {

using testing::KubeSimProcess;
using typedtest::ConfigMap;
using typedtest::ConfigMapList;

TEST(TypedClientTest, RoundTripsRecordsWithTheKindTheSchemeRegistered) {
  if (!KubeSimProcess::Available()) SKIP_OR_FAIL_UNDER_CI("kube-sim is not built");
  // Declared before the clients, so the server outlives them. The test has it to itself and can
  // count on finding no other ConfigMap in "default".
  KubeSimProcess sim;
  ASSERT_TRUE(sim.Ready()) << sim.Error();
  ConfigSources sources;
  sources.kubeconfig_flag = sim.KubeconfigPath();
  auto direct = *NewDirectClient(*LoadRestConfig(sources));
  Scheme scheme("test");
  // The extra parentheses keep the macro from splitting its argument at the comma between the
  // template arguments.
  ASSERT_TRUE((scheme.AddKnownTypes<ConfigMap, ConfigMapList>({"", "v1"}, "ConfigMap")));
  TypedClient client(*direct, scheme);
  auto ctx = Context::Background();

  ConfigMap cm;  // no apiVersion or kind: the scheme supplies them
  cm.metadata.name = "typed";
  cm.metadata.namespace_ = "default";
  cm.data = {{"k", "v"}};
  ASSERT_TRUE(client.Create(ctx, cm));
  // Create writes the server's answer back into the record, which is where the uid and the kind
  // come from.
  EXPECT_FALSE(cm.metadata.uid.empty());
  EXPECT_EQ(cm.kind, "ConfigMap");

  ConfigMap got;
  ASSERT_TRUE(client.Get(ctx, {"default", "typed"}, got));
  EXPECT_EQ(got.data.at("k"), "v");
  got.data["k"] = "w";
  ASSERT_TRUE(client.Update(ctx, got));
  // Update stores the new version in the record it was given, while cm still holds the version
  // from its creation, so the two must differ.
  EXPECT_NE(got.metadata.resourceVersion, cm.metadata.resourceVersion);

  ConfigMapList list;
  ListOptions in_default;
  in_default.namespace_name = "default";
  ASSERT_TRUE(client.List(ctx, list, in_default));
  // One item, holding "w": the update replaced the object and did not add a second.
  ASSERT_EQ(list.items.size(), 1u);
  EXPECT_EQ(list.items[0].data.at("k"), "w");
  EXPECT_FALSE(list.metadata.resourceVersion.empty());

  ASSERT_TRUE(client.Delete(ctx, got));
  ConfigMap gone;
  auto missing = client.Get(ctx, {"default", "typed"}, gone);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotFound(missing.error()));

  // The same direct client behind a scheme with nothing registered. The record's type has no kind
  // there, so the call must fail.
  Scheme empty("empty");
  TypedClient unregistered(*direct, empty);
  ConfigMap unknown;
  auto refused = unregistered.Get(ctx, {"default", "x"}, unknown);
  ASSERT_FALSE(refused);
}

}  // namespace
}  // namespace kube
