// Strategic merge patch of built-in kinds as the API server applies it: lists merged by the
// merge keys of the strategy table, other lists replaced, directives obeyed and never stored,
// malformed directives refused with the server's codes.
#include "strategic_merge.h"

#include <gtest/gtest.h>

#include "patch.h"

namespace kube::sim {
namespace {

// The parse result is unwrapped on the spot, so each fixture passed here has to be valid JSON; a
// typo in a fixture surfaces here and not as a refused patch.
Json parse(const std::string& text) { return ParseJson(text).value(); }

// A Deployment reduced to the fields the cases touch.
Json deployment(const std::string& podSpec, const std::string& extra = "") {
  // The object is built by splicing text, not by merging values. podSpec must be a complete JSON
  // object, and extra lands inside metadata right after the name, so it has to start with a comma.
  // With extra set to , "finalizers": ["x"] the metadata becomes {"name": "d", "finalizers":
  // ["x"]}; without the comma the text no longer parses.
  return parse(R"({"apiVersion": "apps/v1", "kind": "Deployment", "metadata": {"name": "d")" + extra +
               R"(}, "spec": {"template": {"spec": )" + podSpec + "}}}");
}

// Each case patches a fresh original and compares the entire resulting object with the expected
// one. That is how "never stored" is checked: a $patch, $setElementOrder or $retainKeys key left
// anywhere in the result makes the comparison fail, with no need to search for it.
TEST(StrategicMergeTest, MergesAndDirectivesAsTheServerDoes) {
  struct Case {
    const char* what;
    Json original;
    // Kept as text, unlike the two objects beside it, because ApplyPatch takes the raw patch body
    // and does its own parsing.
    const char* patch;
    Json expected;
  };
  // The shared starting point of the list cases: a before b, each at tag 1. An item a patch
  // doesn't touch must come out with its old image and in its place relative to the others, so a
  // case shows both the merge and the ordering.
  const std::string twoContainers = R"({"containers": [{"name": "a", "image": "a:1"}, {"name": "b", "image": "b:1"}]})";
  // JSON arrays compare in order, so the position of each item is part of the expectation. When
  // the patch sends b and c, b is already in the live list after a, and c follows b in the patch,
  // giving a, b, c. When it sends c alone, no live item places it, and the result is c, a, b. A
  // $setElementOrder of a, b, c overrides that and puts c last. Primitive sets follow the same
  // pattern: finalizers x, y patched with z, x and a deletion of y end as z, x.
  const std::vector<Case> cases{
      {"containers merge by name; a new one goes before the server's", deployment(twoContainers),
       R"({"spec": {"template": {"spec": {"containers": [{"name": "b", "image": "b:2"}, {"name": "c", "image": "c:1"}]}}}})",
       deployment(R"({"containers": [{"name": "a", "image": "a:1"}, {"name": "b", "image": "b:2"},
                                     {"name": "c", "image": "c:1"}]})")},
      {"a new container without order directive lands first", deployment(twoContainers),
       R"({"spec": {"template": {"spec": {"containers": [{"name": "c", "image": "c:1"}]}}}})",
       deployment(R"({"containers": [{"name": "c", "image": "c:1"}, {"name": "a", "image": "a:1"},
                                     {"name": "b", "image": "b:1"}]})")},
      {"$setElementOrder orders the merged list", deployment(twoContainers),
       R"({"spec": {"template": {"spec": {"$setElementOrder/containers": [{"name": "a"}, {"name": "b"}, {"name": "c"}],
           "containers": [{"name": "c", "image": "c:1"}]}}}})",
       deployment(R"({"containers": [{"name": "a", "image": "a:1"}, {"name": "b", "image": "b:1"},
                                     {"name": "c", "image": "c:1"}]})")},
      {"$setElementOrder alone reorders", deployment(twoContainers),
       R"({"spec": {"template": {"spec": {"$setElementOrder/containers": [{"name": "b"}, {"name": "a"}]}}}})",
       deployment(R"({"containers": [{"name": "b", "image": "b:1"}, {"name": "a", "image": "a:1"}]})")},
      {"$patch: delete removes an item by merge key", deployment(twoContainers),
       R"({"spec": {"template": {"spec": {"containers": [{"$patch": "delete", "name": "a"}]}}}})",
       deployment(R"({"containers": [{"name": "b", "image": "b:1"}]})")},
      {"$patch: replace in a list makes the patch's items the list", deployment(twoContainers),
       R"({"spec": {"template": {"spec": {"containers": [{"name": "z", "image": "z:1"}, {"$patch": "replace"}]}}}})",
       deployment(R"({"containers": [{"name": "z", "image": "z:1"}]})")},
      {"$patch: replace on a map drops the keys the patch lacks",
       deployment(R"({"containers": [{"name": "a", "image": "a:1", "resources": {"limits": {"cpu": "1"},
                      "requests": {"cpu": "1"}}}]})"),
       R"({"spec": {"template": {"spec": {"containers": [{"name": "a", "resources": {"$patch": "replace",
           "limits": {"memory": "1Gi"}}}]}}}})",
       deployment(R"({"containers": [{"name": "a", "image": "a:1", "resources": {"limits": {"memory": "1Gi"}}}]})")},
      {"$patch: delete on a map empties it", deployment(R"({"containers": [], "nodeSelector": {"a": "b"}})"),
       R"({"spec": {"template": {"spec": {"nodeSelector": {"$patch": "delete"}}}}})",
       deployment(R"({"containers": [], "nodeSelector": {}})")},
      {"nested lists merge by their own keys: env by name, ports by containerPort, mounts by mountPath",
       deployment(R"({"containers": [{"name": "a", "env": [{"name": "X", "value": "1"}, {"name": "Y", "value": "2"}],
                      "ports": [{"containerPort": 80, "name": "http"}], "volumeMounts": [{"mountPath": "/a", "name": "v"}]}]})"),
       R"({"spec": {"template": {"spec": {"containers": [{"name": "a", "env": [{"name": "Y", "value": "3"}],
           "ports": [{"containerPort": 80, "protocol": "TCP"}], "volumeMounts": [{"mountPath": "/b", "name": "w"}]}]}}}})",
       deployment(R"({"containers": [{"name": "a", "env": [{"name": "X", "value": "1"}, {"name": "Y", "value": "3"}],
                      "ports": [{"containerPort": 80, "name": "http", "protocol": "TCP"}],
                      "volumeMounts": [{"mountPath": "/b", "name": "w"}, {"mountPath": "/a", "name": "v"}]}]})")},
      {"lists without a strategy are replaced: tolerations, args, envFrom",
       deployment(R"({"containers": [{"name": "a", "args": ["x", "y"], "envFrom": [{"prefix": "p"}]}],
                      "tolerations": [{"key": "k1"}, {"key": "k2"}]})"),
       R"({"spec": {"template": {"spec": {"tolerations": [{"key": "k3"}],
           "containers": [{"name": "a", "args": ["z"], "envFrom": [{"prefix": "q"}]}]}}}})",
       deployment(R"({"containers": [{"name": "a", "args": ["z"], "envFrom": [{"prefix": "q"}]}],
                      "tolerations": [{"key": "k3"}]})")},
      {"finalizers merge as a set; $deleteFromPrimitiveList removes", deployment("{}", R"(, "finalizers": ["x", "y"])"),
       R"({"metadata": {"finalizers": ["z", "x"], "$deleteFromPrimitiveList/finalizers": ["y"]}})",
       deployment("{}", R"(, "finalizers": ["z", "x"])")},
      {"ownerReferences merge by uid", deployment("{}", R"(, "ownerReferences": [{"uid": "1", "name": "a"}])"),
       R"({"metadata": {"ownerReferences": [{"uid": "2", "name": "b"}, {"uid": "1", "controller": true}]}})",
       deployment(
           "{}", R"(, "ownerReferences": [{"uid": "2", "name": "b"}, {"uid": "1", "name": "a", "controller": true}])")},
      {"$retainKeys drops the keys it does not list",
       parse(R"({"apiVersion": "apps/v1", "kind": "Deployment", "spec": {"strategy": {"type": "RollingUpdate",
                 "rollingUpdate": {"maxSurge": 1}}}})"),
       R"({"spec": {"strategy": {"$retainKeys": ["type"], "type": "Recreate"}}})",
       parse(R"({"apiVersion": "apps/v1", "kind": "Deployment", "spec": {"strategy": {"type": "Recreate"}}})")},
      {"null deletes; maps merge key by key", deployment("{}", R"(, "labels": {"a": "1", "b": "2"})"),
       R"({"metadata": {"labels": {"a": null, "c": "3", "gone": null}}})",
       deployment("{}", R"(, "labels": {"b": "2", "c": "3"})")},
      {"directives in a part the object lacks are carried out, not stored",
       parse(R"({"apiVersion": "apps/v1", "kind": "Deployment", "spec": {}})"),
       R"({"spec": {"template": {"spec": {"$setElementOrder/containers": [{"name": "a"}],
           "containers": [{"name": "a", "env": [{"name": "X", "$patch": "delete"}]}, {"name": "b", "$patch": "delete"}]}}}})",
       parse(R"({"apiVersion": "apps/v1", "kind": "Deployment", "spec": {"template": {"spec": {
                 "containers": [{"name": "a", "env": []}]}}}})")},
      {"Service ports merge by port",
       parse(
           R"({"apiVersion": "v1", "kind": "Service", "spec": {"ports": [{"port": 80, "name": "http"}, {"port": 443}]}})"),
       R"({"spec": {"ports": [{"port": 443, "name": "https"}]}})",
       parse(R"({"apiVersion": "v1", "kind": "Service", "spec": {"ports": [{"port": 80, "name": "http"},
                 {"port": 443, "name": "https"}]}})")},
      {"RBAC rules are atomic",
       parse(R"({"apiVersion": "rbac.authorization.k8s.io/v1", "kind": "Role", "rules": [{"verbs": ["get"]}]})"),
       R"({"rules": [{"verbs": ["list"]}]})",
       parse(R"({"apiVersion": "rbac.authorization.k8s.io/v1", "kind": "Role", "rules": [{"verbs": ["list"]}]})")},
  };
  // The originals are passed as they stand in the table, so no case sees the outcome of an earlier
  // one and the cases can be reordered or extended freely.
  for (const auto& c : cases) {
    auto got = ApplyPatch(PatchType::StrategicMergePatch, c.original, c.patch);
    // ASSERT leaves the whole test at the first refused patch, because the next line dereferences
    // the result. The streamed text is evaluated only on failure, which is why error() may be read
    // here: at that point the result holds an error.
    ASSERT_TRUE(got) << c.what << ": " << got.error().status.dump();
    // EXPECT lets the remaining cases run after a mismatch, and dumping the result next to the
    // case's title shows which part of the object differs.
    EXPECT_EQ(*got, c.expected) << c.what << "\n got: " << got->dump();
  }
}

