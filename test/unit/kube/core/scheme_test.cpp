/*
 * Checks a registry that ties C++ types to group/version/kind names, and a builder that fills such
 * a registry from a list of steps. Two pairs of tiny typed kinds serve as the types to register;
 * one call adds both an object type and its list type, and lookups then go from type to kind or
 * from kind to type. The tests build their own schemes, so registrations do not carry over from
 * one to the next. The later tests turn to the prefilled default scheme and to lookups made from
 * several threads while kinds are still being added.
 */
#include "kube/core/scheme.h"

#include <thread>

#include <gtest/gtest.h>

#include "kube/core/builtin_kinds.h"
#include "kube/core/json_fields.h"

namespace kube::test_kinds {

// Minimal typed kinds to register; the scheme only needs the object contract.
struct Widget {
  std::string apiVersion, kind;
  ObjectMeta metadata;
};
struct WidgetList {
  std::string apiVersion, kind;
  ListMeta metadata;
  std::vector<Widget> items;
};
struct Gadget {
  std::string apiVersion, kind;
  ObjectMeta metadata;
};
struct GadgetList {
  std::string apiVersion, kind;
  ListMeta metadata;
  std::vector<Gadget> items;
};

// The JSON conversions sit in the namespace of the kinds because they are found by
// argument-dependent lookup; moved elsewhere, they would no longer be picked up for these types.
void to_json(Json& j, const Widget& w) { json_fields::WriteHeader(j, w); }
void from_json(const Json& j, Widget& w) { json_fields::ReadHeader(j, w); }
void to_json(Json& j, const WidgetList& l) { json_fields::WriteList(j, l); }
void from_json(const Json& j, WidgetList& l) { json_fields::ReadList(j, l); }
void to_json(Json& j, const Gadget& w) { json_fields::WriteHeader(j, w); }
void from_json(const Json& j, Gadget& w) { json_fields::ReadHeader(j, w); }
void to_json(Json& j, const GadgetList& l) { json_fields::WriteList(j, l); }
void from_json(const Json& j, GadgetList& l) { json_fields::ReadList(j, l); }

// An object and its list both carry apiVersion, kind and metadata, and differ in the metadata type
// and in items. The two negative checks pin that the concepts still tell them apart.
static_assert(TypedObject<Widget>);
static_assert(TypedList<WidgetList>);
static_assert(!TypedObject<WidgetList>);
static_assert(!TypedList<Widget>);

}  // namespace kube::test_kinds

