/*
 * Checks two separate decisions about policy definitions: whether the server version rules one
 * out, and whether a text decodes into an object with a kind. Version strings go through
 * atLeastV125 first; skippedOnServer is then tried with a PodSecurityPolicy and a
 * ConstraintTemplate against the same v1.26.1 server.
 */
#include "controller/policydefinition/definition.h"

#include <gtest/gtest.h>

namespace rulewarden::policydefinition {
namespace {

TEST(ServerVersionRuleTest, PodSecurityPoliciesStopAtV125ComparedByNumber) {
  struct Case {
    const char* git_version;
    bool at_least;
  };
  // In the rows without numbers the first byte settles it: 'w' sorts after the 'v' of v1.25, while
  // 'g' and the empty string sort before it.
  const Case cases[] = {
      {"v1.24.9", false},
      {"v1.25.0", true},
      {"v1.30.2", true},
      {"v1.27.4-gke.100", true},
      {"v1.9.11", false},  // byte order would call it later than v1.25
      {"v1.3.0", false},
      {"v2.0.0", true},
      {"v1.25", true},
      {"v1.100.0", true},
      // Without numbers byte order decides, as before.
      {"", false},
      {"garbage", false},
      {"weird", true},
  };
  for (const auto& c : cases) EXPECT_EQ(atLeastV125(c.git_version), c.at_least) << c.git_version;

  const kube::Json psp = {{"apiVersion", "policy/v1beta1"}, {"kind", "PodSecurityPolicy"}};
  const kube::Json tmpl = {{"apiVersion", "templates.gatekeeper.sh/v1"}, {"kind", "ConstraintTemplate"}};
  kube::VersionInfo new_server;
  new_server.git_version = "v1.26.1";
  EXPECT_TRUE(skippedOnServer(psp, &new_server));
  EXPECT_FALSE(skippedOnServer(tmpl, &new_server));
  EXPECT_FALSE(skippedOnServer(psp, nullptr)) << "no known version: installed";
}

TEST(DecodeDefinitionTest, RefusesTextsThatAreNotOneObjectWithAKind) {
  for (const char* text : {"", "not json", "[]", R"({"apiVersion":"v1"})", R"({"kind":""})"}) {
    auto decoded = decodeDefinition(text);
    ASSERT_FALSE(decoded) << text;
    // rfind with start position 0 can match only at the front, so a result of 0 means the message
    // begins with this prefix.
    EXPECT_EQ(decoded.error().Message().rfind("failed to unmarshal desiredPolicyDef into unstructured: ", 0), 0u)
        << decoded.error().Message();
  }
  EXPECT_TRUE(decodeDefinition(R"({"kind":"ConfigMap","metadata":{"name":"x"}})"));
}

}  // namespace
}  // namespace rulewarden::policydefinition
