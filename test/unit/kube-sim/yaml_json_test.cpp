#include "yaml_json.h"

#include <gtest/gtest.h>

#include <string>

namespace kube::sim {
namespace {

TEST(YamlJsonTest, SplitsStreamsWhereTheApiServerDoes) {
  struct Case {
    const char* name;
    const char* yaml;
    const char* want;  // the documents as a JSON array
  };
  const Case cases[] = {
      {"one document", "a: 1\nb: [x, 'y']\n", R"([{"a":1,"b":["x","y"]}])"},
      {"separated", "a: 1\n---\nb: 2\n", R"([{"a":1},{"b":2}])"},
      {"leading marker and comment", "---\na: 1\n--- # next\nb: true\n", R"([{"a":1},{"b":true}])"},
      {"empty documents dropped", "---\n---\na: 1\n---\n", R"([{"a":1}])"},
      {"marker with content opens a document", "--- [1, 2]\n", R"([[1,2]])"},
      {"marker inside a line is text", "a: '---'\nb: x---\n", R"([{"a":"---","b":"x---"}])"},
      {"carriage returns", "a: 1\r\n---\r\nb: 2\r\n", R"([{"a":1},{"b":2}])"},
  };
  for (const auto& c : cases) {
    auto docs = YamlDocumentsToJson(c.yaml);
    ASSERT_TRUE(docs.has_value()) << c.name << ": " << docs.error().Message();
    EXPECT_EQ(Json(*docs), Json::parse(c.want)) << c.name;
  }
}

TEST(YamlJsonTest, MalformedDocumentsEndInAnErrorOrNothing) {
  for (const char* yaml : {"a: [1\n", "a: 1\n,b\n", "a: 1\n---\nb: {\n"}) {
    EXPECT_FALSE(YamlDocumentsToJson(yaml).has_value()) << yaml;
  }
  // yaml-cpp's multi-document loader never returned on a document that begins with ",";
  // one document at a time, it reads as empty.
  for (const char* yaml : {",x", ",b\n---\n,c\n"}) {
    auto docs = YamlDocumentsToJson(yaml);
    EXPECT_TRUE(!docs.has_value() || docs->empty()) << yaml;
  }
}

TEST(YamlJsonTest, AliasesExpandWithinBounds) {
  auto docs = YamlDocumentsToJson("base: &b {x: 1}\nuse: *b\nlist: [*b, *b]\n");
  ASSERT_TRUE(docs.has_value()) << docs.error().Message();
  EXPECT_EQ(Json(*docs), Json::parse(R"([{"base":{"x":1},"use":{"x":1},"list":[{"x":1},{"x":1}]}])"));

  // An anchor that holds an alias to itself is a cycle; nested aliases that multiply at each
  // step expand a few lines into billions of nodes. Both are refused, not walked.
  std::string laughs = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 10; ++i) {
    laughs += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int j = 0; j < 10; ++j) laughs += (j ? ", *a" : "*a") + std::to_string(i - 1);
    laughs += "]\n";
  }
  for (const std::string& yaml : {std::string("a: &b {x: [1, y: *b]}\n"), laughs}) {
    EXPECT_FALSE(YamlDocumentsToJson(yaml).has_value()) << yaml;
  }
}

}  // namespace
}  // namespace kube::sim
