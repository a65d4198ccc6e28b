// Fields a structural schema does not declare are dropped from custom resources, as the
// real API server drops them; what the schema declares or preserves stays.
#include "schema_pruning.h"

#include <gtest/gtest.h>

namespace kube::sim {
namespace {

Json parse(const char* text) { return ParseJson(text).value(); }

TEST(SchemaPruningTest, KeepsWhatTheSchemaDeclaresOrPreserves) {
  // Each property of spec stands for one rule: size is plainly declared, labels accepts any key,
  // items descends into list elements, free preserves what it does not know, template is an
  // embedded resource, and opaque is an object that declares no fields.
  const Json schema = parse(R"({"type": "object", "properties": {
      "spec": {"type": "object", "properties": {
        "size": {"type": "integer"},
        "labels": {"type": "object", "additionalProperties": {"type": "string"}},
        "items": {"type": "array", "items": {"type": "object", "properties": {"name": {"type": "string"}}}},
        "free": {"type": "object", "x-kubernetes-preserve-unknown-fields": true,
                 "properties": {"known": {"type": "object", "properties": {"a": {"type": "string"}}}}},
        "template": {"type": "object", "x-kubernetes-embedded-resource": true,
                     "properties": {"spec": {"type": "object", "properties": {"x": {"type": "string"}}}}},
        "opaque": {"type": "object"}}}}})");
  struct Case {
    const char* what;
    const char* before;
    const char* after;
  };
  // Pruning takes fields away and leaves their containers: the list element {"drop": 2} becomes {}
  // and keeps its place, and opaque stays as an empty object.
  const std::vector<Case> cases{
      {"unknown fields at every level go", R"({"spec": {"size": 1, "extra": true}, "other": 1})",
       R"({"spec": {"size": 1}})"},
      {"the object's own apiVersion, kind and metadata stay",
       R"({"apiVersion": "v", "kind": "K", "metadata": {"name": "n", "anything": 1}})",
       R"({"apiVersion": "v", "kind": "K", "metadata": {"name": "n", "anything": 1}})"},
      {"map values by additionalProperties", R"({"spec": {"labels": {"a": "b", "c": "d"}}})",
       R"({"spec": {"labels": {"a": "b", "c": "d"}}})"},
      {"list elements by items", R"({"spec": {"items": [{"name": "x", "drop": 1}, {"drop": 2}]}})",
       R"({"spec": {"items": [{"name": "x"}, {}]}})"},
      {"preserved objects keep the unknown, still prune the declared",
       R"({"spec": {"free": {"any": {"deep": 1}, "known": {"a": "x", "b": "y"}}}})",
       R"({"spec": {"free": {"any": {"deep": 1}, "known": {"a": "x"}}}})"},
      {"embedded resources keep their header",
       R"({"spec": {"template": {"apiVersion": "v1", "kind": "Pod", "metadata": {"name": "p"}, "spec": {"x": "1", "y": "2"}, "z": 3}}})",
       R"({"spec": {"template": {"apiVersion": "v1", "kind": "Pod", "metadata": {"name": "p"}, "spec": {"x": "1"}}}})"},
      {"an object schema without properties keeps nothing", R"({"spec": {"opaque": {"a": 1}}})",
       R"({"spec": {"opaque": {}}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // PruneUnknownFields edits its argument in place, so each case parses a fresh object and
    // compares what is left of it.
    Json object = parse(c.before);
    PruneUnknownFields(schema, object);
    EXPECT_EQ(object, parse(c.after)) << object.dump();
  }
}

TEST(SchemaPruningTest, NamesWhatItDropsAsTheServerReportsIt) {
  const Json schema = parse(R"({"type": "object", "properties": {
      "spec": {"type": "object", "properties": {
        "rules": {"type": "array", "items": {"type": "object", "properties": {"name": {"type": "string"}}}},
        "free": {"type": "object", "x-kubernetes-preserve-unknown-fields": true},
        "byName": {"type": "object", "additionalProperties": {"type": "object", "properties": {"a": {"type": "string"}}}}}}}})");
  // One undeclared field sits in a map value, a list element, spec and the root. The fields odd
  // under metadata and any under free are undeclared as well, but they are kept and so must not be
  // reported.
  Json object = parse(R"({"apiVersion": "v", "kind": "K", "metadata": {"odd": 1},
      "spec": {"rules": [{"name": "a"}, {"name": "b", "extra": {"deep": 1}}], "free": {"any": 1},
               "byName": {"x": {"a": "1", "b": "2"}}, "gone": 1}, "top": 1})");
  // The paths are expected in alphabetical order, not in the order of the text, where rules comes
  // before byName. Map keys are joined with a dot and list elements by index from 0, so the second
  // rule gives spec.rules[1].extra. A dropped object is named once; its inner deep is not listed.
  EXPECT_EQ(PruneUnknownFields(schema, object),
            (std::vector<std::string>{"spec.byName.x.b", "spec.gone", "spec.rules[1].extra", "top"}));

  // Not at a resource root, apiVersion, kind and metadata are fields like any other.
  Json value = parse(R"({"apiVersion": "v", "metadata": {}, "spec": {"gone": 1}})");
  // An empty metadata object is dropped and reported like a filled one.
  EXPECT_EQ(PruneUnknownFields(schema, value, false),
            (std::vector<std::string>{"apiVersion", "metadata", "spec.gone"}));
  // The declared spec stays, emptied of its one unknown field.
  EXPECT_EQ(value, parse(R"({"spec": {}})"));
}

}  // namespace
}  // namespace kube::sim
