/*
 * Covers turning level names into levels and back, and the level value that loggers share. Names
 * are matched without regard to case and nothing is trimmed or abbreviated, so unknown words come
 * back quoted in the error. Copies of an atomic level refer to one value, which lets a level be
 * changed after it was handed out.
 */
#include "kube/log/level.h"

#include <gtest/gtest.h>

namespace kube::log {
namespace {

TEST(LevelTest, ParsesNamesInAnyCaseAndEmptyAsInfo) {
  struct Case {
    std::string_view text;
    Level want;
  };
  const Case cases[] = {
      {"debug", Level::Debug},   {"DEBUG", Level::Debug}, {"Info", Level::Info},
      {"", Level::Info},         {"wArN", Level::Warn},   {"error", Level::Error},
      {"DPanic", Level::DPanic}, {"panic", Level::Panic}, {"FATAL", Level::Fatal},
  };
  for (const auto& c : cases) {
    auto level = ParseLevel(c.text);
    ASSERT_TRUE(level.has_value()) << c.text;
    EXPECT_EQ(*level, c.want) << c.text;
  }
}

TEST(LevelTest, RejectsOtherWordsWithQuotedValue) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  // " info" fails because spaces are not trimmed. In the last row the quote and the line break
  // must appear escaped in the message.
  const Case cases[] = {
      {"bogus", R"(unrecognized level: "bogus")"},   {"warning", R"(unrecognized level: "warning")"},
      {" info", R"(unrecognized level: " info")"},   {"1", R"(unrecognized level: "1")"},
      {"a\"b\n", R"(unrecognized level: "a\"b\n")"},
  };
  for (const auto& c : cases) {
    auto level = ParseLevel(c.text);
    ASSERT_FALSE(level.has_value()) << c.text;
    EXPECT_EQ(level.error().Message(), c.message);
  }
}

TEST(LevelTest, NamesFollowZap) {
  EXPECT_EQ(LevelName(Level::Debug), "debug");
  EXPECT_EQ(LevelName(Level::DPanic), "dpanic");
  // Levels below debug have no name and print their number.
  EXPECT_EQ(LevelName(static_cast<Level>(-2)), "Level(-2)");
  EXPECT_EQ(LevelName(static_cast<Level>(-10)), "Level(-10)");
}

TEST(LevelTest, AtomicLevelCopiesShareTheValue) {
  AtomicLevel level(Level::Info);
  AtomicLevel copy = level;
  EXPECT_FALSE(copy.Enabled(Level::Debug));
  level.SetLevel(Level::Debug);
  EXPECT_TRUE(copy.Enabled(Level::Debug));
  // Lower numbers are more verbose: -2 lies below Debug and stays off.
  EXPECT_FALSE(copy.Enabled(static_cast<Level>(-2)));
  EXPECT_EQ(copy.Current(), Level::Debug);
}

}  // namespace
}  // namespace kube::log
