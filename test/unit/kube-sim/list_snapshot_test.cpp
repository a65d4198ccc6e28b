/*
 * Checks that a list read over several HTTP requests stays fixed at one revision while objects
 * change in between. The fixture seeds four configmaps and writes through the same client that the
 * tests read with. The tests first take a page or a resourceVersion, then write, then read again,
 * so the order of the steps gives each expectation its meaning. A POST to the forget-history path
 * makes the old revisions unreadable, after which such reads must answer 410.
 */
#include "api_server.h"
#include "in_process_sim.h"

#include <gtest/gtest.h>
#include <httplib.h>

// Lists read at one revision over HTTP: continue pages at their first page's, exact reads
// at the one asked for, for as long as the history covers it.

namespace kube::sim {
namespace {

class ListSnapshotTest : public InProcessSimTest {
 protected:
  // Every test starts from a=1, b=1, c=1 and d=1. A fatal assertion in the base SetUp only returns
  // from that function, so without the check the loop would go on with a cli_ that may still be
  // null.
  void SetUp() override {
    InProcessSimTest::SetUp();
    if (HasFatalFailure()) return;
    for (const char* name : {"a", "b", "c", "d"}) put(name, "1");
  }

  // Creates or overwrites the configmap with data.v = value.
  void put(const std::string& name, const std::string& value) {
    // The strings go into the JSON unescaped, so names and values must hold no quotes or
    // backslashes.
    const std::string body = R"({"metadata":{"name":")" + name + R"("},"data":{"v":")" + value + R"("}})";
    // A 404 means the object does not exist yet, and it is then created by a POST to the
    // collection.
    auto r = cli_->Put(path + "/" + name, body, "application/json");
    if (r->status == 404) r = cli_->Post(path, body, "application/json");
    ASSERT_TRUE(r->status == 200 || r->status == 201) << r->body;
  }
  void remove(const std::string& name) { ASSERT_EQ(cli_->Delete(path + "/" + name)->status, 200); }

  // An empty query lists everything at the latest revision. Refusals come back the same way, with
  // the Status object as the Json, so that callers can read its reason and continue token.
  std::pair<int, Json> get(const std::string& query) {
    auto r = cli_->Get(path + "?" + query);
    return {r->status, Json::parse(r->body)};
  }
  // "name=value" of each item, in order.
  static std::vector<std::string> items(const Json& list) {
    std::vector<std::string> out;
    for (const auto& i : list["items"]) {
      out.push_back(i["metadata"]["name"].get<std::string>() + "=" + i["data"]["v"].get<std::string>());
    }
    return out;
  }

