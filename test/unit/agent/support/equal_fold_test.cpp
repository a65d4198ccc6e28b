#include "support/equal_fold.h"

#include <gtest/gtest.h>

namespace rulewarden::support {
namespace {

TEST(EqualFoldASCIITest, FoldsASCIIAndTheTwoNonASCIIRunesThatFoldOntoASCII) {
  struct Case {
    const char* text;
    const char* ascii;
    bool equal;
  } cases[] = {
      {"resource_uid", "resource_uid", true},
      {"RESOURCE_Uid", "resource_uid", true},
      {"Resource_UID", "RESOURCE_uid", true},
      {"re\xC5\xBFource_uid", "resource_uid", true},  // U+017F LONG S folds onto s
      {"RE\xC5\xBFOURCE_UID", "resource_uid", true},
      {"\xE2\x84\xAA"
       "ind",
       "kind", true},  // U+212A KELVIN SIGN folds onto k
      {"\xE2\x84\xAA"
       "IND",
       "KIND", true},
      {"\xE2\x84\xAA"
       "ind",
       "sind", false},                 // onto k only
      {"\xC5\xBFind", "kind", false},  // onto s only
      {"\xC4\xB0"
       "d",
       "id", false},  // U+0130 has no simple fold onto i
      {"\xC4\xB1"
       "d",
       "id", false},  // nor has U+0131
      {"\xC1\xB3"
       "id",
       "sid", false},            // overlong "s" is malformed, not "s"
      {"\xE2\x84", "k", false},  // cut sequence
      {"\xC5", "s", false},
      {"resource_ui", "resource_uid", false},
      {"resource_uidd", "resource_uid", false},
      {"resource-uid", "resource_uid", false},  // '-' and '_' differ by no case
      {"", "", true},
      {"", "a", false},
      {"@", "`", false},  // neighbours of the letter ranges
      {"[", "{", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualFoldASCII(c.text, c.ascii), c.equal) << '"' << c.text << "\" vs \"" << c.ascii << '"';
  }
}

}  // namespace
}  // namespace rulewarden::support
