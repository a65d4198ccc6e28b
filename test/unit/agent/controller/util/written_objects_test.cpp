/*
 * Checks the memory of past writes that lets a caller skip a write. Remember stores a desired
 * object together with the server's copy of it, and Unchanged later compares a new pair with what
 * was stored. The second test covers the bound on how many objects are held.
 */
#include "controller/util/written_objects.h"

#include <gtest/gtest.h>

namespace rulewarden::util {
namespace {

using kube::Json;

Json object(const std::string& name, Json spec) {
  return {{"apiVersion", "templates.gatekeeper.sh/v1"},
          {"kind", "ConstraintTemplate"},
          {"metadata", {{"name", name}, {"labels", {{"a", "1"}}}}},
          {"spec", std::move(spec)}};
}

TEST(WrittenObjectsTest, AServerDefaultedCopyOfTheLastWriteNeedsNoWrite) {
  WrittenObjects written;
  const Json desired = object("t", {{"x", 1}});
  // The extra legacySchema plays the part of a server default: desired and live differ from the
  // start, so comparing them directly would ask for a write each time.
  Json server_copy = object("t", {{"x", 1}, {"legacySchema", false}});
  server_copy["metadata"]["resourceVersion"] = "7";
  server_copy["status"] = {{"created", true}};
  EXPECT_FALSE(written.Unchanged(desired, server_copy)) << "nothing written yet";
  written.Remember(desired, server_copy);

  Json live = server_copy;
  live["metadata"]["resourceVersion"] = "9";  // a status write since, or a relist
  live["status"]["created"] = false;
  EXPECT_TRUE(written.Unchanged(desired, live));

  struct Case {
    const char* what;
    Json desired;
    Json live;
  };
  Json edited = server_copy;
  edited["spec"]["legacySchema"] = true;
  Json relabelled = server_copy;
  relabelled["metadata"]["labels"]["a"] = "2";
  // Each row changes one side of the remembered pair, and either side alone is enough to require a
  // write.
  const std::vector<Case> cases{
      {"a hand edit of the spec", desired, edited},
      {"a hand edit of the labels", desired, relabelled},
      {"a new desired object", object("t", {{"x", 2}}), server_copy},
      {"another object", object("u", {{"x", 1}}), server_copy},
      {"a field the desired object now sets",
       [&] {
         Json d = desired;
         d["data"] = "new";
         return d;
       }(),
       server_copy},
  };
  for (const auto& c : cases) EXPECT_FALSE(written.Unchanged(c.desired, c.live)) << c.what;
}

TEST(WrittenObjectsTest, KeepsTheMostRecentlyUsedWithinItsCapacity) {
  // With room for two, the order of use decides who goes: after a and b are remembered, the
  // successful Unchanged on a makes b the oldest, so remembering c pushes out b.
  WrittenObjects written(2);
  for (const char* name : {"a", "b"}) written.Remember(object(name, {}), object(name, {{"d", 1}}));
  EXPECT_TRUE(written.Unchanged(object("a", {}), object("a", {{"d", 1}})));  // a is now the most recent
  written.Remember(object("c", {}), object("c", {{"d", 1}}));
  EXPECT_EQ(written.Size(), 2u);
  EXPECT_TRUE(written.Unchanged(object("a", {}), object("a", {{"d", 1}})));
  EXPECT_FALSE(written.Unchanged(object("b", {}), object("b", {{"d", 1}}))) << "the least recently used went";
}

}  // namespace
}  // namespace rulewarden::util
