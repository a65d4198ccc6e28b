// Custom resources are checked against their structural schema with the real server's
// causes, one per failing field.
#include "schema_validation.h"

#include <gtest/gtest.h>

namespace kube::sim {
namespace {

Json parse(const std::string& text) { return ParseJson(text).value(); }

std::vector<std::string> causesOf(const Json& schema, const std::string& spec) {
  std::vector<std::string> out;
  for (const auto& c : ValidateAgainstSchema(schema, parse(R"({"apiVersion": "v", "kind": "K", "spec": )" + spec + "}"))) {
    out.push_back(c.field + ": " + c.message);
  }
  return out;
}

TEST(SchemaValidationTest, OneCausePerFailingFieldWithTheRealTexts) {
  const Json schema = parse(R"({"type": "object", "properties": {"spec": {"type": "object",
      "required": ["name"],
      "properties": {
        "name": {"type": "string"},
        "size": {"type": "integer", "minimum": 1, "maximum": 10},
        "mode": {"type": "string", "enum": ["audit", "deny"]},
        "code": {"type": "string", "maxLength": 5, "pattern": "^[a-z]+$"},
        "port": {"x-kubernetes-int-or-string": true},
        "tags": {"type": "array", "maxItems": 2, "items": {"type": "string"}},
        "note": {"type": "string", "nullable": true}}}}})");
  struct Case {
    const char* what;
    std::string spec;
    std::vector<std::string> causes;
  };
  const std::vector<Case> cases{
      {"a valid object", R"({"name": "n", "size": 3, "mode": "deny", "code": "abc", "port": "http", "tags": ["a"],
                             "note": null})", {}},
      {"wrong type", R"({"name": "n", "size": "string"})",
       {R"(spec.size: Invalid value: "string": spec.size in body must be of type integer: "string")"}},
      {"outside the enum", R"({"name": "n", "mode": "bogus"})",
       {R"(spec.mode: Unsupported value: "bogus": supported values: "audit", "deny")"}},
      {"a missing required field", R"({})", {"spec.name: Required value"}},
      {"too long and not matching", R"({"name": "n", "code": "ABCDEFG"})",
       {"spec.code: Too long: may not be longer than 5",
        R"(spec.code: Invalid value: "ABCDEFG": spec.code in body should match '^[a-z]+$')"}},
      {"over the maximum", R"({"name": "n", "size": 11})",
       {"spec.size: Invalid value: 11: spec.size in body should be less than or equal to 10"}},
      {"int-or-string refuses a boolean", R"({"name": "n", "port": true})",
       {R"(spec.port: Invalid value: "boolean": spec.port in body must be of type integer-or-string: "boolean")"}},
      {"too many items, each checked", R"({"name": "n", "tags": ["a", "b", 3]})",
       {"spec.tags: Too many: 3: must have at most 2 items",
        R"(spec.tags[2]: Invalid value: "integer": spec.tags[2] in body must be of type string: "integer")"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(causesOf(schema, c.spec), c.causes);
  }
}

}  // namespace
}  // namespace kube::sim