namespace kube {
namespace {

using test_kinds::Gadget;
using test_kinds::GadgetList;
using test_kinds::Widget;
using test_kinds::WidgetList;

// Shared by the typed registrations; the expectations spell the same group and version out as
// literals, so both must change together.
const GroupVersion kGV{"example.io", "v1"};

TEST(SchemeTest, RegistersKindAndListAndReportsThem) {
  Scheme scheme;
  // The extra parentheses keep the comma between the template arguments from splitting the macro
  // argument. Only the object's kind is named; the list is registered under that name plus "List",
  // here "WidgetList".
  ASSERT_TRUE((scheme.AddKnownTypes<Widget, WidgetList>(kGV, "Widget")));
  EXPECT_EQ(scheme.ObjectKind<Widget>().value(), (GroupVersionKind{"example.io", "v1", "Widget"}));
  EXPECT_EQ(scheme.ObjectKind<WidgetList>().value(), (GroupVersionKind{"example.io", "v1", "WidgetList"}));
  EXPECT_TRUE(scheme.Recognizes({"example.io", "v1", "Widget"}));
  EXPECT_TRUE(scheme.Recognizes({"example.io", "v1", "WidgetList"}));
  // The version is part of the key: the same group and kind under v2 is unknown.
  EXPECT_FALSE(scheme.Recognizes({"example.io", "v2", "Widget"}));
  EXPECT_TRUE(scheme.IsGroupVersionRegistered(kGV));
  EXPECT_EQ(scheme.TypeFor({"example.io", "v1", "Widget"}), std::type_index(typeid(Widget)));
  // The same registration again changes nothing.
  ASSERT_TRUE((scheme.AddKnownTypes<Widget, WidgetList>(kGV, "Widget")));
  // Two kinds, Widget and WidgetList: the repeated call succeeded without adding entries.
  EXPECT_EQ(scheme.AllKnownKinds().size(), 2u);
}

TEST(SchemeTest, UnknownTypeErrorNamesTypeAndScheme) {
  Scheme scheme("test-scheme");
  auto kind = scheme.ObjectKind<Gadget>();
  ASSERT_FALSE(kind.has_value());
  // The message holds the fully qualified C++ type name, so renaming the struct or its namespace
  // changes the expected text.
  EXPECT_EQ(kind.error().Message(),
            "no kind is registered for the type kube::test_kinds::Gadget in scheme \"test-scheme\"");
}

TEST(SchemeTest, AnotherTypeUnderATakenKindFails) {
  Scheme scheme;
  ASSERT_TRUE((scheme.AddKnownTypes<Widget, WidgetList>(kGV, "Widget")));
  // The kind "Widget" already belongs to another C++ type, so this must fail. The checks below
  // also pin that the failed call leaves Gadget without a kind and the first binding as it was.
  auto s = scheme.AddKnownTypes<Gadget, GadgetList>(kGV, "Widget");
  ASSERT_FALSE(s.has_value());
  EXPECT_NE(s.error().Message().find("double registration"), std::string::npos);
  EXPECT_FALSE(scheme.ObjectKind<Gadget>().has_value());
  EXPECT_EQ(scheme.TypeFor({"example.io", "v1", "Widget"}), std::type_index(typeid(Widget)));
}

TEST(SchemeTest, UnstructuredKindsAreRecognizedWithoutAType) {
  Scheme scheme;
  GroupVersionKind ct{"templates.gatekeeper.sh", "v1beta1", "ConstraintTemplate"};
  ASSERT_TRUE(scheme.AddKnownGVK(ct));
  // Adding the same untyped kind again succeeds and leaves a single entry.
  ASSERT_TRUE(scheme.AddKnownGVK(ct));
  EXPECT_TRUE(scheme.Recognizes(ct));
  // Recognized and typed are separate states: the kind is known, yet there is no C++ type to
  // return for it.
  EXPECT_EQ(scheme.TypeFor(ct), std::nullopt);
  EXPECT_EQ(scheme.AllKnownKinds(), std::vector<GroupVersionKind>{ct});
  // A typed record may later claim a kind known so far only in unstructured form.
  ASSERT_TRUE(scheme.AddKnownGVK({"example.io", "v1", "Widget"}));
  ASSERT_TRUE((scheme.AddKnownTypes<Widget, WidgetList>(kGV, "Widget")));
  EXPECT_EQ(scheme.ObjectKind<Widget>().value().kind, "Widget");
  // ConstraintTemplate, Widget and WidgetList. The typed Widget took over the untyped entry
  // instead of adding a second one.
  EXPECT_EQ(scheme.AllKnownKinds().size(), 3u);
}

TEST(SchemeTest, RegistrationsWithoutVersionOrKindFail) {
  Scheme scheme;
  // A missing version or kind is refused, while an empty group is legal: the core kinds of the
  // default scheme use one.
  EXPECT_FALSE(scheme.AddKnownGVK({"g", "", "K"}).has_value());
  EXPECT_FALSE(scheme.AddKnownGVK({"g", "v1", ""}).has_value());
  EXPECT_FALSE((scheme.AddKnownTypes<Widget, WidgetList>({"g", ""}, "Widget")).has_value());
  EXPECT_FALSE(scheme.AddGroupVersion({"g", ""}).has_value());
  // The refused calls must leave nothing behind, not even a partly registered pair.
  EXPECT_TRUE(scheme.AllKnownKinds().empty());
}

TEST(SchemeBuilderTest, RunsStepsInOrderAndStopsAtTheFirstError) {
  // Records which steps ran, so the test can check the order as well as the result.
  std::vector<int> ran;
  SchemeBuilder builder;
  builder.Register([&](Scheme&) -> Status {
    ran.push_back(1);
    return {};
  });
  builder.Register([&](Scheme&) -> Status {
    ran.push_back(2);
    return Fail("step two failed");
  });
  // This step fails with a text of its own. Were it run, both the list of steps and possibly the
  // returned message would show it.
  builder.Register([&](Scheme&) -> Status {
    ran.push_back(3);
    return Fail("step three failed");
  });
  Scheme scheme;
  auto s = builder.AddToScheme(scheme);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(), "step two failed");
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));

  ran.clear();
  SchemeBuilder ok{[&](Scheme&) -> Status {
                     ran.push_back(1);
                     return {};
                   },
                   [&](Scheme&) -> Status {
                     ran.push_back(2);
                     return {};
                   }};
  EXPECT_TRUE(ok.AddToScheme(scheme).has_value());
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  // A builder without steps succeeds and has nothing to do.
  EXPECT_TRUE(SchemeBuilder{}.AddToScheme(scheme).has_value());
}

