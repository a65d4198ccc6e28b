#include "controller/util/policy_helpers.h"

#include <gtest/gtest.h>

#include "apis/domain.h"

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
    PruneNilField(obj, {"spec", "k"});
    EXPECT_EQ(obj, parse(c.after)) << c.before;
  }
}

TEST(PruneNilFieldTest, PathLengthsOneAndThreeAndEmpty) {
  Json obj = parse(R"({"a": null, "b": {"c": {"d": null}}})");
  PruneNilField(obj, {});
  EXPECT_EQ(obj, parse(R"({"a": null, "b": {"c": {"d": null}}})"));
  PruneNilField(obj, {"b", "c", "d"});
  EXPECT_EQ(obj, parse(R"({"a": null, "b": {"c": {}}})"));
  PruneNilField(obj, {"a"});
  EXPECT_EQ(obj, parse(R"({"b": {"c": {}}})"));
  Json list = parse("[null]");
  PruneNilField(list, {"0"});
  EXPECT_EQ(list, parse("[null]"));
}

TEST(LabelHelpersTest, ManagedMarkerIsTheApiDomainCrdTypeKey) {
  EXPECT_EQ(ManagedLabelKey(), apis::APIDomainKey("crd-type"));
  if (apis::kAPIDomain == "orrin.corvex.io") {
    EXPECT_EQ(ManagedLabelKey(), "orrin.corvex.io/crd-type");
  }
}

TEST(LabelHelpersTest, AddAndRemoveTheMarker) {
  const std::string key = ManagedLabelKey();
  EXPECT_EQ(AddZeltManagedLabel(std::nullopt), (kube::StringMap{{key, "orrin-managed"}}));
  EXPECT_EQ(AddZeltManagedLabel(kube::StringMap{{"a", "b"}, {key, "other"}}),
            (kube::StringMap{{"a", "b"}, {key, "orrin-managed"}}));

  EXPECT_EQ(RemoveZeltCRDTypeLabel(std::nullopt), std::nullopt);
  EXPECT_EQ(RemoveZeltCRDTypeLabel(kube::StringMap{{"a", "b"}, {key, "orrin-managed"}}),
            (kube::StringMap{{"a", "b"}}));
  EXPECT_EQ(RemoveZeltCRDTypeLabel(kube::StringMap{{key, "x"}}), kube::StringMap{});
  EXPECT_EQ(RemoveZeltCRDTypeLabel(kube::StringMap{{"a", "b"}}), (kube::StringMap{{"a", "b"}}));
}

TEST(LabelHelpersTest, CloneMapKeepsAbsenceAndIsIndependent) {
  EXPECT_EQ(CloneMap(std::nullopt), std::nullopt);
  EXPECT_EQ(CloneMap(kube::StringMap{}), kube::StringMap{});
  OptionalStringMap source = kube::StringMap{{"a", "b"}};
  auto copy = CloneMap(source);
  (*copy)["a"] = "changed";
  EXPECT_EQ(source->at("a"), "b");
}

kube::OwnerReference ref(std::string kind = "OpaPolicy", std::string name = "p",
                         std::optional<bool> controller = true, std::optional<bool> block = true) {
  return {.apiVersion = "intents.orrin.corvex.io/v1alpha1", .kind = std::move(kind), .name = std::move(name),
          .uid = "uid-1", .controller = controller, .blockOwnerDeletion = block};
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
           {"flags missing on both", {ref("K", "n", std::nullopt, std::nullopt)},
            {ref("K", "n", std::nullopt, std::nullopt)}, true},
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
  EXPECT_FALSE(EqualOwnerReference(a, parse(R"([{"kind": 5}])")));
}

}  // namespace
}  // namespace rulewarden::util
