// The resource definitions in deploy/crds must agree with the scheme (group, kinds, scope,
// status subresource) and their schemas must keep every field the agent writes: a real
// API server silently prunes fields that a structural schema does not declare.
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "apis/apis.h"
#include "apis/domain.h"
#include "apis/insight/v1alpha1/types.h"
#include "apis/intents/v1alpha1/types.h"
#include "kube/core/codec.h"

namespace rulewarden {
namespace {

namespace intentsv1 = intents::v1alpha1;
namespace insightv1 = insight::v1alpha1;
using kube::Json;

// Converts the parsed tree recursively so that schemas and samples can be handled as the same Json
// type. Scalars other than unquoted booleans stay strings, so an unquoted 10 becomes "10".
Json yamlToJson(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Map: {
      // Starting from an explicit object keeps an empty YAML map as {}; a default Json would turn
      // it into null.
      Json out = Json::object();
      for (const auto& entry : node) out[entry.first.as<std::string>()] = yamlToJson(entry.second);
      return out;
    }
    case YAML::NodeType::Sequence: {
      Json out = Json::array();
      for (const auto& item : node) out.push_back(yamlToJson(item));
      return out;
    }
    case YAML::NodeType::Scalar: {
      const std::string& text = node.Scalar();
      // yaml-cpp gives quoted scalars the tag "!", so a quoted "true" stays a string.
      if (node.Tag() != "!") {  // unquoted: the definitions use plain booleans only
        if (text == "true") return true;
        if (text == "false") return false;
      }
      return text;
    }
    default:
      return nullptr;
  }
}

Json loadCrd(const std::string& file) {
  // The path starts at the source directory set at build time, so the test does not depend on its
  // working directory.
  auto path = std::filesystem::path(RULEWARDEN_SOURCE_DIR) / "deploy" / "crds" / file;
  // A missing or malformed file is recorded as a failure and yields null. Callers must assert
  // is_object before they use at() on the result.
  try {
    return yamlToJson(YAML::LoadFile(path.string()));
  } catch (const YAML::Exception& e) {
    ADD_FAILURE() << path << ": " << e.what();
    return Json();
  }
}

// A small structural-schema check: types, nullability, required keys, and no field that
// the server would prune.
void checkAgainstSchema(const Json& schema, const Json& value, const std::string& path,
                        std::vector<std::string>& problems) {
  // Null is settled before the type is looked at, so a nullable field passes whatever its type.
  // Problems are collected rather than stopping at the first, and the path grows with each level
  // of recursion.
  if (value.is_null()) {
    if (!schema.value("nullable", false)) problems.push_back(path + ": null is not allowed");
    return;
  }
  const std::string type = schema.value("type", "");
  const bool preserve = schema.value("x-kubernetes-preserve-unknown-fields", false);
  if (type == "string") {
    // The string test comes first because the date-time branch reads the value as a string.
    if (!value.is_string()) {
      problems.push_back(path + ": want a string");
    } else if (schema.value("format", "") == "date-time" && !kube::Time::Parse(value.get<std::string>())) {
      problems.push_back(path + ": not a date-time");
    }
  } else if (type == "integer") {
    if (!value.is_number_integer()) problems.push_back(path + ": want an integer");
  } else if (type == "boolean") {
    if (!value.is_boolean()) problems.push_back(path + ": want a boolean");
  } else if (type == "array") {
    if (!value.is_array()) {
      problems.push_back(path + ": want an array");
      // Without this return the loop below would go on to index a value that is not an array.
      return;
    }
    for (std::size_t i = 0; i < value.size(); ++i) {
      checkAgainstSchema(schema.at("items"), value[i], path + "[" + std::to_string(i) + "]", problems);
    }
  } else if (type == "object") {
    if (!value.is_object()) {
      problems.push_back(path + ": want an object");
      return;
    }
    // Only the presence of the key is checked here; a required key holding null passes this step
    // and is judged by the recursion below.
    for (const auto& key : schema.value("required", Json::array())) {
      if (!value.contains(key.get<std::string>())) problems.push_back(path + ": missing " + key.dump());
    }
    // The root path is empty, so this matches only the top-level metadata. Metadata nested deeper,
    // as in the object inside a quota policy, is still checked against its schema.
    if (path == ".metadata") return;  // the server validates object metadata itself
    // A declared property takes precedence over additionalProperties, and a key covered by neither
    // is reported unless the schema preserves unknown fields. Such preserved keys are accepted
    // without looking inside them.
    for (const auto& [key, child] : value.items()) {
      if (schema.contains("properties") && schema["properties"].contains(key)) {
        checkAgainstSchema(schema["properties"][key], child, path + "." + key, problems);
      } else if (schema.contains("additionalProperties")) {
        checkAgainstSchema(schema["additionalProperties"], child, path + "." + key, problems);
      } else if (!preserve) {
        problems.push_back(path + "." + key + ": would be pruned");
      }
    }
  } else {
    problems.push_back(path + ": schema without a type");
  }
}

// One definition file with what it must agree with. The kinds are taken from the scheme, while
// plural, scope and the status flag are stated by hand in the table.
struct CrdCase {
  const char* file;
  kube::GroupVersionKind kind;
  kube::GroupVersionKind listKind;
  const char* plural;
  const char* scope;
  bool statusSubresource;
  Json sample;  // what the agent reads and writes, fully populated
};

// Asks the scheme which kind T is registered as. An unregistered type fails the expectation and
// yields an empty kind, so the table can still be built; a fatal ASSERT is not possible in a
// function that returns a value.
template <class T>
kube::GroupVersionKind kindOf(const kube::Scheme& scheme) {
  auto gvk = scheme.ObjectKind<T>();
  EXPECT_TRUE(gvk.has_value());
  return gvk.value_or(kube::GroupVersionKind{});
}

std::vector<CrdCase> crdCases(const kube::Scheme& scheme) {
  const kube::Time stamp = kube::Time::Parse("2024-05-06T07:08:09Z").value();
  intentsv1::Condition ready{.Type = intentsv1::kConditionTypeReady,
                             .Status = intentsv1::kConditionStatusTrue,
                             .Severity = "Info",
                             .Reason = "AppliedOpaPolicy",
                             .Message = "m",
                             .LastUpdateTime = stamp};
  // Leaves severity, reason, message and time unset, so the schema must also accept the way unset
  // fields are encoded.
  intentsv1::Condition unstamped{.Type = "Other", .Status = intentsv1::kConditionStatusUnknown};

  intentsv1::OpaPolicy policy;
  policy.metadata.name = "p";
  policy.Spec.Policy = R"({"kind":"K8sRequiredLabels"})";
  policy.Status = {.Conditions = {ready, unstamped}, .ComputedState = "Complete", .ObservedGeneration = 3};

  intentsv1::PolicyDefinition definition;
  definition.Spec.Object = R"({"kind":"ConstraintTemplate"})";
  definition.Status = {.Conditions = {ready}, .ComputedState = "x", .ObservedGeneration = 1};

  intentsv1::NamespaceQuotaPolicy quota;
  quota.Spec.NamespaceSelector = {.matchLabels = {{"team", "a"}},
                                  .matchExpressions = {{.key = "env", .operator_ = "In", .values = {"x"}}}};
  // The embedded object is free-form JSON, so its nested keys survive the check only if the schema
  // declares or preserves them.
  quota.Spec.Policy.object =
      kube::ParseJson(
          R"({"apiVersion":"v1","kind":"ResourceQuota","metadata":{"name":"rq"},"spec":{"hard":{"pods":"10"}}})")
          .value();
  quota.Status = {.Conditions = {ready}, .ComputedState = "Complete", .ObservedGeneration = 2};
  intentsv1::NamespaceQuotaPolicy emptyQuota;  // "policy" written as null

  intentsv1::DetachConfig detach;
  detach.Spec = {.ClusterUID = "c", .Extensions = {{.Name = "rulewarden", .Config = {{"k", "v"}}}}};
  detach.Status.ExtensionStatuses = {{.Name = "rulewarden", .Status = "Failed", .Message = "m"}};

  insightv1::OpaViolation violation;
  violation.Spec.InvolvedObject = {
      .Group = "apps", .Version = "v1", .Kind = "Deployment", .Name = "w", .Namespace = "d"};
  // The second entry sets nothing but a default time, which checks the encoding of empty fields
  // next to the fully filled first entry.
  violation.Status.StatusViolations = {
      {.PolicyUID = "u",
       .PolicyVersion = "1",
       .PolicyDefinitionName = "k",
       .ResourceUID = "r",
       .EnforcementAction = "deny",
       .Message = "m",
       .AuditTimestamp = stamp},
      {.AuditTimestamp = kube::Time()},
  };

  // The quota definition appears twice, once with a filled sample and once with an empty one.
  // OpaViolation differs from the rest: it is namespaced and has no status subresource, so its
  // status travels with ordinary writes of the object.
  return {
      {"intents.orrin.corvex.io_opapolicies.yaml", kindOf<intentsv1::OpaPolicy>(scheme),
       kindOf<intentsv1::OpaPolicyList>(scheme), "opapolicies", "Cluster", true, kube::Encode(policy)},
      {"intents.orrin.corvex.io_policydefinitions.yaml", kindOf<intentsv1::PolicyDefinition>(scheme),
       kindOf<intentsv1::PolicyDefinitionList>(scheme), "policydefinitions", "Cluster", true, kube::Encode(definition)},
      {"intents.orrin.corvex.io_namespacequotapolicies.yaml", kindOf<intentsv1::NamespaceQuotaPolicy>(scheme),
       kindOf<intentsv1::NamespaceQuotaPolicyList>(scheme), "namespacequotapolicies", "Cluster", true,
       kube::Encode(quota)},
      {"intents.orrin.corvex.io_namespacequotapolicies.yaml", kindOf<intentsv1::NamespaceQuotaPolicy>(scheme),
       kindOf<intentsv1::NamespaceQuotaPolicyList>(scheme), "namespacequotapolicies", "Cluster", true,
       kube::Encode(emptyQuota)},
      {"intents.orrin.corvex.io_detachconfigs.yaml", kindOf<intentsv1::DetachConfig>(scheme),
       kindOf<intentsv1::DetachConfigList>(scheme), "detachconfigs", "Cluster", true, kube::Encode(detach)},
      {"insight.orrin.corvex.io_opaviolations.yaml", kindOf<insightv1::OpaViolation>(scheme),
       kindOf<insightv1::OpaViolationList>(scheme), "opaviolations", "Namespaced", false, kube::Encode(violation)},
  };
}

class CrdsTest : public ::testing::Test {
 protected:
  // Both a skip and a failed ASSERT in SetUp keep the test body from running, so the tests can
  // rely on a filled scheme_.
  void SetUp() override {
    if (apis::kAPIDomain != "orrin.corvex.io") {
      GTEST_SKIP() << "deploy/crds is written for the default API domain";
    }
    ASSERT_TRUE(apis::AddToScheme(scheme_).has_value());
  }
  kube::Scheme scheme_;
};

TEST_F(CrdsTest, DefinitionsMatchTheScheme) {
  for (const auto& c : crdCases(scheme_)) {
    SCOPED_TRACE(c.file);
    const Json crd = loadCrd(c.file);
    ASSERT_TRUE(crd.is_object());
    EXPECT_EQ(crd.value("apiVersion", ""), "apiextensions.k8s.io/v1");
    EXPECT_EQ(crd.value("kind", ""), "CustomResourceDefinition");
    const Json& spec = crd.at("spec");
    // Kubernetes requires a definition to be named plural, dot, group, as in
    // opapolicies.intents.orrin.corvex.io.
    EXPECT_EQ(crd.at("metadata").value("name", ""), std::string(c.plural) + "." + c.kind.group);
    EXPECT_EQ(spec.value("group", ""), c.kind.group);
    EXPECT_EQ(spec.at("names").value("kind", ""), c.kind.kind);
    EXPECT_EQ(spec.at("names").value("listKind", ""), c.listKind.kind);
    EXPECT_EQ(spec.at("names").value("plural", ""), c.plural);
    std::string singular = c.kind.kind;
    // The cast to unsigned char is needed because tolower is undefined for negative char values.
    // OpaPolicy becomes opapolicy.
    for (auto& ch : singular) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(spec.at("names").value("singular", ""), singular);
    EXPECT_EQ(spec.value("scope", ""), c.scope);
    // Exactly one version is expected, which makes the index 0 below valid and unambiguous.
    ASSERT_EQ(spec.at("versions").size(), 1u);
    const Json& version = spec.at("versions")[0];
    EXPECT_EQ(version.value("name", ""), c.kind.version);
    EXPECT_TRUE(version.value("served", false));
    EXPECT_TRUE(version.value("storage", false));
    // contains must come first, since reading a missing key from a const Json is not allowed.
    EXPECT_EQ(version.contains("subresources") && version["subresources"].contains("status"), c.statusSubresource);
  }
}

TEST_F(CrdsTest, SchemasKeepEverythingTheAgentWrites) {
  for (const auto& c : crdCases(scheme_)) {
    SCOPED_TRACE(c.file);
    const Json crd = loadCrd(c.file);
    ASSERT_TRUE(crd.is_object());
    const Json& schema = crd.at("spec").at("versions")[0].at("schema").at("openAPIV3Schema");
    std::vector<std::string> problems;
    // Starting with an empty path gives reports such as ".spec.policy", and the test for
    // ".metadata" in the checker depends on it.
    checkAgainstSchema(schema, c.sample, "", problems);
    EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems);
  }
}

// The checker itself must catch what it is there for.
TEST_F(CrdsTest, SchemaCheckFindsPrunedAndMistypedFields) {
  const Json crd = loadCrd("intents.orrin.corvex.io_opapolicies.yaml");
  ASSERT_TRUE(crd.is_object());
  const Json& schema = crd.at("spec").at("versions")[0].at("schema").at("openAPIV3Schema");
  std::vector<std::string> problems;
  // Holds one fault of each kind: a wrong type, an undeclared field and a null that is not
  // allowed. Keys are visited in sorted order, so extra is reported before policy although it
  // comes later in the text.
  auto sample =
      kube::ParseJson(R"({"spec": {"policy": 5, "extra": "x"}, "status": {"observedGeneration": null}})").value();
  checkAgainstSchema(schema, sample, "", problems);
  EXPECT_EQ(problems, (std::vector<std::string>{".spec.extra: would be pruned", ".spec.policy: want a string",
                                                ".status.observedGeneration: null is not allowed"}));
}

}  // namespace
}  // namespace rulewarden
