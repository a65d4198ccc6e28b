#include "kube/client/json_framer.h"

#include <gtest/gtest.h>

#include <vector>

namespace kube {
namespace {

std::vector<std::string> frameAll(const std::string& stream, std::size_t chunk) {
  JsonFramer framer;
  std::vector<std::string> out;
  for (std::size_t i = 0; i < stream.size(); i += chunk) {
    framer.Append(std::string_view(stream).substr(i, chunk));
    while (true) {
      auto next = framer.Next();
      EXPECT_TRUE(next);
      if (!next || !*next) break;
      out.push_back(**next);
    }
  }
  EXPECT_FALSE(framer.HasPartial());
  return out;
}

TEST(JsonFramerTest, SplitsConsecutiveObjectsWhateverTheChunking) {
  // Braces and escaped quotes inside strings must not end an object early.
  std::string a = R"({"type":"ADDED","object":{"data":{"k":"} { \" ]"},"list":[1,{"x":[]}]}})";
  std::string b = R"({"type":"DELETED","object":{"note":"back\\slash\\"}})";
  std::string stream = a + "\n" + b + "\r\n  " + a;
  for (std::size_t chunk : {1u, 2u, 7u, 64u, 100000u}) {
    EXPECT_EQ(frameAll(stream, chunk), (std::vector<std::string>{a, b, a})) << "chunk " << chunk;
  }
}

TEST(JsonFramerTest, KeepsPartialObjectAndRejectsNonObjects) {
  JsonFramer framer;
  framer.Append(R"({"type":"ADD)");
  EXPECT_FALSE(*framer.Next());
  EXPECT_TRUE(framer.HasPartial());
  framer.Append(R"(ED"} [1])");
  EXPECT_EQ(**framer.Next(), R"({"type":"ADDED"})");
  EXPECT_FALSE(framer.Next());
}

TEST(JsonFramerTest, RefusesObjectsLargerThanTheBound) {
  // One that never closes fails once it passes the bound, not when memory runs out.
  JsonFramer open(16);
  open.Append(R"({"type":"ADDED",)");
  EXPECT_FALSE(*open.Next());
  open.Append(R"("object":{)");
  auto next = open.Next();
  ASSERT_FALSE(next);
  EXPECT_NE(next.error().Message().find("larger than 16 bytes"), std::string::npos);

  // Objects up to the bound frame as usual; a whole one past it fails too.
  JsonFramer whole(16);
  whole.Append(R"({"type":"ADDED"} {"type":"DELETED"})");
  EXPECT_EQ(**whole.Next(), R"({"type":"ADDED"})");
  EXPECT_FALSE(whole.Next());
}

}  // namespace
}  // namespace kube
