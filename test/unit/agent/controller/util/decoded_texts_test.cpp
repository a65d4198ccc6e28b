// The kept decodes of intent texts: bounded by the bytes their trees take, oldest first
// out, large texts never kept, failures never kept.
#include "controller/util/decoded_texts.h"

#include <gtest/gtest.h>

namespace rulewarden::util {
namespace {

struct CountingDecoder {
  int calls = 0;
  DecodedTexts::Decoder Get() {
    return [this](const std::string& text) -> kube::Result<kube::Json> {
      ++calls;
      return kube::ParseJson(text);
    };
  }
};

// A JSON text of exactly n bytes.
std::string textOf(std::size_t n, char fill = 'a') { return "\"" + std::string(n - 2, fill) + "\""; }

TEST(DecodedTextsTest, KeepsDecodesWithinTheByteBudgetOldestOut) {
  CountingDecoder decoder;
  constexpr std::size_t kText = 100;
  const std::size_t cost = kText * (DecodedTexts::kTreeBytesPerTextByte + 1);
  DecodedTexts texts(decoder.Get(), 3 * cost);
  const std::string a = textOf(kText, 'a'), b = textOf(kText, 'b'), c = textOf(kText, 'c'), d = textOf(kText, 'd');

  for (const auto* t : {&a, &b, &c}) ASSERT_TRUE(texts.Decode(*t));
  EXPECT_EQ(decoder.calls, 3);
  ASSERT_EQ(*texts.Decode(a), *kube::ParseJson(a));  // kept: a is now the most recent
  EXPECT_EQ(decoder.calls, 3);
  EXPECT_EQ(texts.HeldBytes(), 3 * cost);

  ASSERT_TRUE(texts.Decode(d));  // pushes out b, the oldest
  EXPECT_EQ(texts.Size(), 3u);
  EXPECT_LE(texts.HeldBytes(), 3 * cost);
  for (const auto* t : {&a, &c, &d}) ASSERT_TRUE(texts.Decode(*t));
  EXPECT_EQ(decoder.calls, 4);
  ASSERT_TRUE(texts.Decode(b));
  EXPECT_EQ(decoder.calls, 5);
}

TEST(DecodedTextsTest, NeverKeepsATextLargerThanTheBudgetNorAFailure) {
  CountingDecoder decoder;
  DecodedTexts texts(decoder.Get(), 1000);
  const std::string large = textOf(500);
  ASSERT_TRUE(texts.Decode(large));
  ASSERT_TRUE(texts.Decode(large));
  EXPECT_EQ(decoder.calls, 2);
  EXPECT_EQ(texts.HeldBytes(), 0u);

  EXPECT_FALSE(texts.Decode("{bad"));
  EXPECT_FALSE(texts.Decode("{bad"));
  EXPECT_EQ(decoder.calls, 4);
  EXPECT_EQ(texts.Size(), 0u);
}

}  // namespace
}  // namespace rulewarden::util
