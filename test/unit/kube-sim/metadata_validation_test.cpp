// Object metadata is refused as the real API server refuses it, with its messages; a
// valid object is unaffected.
#include <gtest/gtest.h>

#include "controllers.h"
#include "resource_type.h"
#include "store.h"

namespace kube::sim {
namespace {

// Looks up a built-in type of the core group, the one with an empty name, and returns a copy of
// it. An unknown plural throws, which fails the test at once instead of letting it run with a
// wrong type.
ResourceType typeOf(const std::string& plural) {
  for (auto& t : BuiltinResourceTypes(31)) {
    if (t.group.empty() && t.plural == plural) return t;
  }
  throw std::runtime_error("no built-in " + plural);
}

// Shared tail of the messages for a bad object name. The doubled backslash is C++ escaping, so the
// message itself holds a single one.
constexpr char kSubdomainRule[] =
    "a lowercase RFC 1123 subdomain must consist of lower case alphanumeric characters, '-' or '.', and must start "
    "and end with an alphanumeric character (e.g. 'example.com', regex used for validation is "
    "'[a-z0-9]([-a-z0-9]*[a-z0-9])?(\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*')";

TEST(MetadataValidationTest, RefusesWhatTheRealServerRefuses) {
  Store store(1000);
  const ResourceType ns = typeOf("namespaces");
  const ResourceType cm = typeOf("configmaps");
  // The configmaps below are created in this namespace, so it has to be there first.
  ASSERT_TRUE(store.Create(ns, "", Json{{"metadata", {{"name", "default"}}}}));
  // Both strings are 64 characters, one more than the limit of 63.
  const std::string long_namespace(64, 'n');
  const std::string long_value(64, 'v');
  struct Case {
    const char* what;
    const ResourceType* type;
    Json metadata;
    std::string message;  // empty: accepted
  };
  // In the annotations case the value alone is 256 * 1024 = 262144 bytes, exactly the limit. The
  // three bytes of its key take the total over, so keys must count too.
  const std::vector<Case> cases{
      {"an upper-case name",
       &cm,
       {{"name", "Bad_Name"}},
       "ConfigMap \"Bad_Name\" is invalid: metadata.name: Invalid value: \"Bad_Name\": " + std::string(kSubdomainRule)},
      {"a path in the name",
       &cm,
       {{"name", "a/../b"}},
       "ConfigMap \"a/../b\" is invalid: metadata.name: Invalid value: \"a/../b\": " + std::string(kSubdomainRule)},
      {"a namespace name over 63 characters",
       &ns,
       {{"name", long_namespace}},
       "Namespace \"" + long_namespace + "\" is invalid: metadata.name: Invalid value: \"" + long_namespace +
           "\": must be no more than 63 characters"},
      {"a label key with blanks",
       &cm,
       {{"name", "labels"}, {"labels", {{"bad key!", "x"}}}},
       "ConfigMap \"labels\" is invalid: metadata.labels: Invalid value: \"bad key!\": name part must consist of "
       "alphanumeric characters, '-', '_' or '.', and must start and end with an alphanumeric character (e.g. "
       "'MyName',  or 'my.name',  or '123-abc', regex used for validation is '([A-Za-z0-9][-A-Za-z0-9_.]*)?"
       "[A-Za-z0-9]')"},
      {"a label value over 63 characters",
       &cm,
       {{"name", "values"}, {"labels", {{"k", long_value}}}},
       "ConfigMap \"values\" is invalid: metadata.labels: Invalid value: \"" + long_value +
           "\": must be no more than 63 characters"},
      {"annotations over 256 KiB",
       &cm,
       {{"name", "annotated"}, {"annotations", {{"big", std::string(256 * 1024, 'a')}}}},
       "ConfigMap \"annotated\" is invalid: metadata.annotations: Too long: may not be longer than 262144"},
      {"a generated name from a valid prefix", &cm, {{"generateName", "gen-"}}, ""},
      {"prefixed keys, empty values",
       &cm,
       {{"name", "fine.example"}, {"labels", {{"example.com/team", ""}, {"app", "web_1"}}}},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Namespaces are cluster-scoped and are created with an empty namespace argument. The accepted
    // cases use names of their own, so they cannot collide in the shared store.
    auto created = store.Create(*c.type, c.type->namespaced ? "default" : "", Json{{"metadata", c.metadata}});
    if (c.message.empty()) {
      EXPECT_TRUE(created) << created.error().status.dump();
      continue;
    }
    // Must be fatal, since the error read below exists only when the create was refused.
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().code, 422);
    EXPECT_EQ(created.error().status["message"], c.message);
  }

  // Updates are held to the same rules.
  auto fine = store.Create(cm, "default", Json{{"metadata", {{"name", "later"}}}});
  ASSERT_TRUE(fine);
  // Starting from the stored object leaves the label as the only change, so the 422 can only come
  // from its value, which has a blank and an exclamation mark.
  Json edited = fine->object->obj;
  edited["metadata"]["labels"] = {{"k", "not ok!"}};
  auto updated = store.Update(cm, "default", "later", edited);
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error().code, 422);
}

}  // namespace
}  // namespace kube::sim
