// The nesting bound of the JSON parser: outside input nested deeper than the API server
// accepts is refused before any tree is built, so no walk over a decoded tree can exhaust
// a thread's stack.
#include <gtest/gtest.h>

#include "kube/core/json.h"

namespace kube {
namespace {

std::string nested(int depth, char open = '[', char close = ']') {
  return std::string(depth, open) + std::string(depth, close);
}

TEST(ParseJsonDepthTest, RefusesTextNestedDeeperThanTheBound) {
  struct Case {
    const char* name;
    std::string text;
    int max_depth;
    bool accepted;
  };
  std::string objects;
  for (int i = 0; i < 11; ++i) objects += "{\"k\":";
  objects += "1" + std::string(11, '}');
  const std::vector<Case> cases{
      {"lists at the bound", nested(10), 10, true},
      {"lists one past it", nested(11), 10, false},
      {"maps one past it", objects, 10, false},
      {"brackets inside strings do not count", "[\"" + nested(50) + "\"]", 10, true},
      {"an escaped quote does not end the string", R"(["\"[[[[[[[[[[[[", 1])", 1, true},
      {"the default bound", nested(kMaxJsonDepth + 1), kMaxJsonDepth, false},
      {"a hundred thousand levels", nested(100000), kMaxJsonDepth, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = ParseJson(c.text, c.max_depth);
    EXPECT_EQ(parsed.has_value(), c.accepted);
    if (!c.accepted) {
      EXPECT_TRUE(parsed.error().Is(ErrorKind::Invalid));
      EXPECT_EQ(parsed.error().Message(), "JSON nested deeper than " + std::to_string(c.max_depth) + " levels");
    }
  }
}

TEST(ParseJsonDepthTest, UnbalancedTextIsStillTheParsersError) {
  auto parsed = ParseJson("[[[");
  ASSERT_FALSE(parsed);
  EXPECT_NE(parsed.error().Message().find("parse error"), std::string::npos) << parsed.error().Message();
}

}  // namespace
}  // namespace kube
