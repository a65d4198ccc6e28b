/*
 * Checks how the API group names and keys are built from one domain constant, and how AddToScheme
 * fills a scheme with the intents, ConstraintTemplate and insight kinds. The success case compares
 * the whole ordered list of kinds and then repeats the call. The failure case occupies one intents
 * kind beforehand with an unrelated record, and uses what is and is not registered afterwards to
 * show where the call stopped.
 */
#include "apis/apis.h"

#include <gtest/gtest.h>

#include "apis/domain.h"
#include "apis/insight/v1alpha1/types.h"
#include "apis/intents/v1alpha1/types.h"
#include "kube/core/json_fields.h"

namespace rulewarden::apis {
namespace {

namespace intentsv1 = intents::v1alpha1;
namespace insightv1 = insight::v1alpha1;
using kube::GroupVersionKind;

TEST(DomainTest, GroupsAndKeysDeriveFromTheApiDomain) {
  // For a domain d the groups are intents.d and insight.d, and the key is d/request-id. Comparing
  // against kAPIDomain lets this test hold for whichever domain is built in.
  EXPECT_EQ(kIntentsGroup, "intents." + std::string(kAPIDomain));
  EXPECT_EQ(kInsightGroup, "insight." + std::string(kAPIDomain));
  EXPECT_EQ(APIDomainKey("request-id"), std::string(kAPIDomain) + "/request-id");
  EXPECT_EQ(intentsv1::SchemeGroupVersion.String(), std::string(kIntentsGroup) + "/v1alpha1");
  EXPECT_EQ(insightv1::SchemeGroupVersion.String(), std::string(kInsightGroup) + "/v1alpha1");
}

TEST(DomainTest, DefaultDomainIsOrrin) {
  // The literal below fits only the default domain, so a build with another one skips instead of
  // failing.
  if (kAPIDomain != "orrin.corvex.io") GTEST_SKIP() << "built with another API domain";
  EXPECT_EQ(intentsv1::SchemeGroupVersion.String(), "intents.orrin.corvex.io/v1alpha1");
}

TEST(ApisTest, AddToSchemeRegistersEveryKindInOrder) {
  kube::Scheme scheme;
  ASSERT_TRUE(AddToScheme(scheme).has_value());
  const std::string intents(kIntentsGroup), insight(kInsightGroup);
  const std::vector<GroupVersionKind> want = {
      {intents, "v1alpha1", "OpaPolicy"},
      {intents, "v1alpha1", "OpaPolicyList"},
      {intents, "v1alpha1", "PolicyDefinition"},
      {intents, "v1alpha1", "PolicyDefinitionList"},
      {intents, "v1alpha1", "NamespaceQuotaPolicy"},
      {intents, "v1alpha1", "NamespaceQuotaPolicyList"},
      {intents, "v1alpha1", "DetachConfig"},
      {intents, "v1alpha1", "DetachConfigList"},
      {"templates.gatekeeper.sh", "v1beta1", "ConstraintTemplate"},
      {"templates.gatekeeper.sh", "v1beta1", "ConstraintTemplateList"},
      {insight, "v1alpha1", "OpaViolation"},
      {insight, "v1alpha1", "OpaViolationList"},
  };
  // This compares vectors, so a changed registration order fails as well as a missing or extra
  // kind.
  EXPECT_EQ(scheme.AllKnownKinds(), want);
  // The indices point into want: 4 is NamespaceQuotaPolicy, 7 is DetachConfigList and 10 is
  // OpaViolation. Adding a row above them means adjusting these numbers.
  EXPECT_EQ(scheme.ObjectKind<intentsv1::NamespaceQuotaPolicy>().value(), want[4]);
  EXPECT_EQ(scheme.ObjectKind<intentsv1::DetachConfigList>().value(), want[7]);
  EXPECT_EQ(scheme.ObjectKind<insightv1::OpaViolation>().value(), want[10]);
  EXPECT_TRUE(scheme.IsGroupVersionRegistered(intentsv1::SchemeGroupVersion));
  EXPECT_TRUE(scheme.IsGroupVersionRegistered(insightv1::SchemeGroupVersion));
  EXPECT_TRUE(scheme.IsGroupVersionRegistered({"templates.gatekeeper.sh", "v1beta1"}));
  // Running it again on the same scheme is harmless.
  EXPECT_TRUE(AddToScheme(scheme).has_value());
  EXPECT_EQ(scheme.AllKnownKinds().size(), want.size());
}

// A record of its own, to take a kind the intents group needs.
struct Impostor {
  std::string apiVersion, kind;
  kube::ObjectMeta metadata;
};
struct ImpostorList {
  std::string apiVersion, kind;
  kube::ListMeta metadata;
  std::vector<Impostor> items;
};
// These overloads are found by argument-dependent lookup, so they must stay in the same namespace
// as the two records.
void to_json(kube::Json& j, const Impostor& o) { kube::json_fields::WriteHeader(j, o); }
void from_json(const kube::Json& j, Impostor& o) { kube::json_fields::ReadHeader(j, o); }
void to_json(kube::Json& j, const ImpostorList& o) { kube::json_fields::WriteList(j, o); }
void from_json(const kube::Json& j, ImpostorList& o) { kube::json_fields::ReadList(j, o); }

TEST(ApisTest, AddToSchemeStopsAtTheFirstErrorAndPassesItOn) {
  kube::Scheme scheme;
  // The extra parentheses keep the comma between the template arguments from splitting the macro's
  // argument.
  ASSERT_TRUE((scheme.AddKnownTypes<Impostor, ImpostorList>(intentsv1::SchemeGroupVersion, "DetachConfig")));
  // Repeats the same collision on a second scheme and calls only the intents function, which
  // yields the expected error without spelling out its text here.
  auto direct = [] {
    kube::Scheme probe;
    EXPECT_TRUE((probe.AddKnownTypes<Impostor, ImpostorList>(intentsv1::SchemeGroupVersion, "DetachConfig")));
    return intentsv1::AddToScheme(probe);
  }();
  ASSERT_FALSE(direct.has_value());

  auto s = AddToScheme(scheme);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(), direct.error().Message());
  // The intents group got as far as its failing kind; nothing after it ran.
  EXPECT_TRUE(scheme.ObjectKind<intentsv1::NamespaceQuotaPolicy>().has_value());
  // ConstraintTemplate and OpaViolation are registered after the intents kinds on success, so
  // their absence shows the call returned at the collision.
  EXPECT_FALSE(scheme.Recognizes({"templates.gatekeeper.sh", "v1beta1", "ConstraintTemplate"}));
  EXPECT_FALSE(scheme.ObjectKind<insightv1::OpaViolation>().has_value());
}

}  // namespace
}  // namespace rulewarden::apis