TEST(SchemeTest, DefaultSchemeKnowsBuiltInKindsAndTheirLists) {
  auto scheme = NewDefaultScheme();
  for (const GroupVersionKind& gvk : std::vector<GroupVersionKind>{
           {"", "v1", "Namespace"},
           {"", "v1", "ConfigMapList"},
           {"", "v1", "Secret"},
           {"", "v1", "ResourceQuota"},
           {"", "v1", "LimitRangeList"},
           {"", "v1", "Pod"},
           {"rbac.authorization.k8s.io", "v1", "ClusterRole"},
           {"rbac.authorization.k8s.io", "v1", "ClusterRoleBindingList"},
           {"rbac.authorization.k8s.io", "v1", "Role"},
           {"rbac.authorization.k8s.io", "v1", "RoleBinding"},
           {"admissionregistration.k8s.io", "v1", "ValidatingWebhookConfiguration"},
           {"apiextensions.k8s.io", "v1", "CustomResourceDefinitionList"},
           {"policy", "v1beta1", "PodSecurityPolicy"},
       }) {
    EXPECT_TRUE(scheme->Recognizes(gvk)) << gvk.String();
  }
  // The entries above name thirteen different kinds, some by their list. Each kind with its list
  // makes 13 x 2 = 26, so adding a built-in pair changes this number.
  EXPECT_EQ(scheme->AllKnownKinds().size(), 26u);
  // A known group version does not make its other kinds known: core v1 is registered, Service is
  // not.
  EXPECT_FALSE(scheme->Recognizes({"", "v1", "Service"}));
  EXPECT_TRUE(scheme->IsGroupVersionRegistered({"", "v1"}));
}

TEST(SchemeTest, ConcurrentReadsDuringRegistration) {
  Scheme scheme;
  ASSERT_TRUE((scheme.AddKnownTypes<Widget, WidgetList>(kGV, "Widget")));
  std::atomic<bool> stop{false};
  std::vector<std::jthread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        EXPECT_TRUE(scheme.ObjectKind<Widget>().has_value());
        (void)scheme.Recognizes({"example.io", "v1", "Kind0"});
      }
    });
  }
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(scheme.AddKnownGVK({"example.io", "v1", "Kind" + std::to_string(i)}));
  }
  // The flag must be set before the threads are cleared: destroying a jthread joins it, and the
  // readers loop until they see the flag.
  stop = true;
  readers.clear();
  // Widget and WidgetList plus Kind0 to Kind199: 2 + 200.
  EXPECT_EQ(scheme.AllKnownKinds().size(), 202u);
}

}  // namespace
}  // namespace kube
