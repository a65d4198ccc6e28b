/*
 * Checks how one desired condition is merged into an existing list, and when that merge counts as
 * a change. The table passes kNow as the clock so that stamps can be compared exactly, while the
 * second test leaves the clock out and can only bound the stamp. Each table row compares the whole
 * resulting list, so order and untouched entries are covered too.
 */
#include "controller/util/conditions.h"

#include <gtest/gtest.h>

namespace rulewarden::util {
namespace {

using namespace std::chrono;

// Three distinct instants let an expected time show its origin: kNow is a fresh stamp, while kOld
// and kOlder can only have come from a condition passed in.
const kube::Time kOld(sys_days{2024y / 1 / 1} + 10h);
const kube::Time kOlder(sys_days{2023y / 1 / 1} + 10h);
const kube::Time kNow(sys_days{2024y / 6 / 1} + 12h);

// The defaults describe one baseline condition, so a row spells out just what differs from it. Two
// calls with equal arguments compare equal, time included.
Condition cond(std::string type, std::string status, std::string reason = "R", std::string message = "M",
               kube::Time time = kOld, std::string severity = "") {
  return Condition{.Type = std::move(type),
                   .Status = std::move(status),
                   .Severity = std::move(severity),
                   .Reason = std::move(reason),
                   .Message = std::move(message),
                   .LastUpdateTime = time};
}

TEST(DesiredUpdatedConditionsTest, MergeCases) {
  struct Case {
    const char* name;
    std::vector<Condition> current;
    Condition desired;
    std::vector<Condition> want;
    bool changed;
  };
  // A differing status brings a new stamp; a differing status, reason or message is reported as a
  // change; a differing severity is copied silently. The desired condition's own time is not used:
  // in the equal row it is kNow but kOld stays, and in the changed status row it is kOlder but
  // kNow is stamped.
  const std::vector<Case> cases = {
      {"empty list gets the desired condition stamped now",
       {},
       cond("Ready", "True", "R", "M", kOlder),
       {cond("Ready", "True", "R", "M", kNow)},
       true},
      {"equal condition keeps its time and reports no change",
       {cond("Ready", "True")},
       cond("Ready", "True", "R", "M", kNow),
       {cond("Ready", "True")},
       false},
      {"changed reason keeps the time but reports a change",
       {cond("Ready", "True")},
       cond("Ready", "True", "R2"),
       {cond("Ready", "True", "R2", "M", kOld)},
       true},
      {"changed message keeps the time but reports a change",
       {cond("Ready", "True")},
       cond("Ready", "True", "R", "M2"),
       {cond("Ready", "True", "R", "M2", kOld)},
       true},
      {"changed status moves the time",
       {cond("Ready", "True")},
       cond("Ready", "False", "R", "M", kOlder),
       {cond("Ready", "False", "R", "M", kNow)},
       true},
      {"changed severity alone is carried but not reported",
       {cond("Ready", "True")},
       cond("Ready", "True", "R", "M", kNow, "Warning"),
       {cond("Ready", "True", "R", "M", kOld, "Warning")},
       false},
      {"other types keep place and content; a new type is appended",
       {cond("A", "True", "a", "a", kOlder), cond("B", "False")},
       cond("Ready", "Unknown"),
       {cond("A", "True", "a", "a", kOlder), cond("B", "False"), cond("Ready", "Unknown", "R", "M", kNow)},
       true},
      {"the match is replaced in place",
       {cond("A", "True", "a", "a", kOlder), cond("Ready", "True"), cond("B", "False")},
       cond("Ready", "True", "new"),
       {cond("A", "True", "a", "a", kOlder), cond("Ready", "True", "new", "M", kOld), cond("B", "False")},
       true},
      {"type comparison is exact",
       {cond("ready", "True")},
       cond("Ready", "True"),
       {cond("ready", "True"), cond("Ready", "True", "R", "M", kNow)},
       true},
      // Two conditions of one type (not written by the agent): both are replaced, the stamp
      // taken from the first with equal status carries on, and the last match decides.
      {"duplicates: stamp carries over, the last match decides",
       {cond("Ready", "True", "R", "M", kOlder), cond("Ready", "False", "x")},
       cond("Ready", "True"),
       {cond("Ready", "True", "R", "M", kOlder), cond("Ready", "True", "R", "M", kOlder)},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = c.current;
    auto got = DesiredUpdatedConditions(c.current, c.desired, kNow);
    EXPECT_EQ(got.Conditions, c.want);
    EXPECT_EQ(got.Changed, c.changed);
    EXPECT_EQ(c.current, before);  // the input is never modified
  }
}

TEST(DesiredUpdatedConditionsTest, DefaultsToTheCurrentTime) {
  // The real clock is read before and after the call, and the stamp must lie between the two. Both
  // bounds are inclusive because two readings may be equal.
  const auto before = kube::Time::Now();
  auto got = DesiredUpdatedConditions({}, cond("Ready", "True"));
  // This has to be fatal, since the next lines index the first element.
  ASSERT_EQ(got.Conditions.size(), 1u);
  EXPECT_GE(got.Conditions[0].LastUpdateTime, before);
  EXPECT_LE(got.Conditions[0].LastUpdateTime, kube::Time::Now());
}

}  // namespace
}  // namespace rulewarden::util