  const std::string path = "/api/v1/namespaces/default/configmaps";
};

TEST_F(ListSnapshotTest, ContinuePagesReadAtTheFirstPagesRevision) {
  auto [code, first] = get("limit=2");
  ASSERT_EQ(code, 200);
  const std::string rv = first["metadata"]["resourceVersion"];
  EXPECT_EQ(items(first), (std::vector<std::string>{"a=1", "b=1"}));
  EXPECT_EQ(first["metadata"]["remainingItemCount"], 2);

  // Changes after the first page: none of them shows in the rest of this list.
  remove("c");
  // With c removed, these add a changed object, one that sorts between b and c, and one past the
  // old end, all in the part still to be read.
  put("d", "2");
  put("bb", "1");
  put("e", "1");
  auto [code2, rest] = get("continue=" + first["metadata"]["continue"].get<std::string>());
  ASSERT_EQ(code2, 200) << rest.dump();
  EXPECT_EQ(items(rest), (std::vector<std::string>{"c=1", "d=1"}));
  EXPECT_EQ(rest["metadata"]["resourceVersion"], rv);
  EXPECT_FALSE(rest["metadata"].contains("continue"));

  // A new list sees them.
  EXPECT_EQ(items(get("").second), (std::vector<std::string>{"a=1", "b=1", "bb=1", "d=2", "e=1"}));
}

TEST_F(ListSnapshotTest, AContinueTokenPastTheHistoryExpiresWithOneForTheRest) {
  // The token stands after a, so b comes next, and its change to 2 tells which revision a later
  // page was read at.
  auto first = get("limit=1").second;
  put("b", "2");
  ASSERT_EQ(cli_->Post("/sim/forget-history", "", "application/json")->status, 200);

  auto [code, expired] = get("limit=1&continue=" + first["metadata"]["continue"].get<std::string>());
  ASSERT_EQ(code, 410);
  EXPECT_EQ(expired["reason"], "Expired");
  EXPECT_EQ(expired["message"],
            "The provided continue parameter is too old to display a consistent list result. You can start a new "
            "list without the continue parameter, or use the continue token in this response to retrieve the "
            "remainder of the results. Continuing with the provided token results in an inconsistent list - objects "
            "that were created, modified, or deleted between the time the first chunk was returned and now may show "
            "up in the list.");
  ASSERT_TRUE(expired["metadata"]["continue"].is_string());

  // The token in the refusal goes on from the same place, at the latest revision.
  auto [code2, rest] = get("continue=" + expired["metadata"]["continue"].get<std::string>());
  ASSERT_EQ(code2, 200) << rest.dump();
  // Seeing b=2 shows the move to the latest revision, and the missing a shows that the position
  // was kept.
  EXPECT_EQ(items(rest), (std::vector<std::string>{"b=2", "c=1", "d=1"}));
}

TEST_F(ListSnapshotTest, ResourceVersionMatchReadsExactlyOrNotOlder) {
  const std::string rv = get("").second["metadata"]["resourceVersion"];
  remove("a");
  put("b", "2");
  put("e", "1");
  const std::string latest = get("").second["metadata"]["resourceVersion"];
  const std::vector<std::string> then = {"a=1", "b=1", "c=1", "d=1"};
  const std::vector<std::string> now = {"b=2", "c=1", "d=1", "e=1"};

  struct Case {
    std::string query;
    std::vector<std::string> items;
    std::string rv;
  };
  // The limit of 10 exceeds the four items, so it changes how the resourceVersion is read without
  // cutting the list.
  for (const auto& c : {Case{"resourceVersion=" + rv + "&resourceVersionMatch=Exact", then, rv},
                        Case{"resourceVersion=" + rv + "&resourceVersionMatch=Exact&limit=10", then, rv},
                        // A resourceVersion with a limit and no match is read exactly too.
                        Case{"resourceVersion=" + rv + "&limit=10", then, rv},
                        Case{"resourceVersion=" + rv + "&resourceVersionMatch=NotOlderThan", now, latest},
                        Case{"resourceVersion=" + rv, now, latest}}) {
    SCOPED_TRACE(c.query);
    auto [code, list] = get(c.query);
    ASSERT_EQ(code, 200) << list.dump();
    EXPECT_EQ(items(list), c.items);
    EXPECT_EQ(list["metadata"]["resourceVersion"], c.rv);
  }

  // The exact read at rv now fails, while NotOlderThan is satisfied by the current state. Nothing
  // was written after latest was taken, so that revision can still be read exactly.
  ASSERT_EQ(cli_->Post("/sim/forget-history", "", "application/json")->status, 200);
  auto [code, expired] = get("resourceVersion=" + rv + "&resourceVersionMatch=Exact");
  ASSERT_EQ(code, 410);
  EXPECT_EQ(expired["reason"], "Expired");
  EXPECT_EQ(expired["message"], "The resourceVersion for the provided list is too old.");
  EXPECT_EQ(get("resourceVersion=" + rv + "&resourceVersionMatch=NotOlderThan").first, 200);
  EXPECT_EQ(get("resourceVersion=" + latest + "&resourceVersionMatch=Exact").first, 200);
}

}  // namespace
}  // namespace kube::sim
