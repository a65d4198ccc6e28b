/*
 * Checks selectors all the way from their source to a match verdict. Label selectors come either
 * from text through Parse or from a Kubernetes LabelSelector object through FromJson, and both
 * give a Selector that can be matched against labels and printed in canonical form. Its
 * requirements are combined with AND. Field selectors are narrower: they are matched against a
 * name and a namespace.
 */
#include "kube/core/labels.h"

#include <gtest/gtest.h>

namespace kube {
namespace {

TEST(LabelSelectorTest, ParsesEveryOperatorAndMatches) {
  const LabelSet labels = {{"app", "web"}, {"tier", "front"}, {"env", "prod"}};
  struct Case {
    const char* selector;
    bool matches;
    // Canonical text orders the requirements by key and drops optional spaces, but keeps the
    // operator as spelled, so "app==web" does not become "app=web".
    const char* canonical;
  };
  const Case cases[] = {
      {"", true, ""},
      {"app=web", true, "app=web"},
      {"app==web", true, "app==web"},
      {"app!=web", false, "app!=web"},
      {"missing!=x", true, "missing!=x"},
      {"app in (db, web)", true, "app in (db,web)"},
      {"app notin (web)", false, "app notin (web)"},
      {"missing notin (a)", true, "missing notin (a)"},
      {"app", true, "app"},
      {"!app", false, "!app"},
      {"!missing", true, "!missing"},
      {"tier=front,app=web", true, "app=web,tier=front"},
      {"tier=front, app=db", false, "app=db,tier=front"},
      {"app=", false, "app="},
      {"example.com/role=x", false, "example.com/role=x"},
      {"app in ()", false, "app in ()"},  // an empty value list means the empty value
  };
  for (const auto& c : cases) {
    auto sel = Selector::Parse(c.selector);
    ASSERT_TRUE(sel.has_value()) << c.selector << ": " << sel.error().Message();
    // The negative operators != and notin also match when the key is absent, which is why both
    // such "missing" rows are true.
    EXPECT_EQ(sel->Matches(labels), c.matches) << c.selector;
    EXPECT_EQ(sel->String(), c.canonical) << c.selector;
  }
}

TEST(LabelSelectorTest, RejectsInvalidSelectorsWithKubernetesMessages) {
  struct Case {
    const char* selector;
    const char* messagePart;
  };
  // Some rows break the grammar, such as a missing parenthesis or a trailing comma; others parse
  // but fail the checks on keys and values, such as "-bad" and "-x".
  const Case cases[] = {
      {"app in web", "expected: '('"},
      {"-bad=x", "invalid label key \"-bad\""},
      {"app=va lue", "found 'lue', expected: ',' or 'end of string'"},
      {"app=-x", "invalid label value: \"-x\": at key: \"app\""},
      {"a/b/c=x", "a qualified name must consist of"},
      {"Example.com/x=y", "prefix part a lowercase RFC 1123 subdomain"},
      {"!", "expected: identifier after '!'"},
      {"app=x,", "found 'EOS', expected: !, identifier, or 'end of string'"},
  };
  for (const auto& c : cases) {
    auto sel = Selector::Parse(c.selector);
    ASSERT_FALSE(sel.has_value()) << c.selector;
    EXPECT_NE(sel.error().Message().find(c.messagePart), std::string::npos)
        << c.selector << " gave: " << sel.error().Message();
    // rfind with position 0 can only match at the start, so this tests for a prefix.
    EXPECT_EQ(sel.error().Message().rfind("unable to parse requirement: ", 0), 0u);
  }
}

TEST(LabelSelectorTest, FromJsonFollowsLabelSelectorAsSelector) {
  // A null selector matches nothing, not even an empty label set, whereas the empty object below
  // matches everything. Mixing up the two would turn "select none" into "select all".
  auto nothing = Selector::FromJson(nullptr);
  ASSERT_TRUE(nothing.has_value());
  EXPECT_FALSE(nothing->Matches({}));

  auto everything = Selector::FromJson(Json::object());
  ASSERT_TRUE(everything.has_value());
  EXPECT_TRUE(everything->Matches({{"a", "b"}}));

  auto sel = Selector::FromJson(Json::parse(R"({
    "matchLabels": {"team": "a"},
    "matchExpressions": [
      {"key": "env", "operator": "In", "values": ["prod", "stage"]},
      {"key": "legacy", "operator": "DoesNotExist"},
      {"key": "zone", "operator": "NotIn", "values": ["x"]},
      {"key": "team", "operator": "Exists"}
    ]})"));
  ASSERT_TRUE(sel.has_value()) << sel.error().Message();
  // legacy and zone are absent, which satisfies both DoesNotExist and NotIn.
  EXPECT_TRUE(sel->Matches({{"team", "a"}, {"env", "prod"}}));
  EXPECT_FALSE(sel->Matches({{"team", "a"}, {"env", "dev"}}));
  EXPECT_FALSE(sel->Matches({{"team", "a"}, {"env", "prod"}, {"legacy", "1"}}));
  EXPECT_FALSE(sel->Matches({{"team", "a"}, {"env", "prod"}, {"zone", "x"}}));
  // The order follows the key, so !legacy sorts under "l" between env and team. The two
  // requirements on team are both kept, not merged.
  EXPECT_EQ(sel->String(), "env in (prod,stage),!legacy,team=a,team,zone notin (x)");

  // In needs at least one value, Exists must have none, and Like is not a known operator.
  EXPECT_FALSE(Selector::FromJson(Json::parse(R"({"matchExpressions":[{"key":"a","operator":"In"}]})")).has_value());
  EXPECT_FALSE(
      Selector::FromJson(Json::parse(R"({"matchExpressions":[{"key":"a","operator":"Exists","values":["x"]}]})"))
          .has_value());
  EXPECT_FALSE(Selector::FromJson(Json::parse(R"({"matchExpressions":[{"key":"a","operator":"Like"}]})")).has_value());
}

TEST(FieldSelectorTest, SupportsNameAndNamespaceOnly) {
  auto sel = FieldSelector::Parse("metadata.name=a,metadata.namespace!=kube-system");
  ASSERT_TRUE(sel.has_value());
  EXPECT_TRUE(sel->Matches("a", "default"));
  EXPECT_FALSE(sel->Matches("a", "kube-system"));
  EXPECT_FALSE(sel->Matches("b", "default"));
  // This is the value that an equality requirement pins the field to.
  EXPECT_EQ(sel->RequiredValue("metadata.name"), "a");
  // An empty namespace passes because this selector puts no condition on it.
  EXPECT_TRUE(FieldSelector::Parse("metadata.name==a")->Matches("a", ""));
  EXPECT_TRUE(FieldSelector::Parse("")->Empty());

  auto bad = FieldSelector::Parse("spec.nodeName=x");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "field label not supported: spec.nodeName");
}

}  // namespace
}  // namespace kube
