// Custom resources are checked against their structural schema with the real server's
// causes, one per failing field.
#include "schema_validation.h"

#include <gtest/gtest.h>

namespace kube::sim {
namespace {

Json parse(const std::string& text) { return ParseJson(text).value(); }

// Wraps the text of a spec in a minimal resource, so that the cases need to write nothing else.
// Each cause becomes "field: message", and the order the validator returns them in is kept, so the
// vectors compared below are sensitive to order.
std::vector<std::string> causesOf(const Json& schema, const std::string& spec) {
  std::vector<std::string> out;
  for (const auto& c :
       ValidateAgainstSchema(schema, parse(R"({"apiVersion": "v", "kind": "K", "spec": )" + spec + "}"))) {
    out.push_back(c.field + ": " + c.message);
  }
  return out;
}

TEST(SchemaValidationTest, OneCausePerFailingFieldWithTheRealTexts) {
  // Since name is required, each case about another field has to include it, or it would get
  // "spec.name: Required value" as an additional cause.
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
  // One field can yield more than one cause: "ABCDEFG" has 7 characters against a maximum of 5 and
  // no lower-case letter, so the length and then the pattern are reported. Three tags break the
  // limit of 2 and the third, at index 2, also has the wrong type. A type error quotes the type
  // that was found, such as "boolean" for true, while a range or pattern error quotes the value
  // itself.
  const std::vector<Case> cases{
      {"a valid object",
       R"({"name": "n", "size": 3, "mode": "deny", "code": "abc", "port": "http", "tags": ["a"],
                             "note": null})",
       {}},
      {"wrong type",
       R"({"name": "n", "size": "string"})",
       {R"(spec.size: Invalid value: "string": spec.size in body must be of type integer: "string")"}},
      {"outside the enum",
       R"({"name": "n", "mode": "bogus"})",
       {R"(spec.mode: Unsupported value: "bogus": supported values: "audit", "deny")"}},
      {"a missing required field", R"({})", {"spec.name: Required value"}},
      {"too long and not matching",
       R"({"name": "n", "code": "ABCDEFG"})",
       {"spec.code: Too long: may not be longer than 5",
        R"(spec.code: Invalid value: "ABCDEFG": spec.code in body should match '^[a-z]+$')"}},
      {"over the maximum",
       R"({"name": "n", "size": 11})",
       {"spec.size: Invalid value: 11: spec.size in body should be less than or equal to 10"}},
      {"int-or-string refuses a boolean",
       R"({"name": "n", "port": true})",
       {R"(spec.port: Invalid value: "boolean": spec.port in body must be of type integer-or-string: "boolean")"}},
      {"too many items, each checked",
       R"({"name": "n", "tags": ["a", "b", 3]})",
       {"spec.tags: Too many: 3: must have at most 2 items",
        R"(spec.tags[2]: Invalid value: "integer": spec.tags[2] in body must be of type string: "integer")"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(causesOf(schema, c.spec), c.causes);
  }
}

// Numbers reach the server's validator as Go values (int64 when they fit, float64 otherwise);
// a format is compared only when the type does not match, so int32 sets no range.
TEST(SchemaValidationTest, NumbersAndTheirFormatsAsTheServerTypesThem) {
  // The field int has no format while i32 and i64 have one, which changes the wording of a
  // mismatch. The field text is a string with a numeric format, to show that the format is what
  // gets named there too.
  const Json schema = parse(R"({"type": "object", "properties": {"spec": {"type": "object", "properties": {
      "i32": {"type": "integer", "format": "int32"},
      "i64": {"type": "integer", "format": "int64"},
      "int": {"type": "integer"},
      "num": {"type": "number", "format": "double"},
      "text": {"type": "string", "format": "int32"}}}}})");
  struct Case {
    const char* what;
    std::string spec;
    std::vector<std::string> causes;
  };
  // 2147483648 is one more than the largest int32 and still passes, and 3.0 passes as an integer
  // because it has no fraction. -9223372036854775808 is the smallest int64, whereas
  // 9223372036854775808 is one more than the largest, so it becomes a float64 and fails. The same
  // kind of mismatch reads "double" against int64 in a field with a format, and "number" against
  // integer in one without. The string "5" in i32 is measured against the type, not the format.
  const std::vector<Case> cases{
      {"in range, beyond int32, integral floats and integers as numbers pass",
       R"({"i32": 2147483648, "i64": -9223372036854775808, "int": 3.0, "num": 7})",
       {}},
      {"a fraction in a formatted integer field is named by the format",
       R"({"i32": 1.5, "i64": 2.5})",
       {R"(spec.i32: Invalid value: "double": spec.i32 in body must be of type int32: "double")",
        R"(spec.i64: Invalid value: "double": spec.i64 in body must be of type int64: "double")"}},
      {"beyond int64 is a float64, and past 2^53 no integer",
       R"({"i64": 9223372036854775808, "int": 1e20})",
       {R"(spec.i64: Invalid value: "double": spec.i64 in body must be of type int64: "double")",
        R"(spec.int: Invalid value: "number": spec.int in body must be of type integer: "number")"}},
      {"a number where a formatted string belongs names the format",
       R"({"text": 5})",
       {R"(spec.text: Invalid value: "int64": spec.text in body must be of type int32: "int64")"}},
      {"a string in an integer field names the type",
       R"({"i32": "5"})",
       {R"(spec.i32: Invalid value: "string": spec.i32 in body must be of type integer: "string")"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(causesOf(schema, c.spec), c.causes);
  }
}

}  // namespace
}  // namespace kube::sim
