// The kept decodes of intent texts: one per intent, bounded by the bytes their trees take,
// least recently used out, large texts never kept, failures never kept.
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

TEST(DecodedTextsTest, KeepsOneDecodePerIntentWithinTheByteBudget) {
  CountingDecoder decoder;
  constexpr std::size_t kText = 100;
  const std::size_t cost = kText * (DecodedTexts::kTreeBytesPerTextByte + 1);
  DecodedTexts texts(decoder.Get(), 3 * cost);
  const std::string a = textOf(kText, 'a'), b = textOf(kText, 'b'), c = textOf(kText, 'c'), d = textOf(kText, 'd');

  ASSERT_TRUE(texts.Decode("p1", a));
  ASSERT_TRUE(texts.Decode("p2", b));
  ASSERT_TRUE(texts.Decode("p3", c));
  EXPECT_EQ(decoder.calls, 3);
  ASSERT_EQ(*texts.Decode("p1", a), *kube::ParseJson(a));  // kept: p1 is now the most recent
  EXPECT_EQ(decoder.calls, 3);
  EXPECT_EQ(texts.HeldBytes(), 3 * cost);

  // An edited intent's new text replaces its old one: texts that churn do not pile up.
  for (char fill : {'e', 'f', 'g', 'h'}) ASSERT_TRUE(texts.Decode("p3", textOf(kText, fill)));
  EXPECT_EQ(decoder.calls, 7);
  EXPECT_EQ(texts.Size(), 3u);
  ASSERT_TRUE(texts.Decode("p2", b));
  EXPECT_EQ(decoder.calls, 7);
  // The same text under another intent is that intent's own entry.
  ASSERT_TRUE(texts.Decode("p4", b));
  EXPECT_EQ(decoder.calls, 8);

  // p4 pushed out p1, the least recently used.
  EXPECT_EQ(texts.Size(), 3u);
  EXPECT_LE(texts.HeldBytes(), 3 * cost);
  ASSERT_TRUE(texts.Decode("p1", a));
  EXPECT_EQ(decoder.calls, 9);
  ASSERT_TRUE(texts.Decode("p4", d));
  EXPECT_EQ(decoder.calls, 10);
}

TEST(DecodedTextsTest, NeverKeepsATextLargerThanTheBudgetNorAFailure) {
  CountingDecoder decoder;
  DecodedTexts texts(decoder.Get(), 1000);
  ASSERT_TRUE(texts.Decode("p", textOf(50)));
  EXPECT_EQ(texts.Size(), 1u);
  const std::string large = textOf(500);
  ASSERT_TRUE(texts.Decode("p", large));  // replaces the small one, and is not kept
  ASSERT_TRUE(texts.Decode("p", large));
  EXPECT_EQ(decoder.calls, 3);
  EXPECT_EQ(texts.HeldBytes(), 0u);
  EXPECT_EQ(texts.Size(), 0u);

  EXPECT_FALSE(texts.Decode("q", "{bad"));
  EXPECT_FALSE(texts.Decode("q", "{bad"));
  EXPECT_EQ(decoder.calls, 5);
  EXPECT_EQ(texts.Size(), 0u);
}

}  // namespace
}  // namespace rulewarden::util