// Clients see both the status code and the message, so both are pinned. A directive of the wrong
// shape answers 400, a failure met while merging answers 500, and a list whose items are lists
// answers 422 with a generic text.
TEST(StrategicMergeTest, RefusesMalformedDirectivesWithTheServersAnswers) {
  struct Case {
    const char* what;
    const char* patch;
    int code;
    // Compared as a whole string, including the line breaks in the $setElementOrder message, so
    // rewording the text in the implementation has to be matched here.
    const char* message;
  };
  const Json original = deployment(R"({"containers": [{"name": "a", "image": "a:1"}]})");
  // The messages print values in Go's map[key:value] notation with sorted keys. The patch item
  // {"name": "b", "image": "b"} therefore appears as map[image:b name:b], although name comes
  // first in the patch. An implementation that prints keys in input order, or as JSON, fails these
  // cases.
  const std::vector<Case> cases{
      {"an item without its merge key", R"({"spec": {"template": {"spec": {"containers": [{"image": "x"}]}}}})", 500,
       "map: map[image:x] does not contain declared merge key: name"},
      {"a delete without its merge key", R"({"spec": {"template": {"spec": {"containers": [{"$patch": "delete"}]}}}})",
       500, "map: map[$patch:delete] does not contain declared merge key: name"},
      {"an unknown directive in a map", R"({"spec": {"template": {"spec": {"$patch": "nope"}}}})", 500,
       "unknown patch type: nope in map: map[$patch:nope]"},
      {"merge inside a list", R"({"spec": {"template": {"spec": {"containers": [{"$patch": "merge"}]}}}})", 500,
       "merging lists cannot yet be specified in the patch"},
      {"$retainKeys not a list", R"({"spec": {"strategy": {"$retainKeys": "type"}}})", 400,
       "invalid patch format of retainKeys"},
      {"a key $retainKeys leaves out", R"({"spec": {"strategy": {"$retainKeys": ["type"], "rollingUpdate": {}}}})", 400,
       "invalid patch format of retainKeys"},
      {"$setElementOrder not a list", R"({"spec": {"template": {"spec": {"$setElementOrder/containers": {}}}}})", 400,
       "invalid patch format of setElementOrder list"},
      {"a patch item $setElementOrder lacks",
       R"({"spec": {"template": {"spec": {"$setElementOrder/containers": [{"name": "a"}],
           "containers": [{"name": "b", "image": "b"}]}}}})",
       500, "The order in patch list:\n[map[image:b name:b]]\n doesn't match $setElementOrder/ list:\n[map[name:a]]\n"},
      {"items of two types", R"({"metadata": {"finalizers": [["x"]]}})", 500,
       "list element types are not identical: [[f] [[x]]]"},
      {"lists of lists", R"({"metadata": {"ownerReferences": [["x"]]}})", 422,
       "the server rejected our request due to an error in our request"},
  };
  // Two cases need lists that the shared original lacks. The mixed-type message quotes the live
  // list beside the patch's, [[f] [[x]]], so finalizers must hold exactly f. The list-of-lists
  // case meets an ownerReferences list that is present but empty. The other cases don't touch
  // metadata and are unaffected by the additions.
  Json live = original;
  live["metadata"]["finalizers"] = Json::array({"f"});
  live["metadata"]["ownerReferences"] = Json::array();
  for (const auto& c : cases) {
    auto got = ApplyPatch(PatchType::StrategicMergePatch, live, c.patch);
    // An accepted patch would have no error to read, so the test stops here and prints the object
    // that was wrongly produced.
    ASSERT_FALSE(got) << c.what << ": " << got->dump();
    EXPECT_EQ(got.error().code, c.code) << c.what;
    // value() falls back to an empty string when the status has no message, so a missing message
    // is reported as a plain mismatch under the case's title and not as an exception.
    EXPECT_EQ(got.error().status.value("message", ""), c.message) << c.what;
  }
}

// The patch nests one object more than the limit allows. If the limit were 2, the loops would
// build {"a":{"a":{"a":1}}}: three objects around the number. Opening and closing loops run
// equally often, so the text stays well-formed JSON and its depth is what sets it apart from an
// ordinary patch.
TEST(StrategicMergeTest, BoundsTheNestingOfAPatch) {
  std::string deep;
  for (int i = 0; i < kMaxStrategicPatchDepth + 1; ++i) deep += R"({"a":)";
  deep += "1";
  for (int i = 0; i < kMaxStrategicPatchDepth + 1; ++i) deep += "}";
  // The target has no key a, so the walk goes down through a part of the patch that has no
  // counterpart in the object. The bound has to hold on that path too, not just where both sides
  // are maps.
  auto got = ApplyPatch(PatchType::StrategicMergePatch, parse(R"({"kind": "ConfigMap", "apiVersion": "v1"})"), deep);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, 400);
}

}  // namespace
}  // namespace kube::sim
