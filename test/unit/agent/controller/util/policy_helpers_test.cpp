/*
 * Checks that PruneNilField removes the key at the end of a path only when its value is null and
 * its parents are maps, and otherwise leaves the object as it was.
 */
#include "controller/util/policy_helpers.h"

#include <gtest/gtest.h>

namespace rulewarden::util {
namespace {

using kube::Json;

Json parse(std::string_view text) { return kube::ParseJson(text).value(); }

TEST(PruneNilFieldTest, RemovesOnlyAPresentNullInAMap) {
  struct Case {
    const char* before;
    const char* after;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"spec": {"k": null, "j": 1}})", R"({"spec": {"j": 1}})"},
           {R"({"spec": {"k": 0}})", R"({"spec": {"k": 0}})"},
           {R"({"spec": {"k": {}}})", R"({"spec": {"k": {}}})"},
           {R"({"spec": {}})", R"({"spec": {}})"},
           {R"({"other": {"k": null}})", R"({"other": {"k": null}})"},
           {R"({"spec": [{"k": null}]})", R"({"spec": [{"k": null}]})"},
           {R"({"spec": null})", R"({"spec": null})"},
           {R"({"spec": "text"})", R"({"spec": "text"})"},
       }) {
    Json obj = parse(c.before);
    // The path is the same for every row, so the outcome depends on the shape of the object alone.
    PruneNilField(obj, {"spec", "k"});
    EXPECT_EQ(obj, parse(c.after)) << c.before;
  }
}

// The calls work on one object in turn, so each expectation includes the earlier removals. A
// parent emptied by a removal stays behind as {}.
TEST(PruneNilFieldTest, PathLengthsOneAndThreeAndEmpty) {
  Json obj = parse(R"({"a": null, "b": {"c": {"d": null}}})");
  PruneNilField(obj, {});
  EXPECT_EQ(obj, parse(R"({"a": null, "b": {"c": {"d": null}}})"));
  PruneNilField(obj, {"b", "c", "d"});
  EXPECT_EQ(obj, parse(R"({"a": null, "b": {"c": {}}})"));
  PruneNilField(obj, {"a"});
  EXPECT_EQ(obj, parse(R"({"b": {"c": {}}})"));
  // A path element is a map key, not an index: "0" does not reach into the array.
  Json list = parse("[null]");
  PruneNilField(list, {"0"});
  EXPECT_EQ(list, parse("[null]"));
}

}  // namespace
}  // namespace rulewarden::util
