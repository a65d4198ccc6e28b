#include "clustermetadata/agent_config.h"

#include <gtest/gtest.h>

namespace rulewarden::clustermetadata {
namespace {

using kube::Json;

TEST(AgentConfigTest, DecodesEveryKeyAndIgnoresUnknownOnes) {
  Json document = {{"cluster_name", "edge-7"},    {"management_cluster_name", "mgmt"},
                   {"provisioner_name", "capi"},  {"resource_uid", "uid-1"},
                   {"org_id", "org-9"},           {"zelt_host", "zelt.example"},
                   {"image_registry_url", "reg"}, {"unrelated", "x"},
                   {"resource_uid_old", "uid-0"}};
  auto config = DecodeAgentConfig(document);
  ASSERT_TRUE(config) << config.error().Message();
  EXPECT_EQ(*config, (AgentConfig{"edge-7", "mgmt", "capi", "uid-1", "org-9", "zelt.example", "reg"}));
  EXPECT_EQ(EncodeAgentConfig(*config), (Json{{"cluster_name", "edge-7"},
                                              {"management_cluster_name", "mgmt"},
                                              {"provisioner_name", "capi"},
                                              {"resource_uid", "uid-1"},
                                              {"org_id", "org-9"},
                                              {"zelt_host", "zelt.example"},
                                              {"image_registry_url", "reg"}}));
}

// The bytes C5 BF are U+017F, the long s, which Unicode case folding maps to "s". A comparison
// that folds ASCII letters alone would miss that spelling and leave the UID empty. Among inexact
// spellings byte order decides: "RESOURCE_UID" sorts before "Resource_uid" because E (0x45) is
// below e (0x65), so the latter supplies the value.
TEST(AgentConfigTest, MatchesKeysWithoutRegardToCaseOnlyWhenTheExactKeyIsAbsent) {
  struct Case {
    Json document;
    std::string uid;
  } cases[] = {
      {{{"RESOURCE_UID", "caps"}}, "caps"},
      {{{"Resource_Uid", "mixed"}}, "mixed"},
      {{{"re\xC5\xBFource_uid", "long-s"}}, "long-s"},
      // The exact key wins, whichever side of it the other spellings sort.
      {{{"RESOURCE_UID", "caps"}, {"resource_uid", "exact"}}, "exact"},
      {{{"resource_uid", "exact"}, {"re\xC5\xBFource_uid", "long-s"}}, "exact"},
      // Several other spellings: the last in byte order.
      {{{"RESOURCE_UID", "first"}, {"Resource_uid", "last"}}, "last"},
      {{{"resource-uid", "dash"}, {"resourceuid", "none"}}, ""},
  };
  for (const auto& c : cases) {
    auto config = DecodeAgentConfig(c.document);
    ASSERT_TRUE(config) << config.error().Message();
    EXPECT_EQ(config->UID, c.uid) << c.document.dump();
  }
}

TEST(AgentConfigTest, EmptyAndMalformedDocuments) {
  // A null document and an object without keys both count as an empty record, not as an error.
  for (const Json& empty : {Json(), Json::object()}) {
    auto config = DecodeAgentConfig(empty);
    ASSERT_TRUE(config) << config.error().Message();
    EXPECT_EQ(*config, AgentConfig{});
  }
  // An empty record still names every key but the optional registry address.
  EXPECT_EQ(EncodeAgentConfig(AgentConfig{}).size(), 6u);
  EXPECT_FALSE(EncodeAgentConfig(AgentConfig{}).contains("image_registry_url"));

  // The array holds the name of a real key, yet the type of the whole document is checked and
  // refused.
  auto list = DecodeAgentConfig(Json::array({"resource_uid"}));
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().Message(), "cannot decode a JSON array into the agent details");
  auto number = DecodeAgentConfig(Json{{"Resource_UID", 7}});
  ASSERT_FALSE(number);
  // The message gives the field's own key, not the spelling "Resource_UID" found in the document.
  EXPECT_EQ(number.error().Message(), "cannot decode a JSON number into the text field \"resource_uid\"");
  // A key that names no field is not looked at, whatever its value.
  EXPECT_TRUE(DecodeAgentConfig(Json{{"replicas", 3}}));
}

}  // namespace
}  // namespace rulewarden::clustermetadata
