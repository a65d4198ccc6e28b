/*
 * Checks when two owner reference lists count as equal, once for typed vectors and once for the
 * same lists held as JSON. Both forms want one reference on each side and leave the uid out, so an
 * owner that was recreated under the same name still matches.
 */
#include "support/owner_reference.h"

#include <gtest/gtest.h>

namespace rulewarden::support {
namespace {

using kube::Json;

Json parse(std::string_view text) { return kube::ParseJson(text).value(); }

kube::OwnerReference ref(std::string kind = "OpaPolicy", std::string name = "p", std::optional<bool> controller = true,
                         std::optional<bool> block = true) {
  // The defaults describe one fixed owner, so a table row names just the field it varies.
  return {.apiVersion = "intents.orrin.corvex.io/v1alpha1",
          .kind = std::move(kind),
          .name = std::move(name),
          .uid = "uid-1",
          .controller = controller,
          .blockOwnerDeletion = block};
}

TEST(EqualOwnerReferenceTest, ComparesOneReferenceEachIgnoringUid) {
  auto other_uid = ref();
  other_uid.uid = "uid-2";
  auto other_version = ref();
  other_version.apiVersion = "intents.orrin.corvex.io/v1beta1";
  struct Case {
    const char* name;
    std::vector<kube::OwnerReference> a, b;
    bool equal;
  };
  // Two empty lists are unequal, as are two identical lists of two: the comparison is about a sole
  // owner, not about list equality. An absent flag differs from a set one, yet two absent flags
  // match.
  for (const auto& c : std::vector<Case>{
           {"same", {ref()}, {ref()}, true},
           {"uid differs", {ref()}, {other_uid}, true},
           {"both empty", {}, {}, false},
           {"one empty", {ref()}, {}, false},
           {"two each", {ref(), ref()}, {ref(), ref()}, false},
           {"kind differs", {ref()}, {ref("PolicyDefinition")}, false},
           {"api version differs", {ref()}, {other_version}, false},
           {"name differs", {ref()}, {ref("OpaPolicy", "q")}, false},
           {"controller differs", {ref()}, {ref("OpaPolicy", "p", false)}, false},
           {"block differs", {ref()}, {ref("OpaPolicy", "p", true, false)}, false},
           {"flag missing on one side", {ref()}, {ref("OpaPolicy", "p", std::nullopt)}, false},
           {"flags missing on both",
            {ref("K", "n", std::nullopt, std::nullopt)},
            {ref("K", "n", std::nullopt, std::nullopt)},
            true},
       }) {
    EXPECT_EQ(EqualOwnerReference(c.a, c.b), c.equal) << c.name;
  }
}

TEST(EqualOwnerReferenceTest, UnstructuredLists) {
  const Json a = parse(R"([{"apiVersion": "v", "kind": "K", "name": "n", "uid": "1",
                            "controller": true, "blockOwnerDeletion": true}])");
  const Json b = parse(R"([{"apiVersion": "v", "kind": "K", "name": "n", "uid": "2",
                            "controller": true, "blockOwnerDeletion": true}])");
  EXPECT_TRUE(EqualOwnerReference(a, b));
  EXPECT_FALSE(EqualOwnerReference(a, Json()));
  // A kind that is not a string must give false, not an exception.
  EXPECT_FALSE(EqualOwnerReference(a, parse(R"([{"kind": 5}])")));
}

}  // namespace
}  // namespace rulewarden::support
