// Controller references on unstructured objects: added, replacing a reference to the same
// owner, kept beside others, and refused when another controller owns the object.
#include "kube/client/controller_reference.h"

#include <gtest/gtest.h>

namespace kube {
namespace {

const OwnerIdentity kOwner{"example.io/v1", "Owner", "o", "uid-2"};

// Null refs leave the ownerReferences field out altogether. Other values are stored unchecked,
// which lets a test put a string where the list belongs.
Json object(Json refs) {
  Json obj = {{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"metadata", {{"name", "cm"}, {"namespace", "ns"}}}};
  if (!refs.is_null()) obj["metadata"]["ownerReferences"] = std::move(refs);
  return obj;
}

Json controllerRef() {
  return {{"apiVersion", "example.io/v1"}, {"kind", "Owner"}, {"name", "o"}, {"uid", "uid-2"}, {"controller", true},
          {"blockOwnerDeletion", true}};
}

TEST(SetControllerReferenceTest, AddsReplacesAndKeeps) {
  Json plain = object(nullptr);
  ASSERT_TRUE(SetControllerReference(kOwner, plain));
  EXPECT_EQ(plain["metadata"]["ownerReferences"], Json::array({controllerRef()}));

  // The same owner under another version and an old UID is replaced in place.
  Json stale =
      object(Json::array({{{"apiVersion", "example.io/v1beta1"}, {"kind", "Owner"}, {"name", "o"}, {"uid", "uid-1"}}}));
  ASSERT_TRUE(SetControllerReference(kOwner, stale));
  EXPECT_EQ(stale["metadata"]["ownerReferences"], Json::array({controllerRef()}));

  Json other = {{"apiVersion", "v1"}, {"kind", "Secret"}, {"name", "s"}, {"uid", "x"}, {"controller", false}};
  Json shared = object(Json::array({other}));
  ASSERT_TRUE(SetControllerReference(kOwner, shared));
  EXPECT_EQ(shared["metadata"]["ownerReferences"], Json::array({other, controllerRef()}));
}

TEST(SetControllerReferenceTest, RefusesAnotherController) {
  Json owned = object(
      Json::array({{{"apiVersion", "v1"}, {"kind", "Secret"}, {"name", "s"}, {"uid", "x"}, {"controller", true}}}));
  const Json before = owned;
  auto status = SetControllerReference(kOwner, owned);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Message(), "Object ns/cm is already owned by another Secret controller s");
  EXPECT_TRUE(IsAlreadyExists(status.error()));
  EXPECT_EQ(owned, before);

  Json malformed = object("not a list");
  EXPECT_TRUE(IsInvalid(SetControllerReference(kOwner, malformed).error()));
}

}  // namespace
}  // namespace kube
