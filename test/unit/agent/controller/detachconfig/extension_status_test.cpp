// This agent's entry in a DetachConfig's status: found by exact name, the first of several
// taken, and set without disturbing any other extension's entry.
#include "controller/detachconfig/extension_status.h"

#include <gtest/gtest.h>

namespace rulewarden::detachconfig {
namespace {

using intents::v1alpha1::DetachConfigSpec;
using intents::v1alpha1::DetachConfigStatus;
using intents::v1alpha1::ExtensionStatus;

TEST(ExtensionStatusTest, NamesMatchExactly) {
  DetachConfigSpec spec;
  // Three near misses: another case, a longer name and a leading space. None may count as this
  // agent, since matching neither folds case nor trims.
  spec.Extensions = {{"Rulewarden", {}}, {"rulewarden-x", {}}, {" rulewarden", {}}};
  EXPECT_FALSE(NamesExtension(spec, "rulewarden"));
  spec.Extensions.push_back({"rulewarden", {}});
  EXPECT_TRUE(NamesExtension(spec, "rulewarden"));
}

// Each case sets the same entry, done, on a list and compares the whole list afterwards, so a
// touched neighbour or a changed order fails as well.
TEST(ExtensionStatusTest, SetChangesOnlyTheFirstEntryOfItsName) {
  const ExtensionStatus other{"other", "Failed", "theirs"};
  const ExtensionStatus done{"rulewarden", "Succeeded", ""};
  struct Case {
    std::string what;
    std::vector<ExtensionStatus> before;
    std::vector<ExtensionStatus> after;
    bool changed;
  };
  const std::vector<Case> cases = {
      {"absent: appended after the others", {other}, {other, done}, true},
      {"present: replaced in place", {{"rulewarden", "Failed", "x"}, other}, {done, other}, true},
      {"twice: only the first replaced",
       {other, {"rulewarden", "Failed", "x"}, {"rulewarden", "Unspecified", "y"}},
       {other, done, {"rulewarden", "Unspecified", "y"}},
       true},
      {"already equal: unchanged", {other, done}, {other, done}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DetachConfigStatus status{c.before};
    // The return value tells whether the status was changed; it is false when the first entry of
    // that name already equals the new one.
    EXPECT_EQ(SetExtensionStatus(status, done), c.changed);
    EXPECT_EQ(status.ExtensionStatuses, c.after);
    // With the name present twice, the lookup must return the entry that was just set and not the
    // stale second one.
    const ExtensionStatus* found = FindExtensionStatus(status, "rulewarden");
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(*found, done);
  }
}

}  // namespace
}  // namespace rulewarden::detachconfig
