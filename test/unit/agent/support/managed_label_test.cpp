/*
 * Pins how the marker label is keyed, added to and removed from optional label maps, and that a
 * cloned map shares nothing with its source. The expected maps are built from ManagedLabelKey(),
 * so they hold whatever the API domain is.
 */
#include "support/managed_label.h"

#include <gtest/gtest.h>

#include "apis/domain.h"

namespace rulewarden::support {
namespace {

TEST(LabelHelpersTest, ManagedMarkerIsTheApiDomainCrdTypeKey) {
  EXPECT_EQ(ManagedLabelKey(), apis::APIDomainKey("crd-type"));
  // The literal key is compared under this one domain; with another kAPIDomain the check above
  // stands alone.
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
  EXPECT_EQ(RemoveZeltCRDTypeLabel(kube::StringMap{{"a", "b"}, {key, "orrin-managed"}}), (kube::StringMap{{"a", "b"}}));
  // Removing the last label leaves an empty map, not an absent one, and the marker goes whatever
  // its value.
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

}  // namespace
}  // namespace rulewarden::support
