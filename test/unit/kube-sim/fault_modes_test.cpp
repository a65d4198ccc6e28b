// The storm faults of the admin API: a share of requests failed, reproducibly from a seed
// and sparing other clients; latency spikes; every injection counted; and a listener
// restart that cuts every connection and serves again on the same port with the same state.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <functional>
#include <thread>

#include "api_server.h"

namespace kube::sim {
namespace {

// Runs each test against a server of its own, so the faults and counters of one test cannot reach
// another. Faults are set and read through the same HTTP port that they act on.
class FaultModesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SimOptions options;
    options.insecureHttp = true;
    auto server = ApiServer::Create(options);
    ASSERT_TRUE(server) << server.error().Message();
    server_ = std::move(*server);
    ASSERT_TRUE(server_->Start());
    auto address = server_->Address();
    host_ = address.substr(0, address.rfind(':'));
    port_ = std::stoi(address.substr(address.rfind(':') + 1));
  }

  // The User-Agent is what a fault can select clients by. The default is the one the storm test
  // aims at.
  httplib::Client client(const std::string& user_agent = "storm-target/1.0") const {
    httplib::Client cli(host_, port_);
    cli.set_default_headers({{"User-Agent", user_agent}});
    return cli;
  }

  static Json body(const httplib::Result& r) { return Json::parse(r->body); }

  // Which of n gets of a ConfigMap list failed, by position.
  std::vector<int> failedOf(int n, const std::string& user_agent = "storm-target/1.0") const {
    // One client sends the requests one after another, so a position in the result always means
    // the same request in the sequence. Parallel requests would make two runs impossible to
    // compare.
    auto cli = client(user_agent);
    std::vector<int> failed;
    for (int i = 0; i < n; ++i) {
      auto r = cli.Get("/api/v1/namespaces/default/configmaps");
      EXPECT_TRUE(r);
      // A request without any answer fails the test in the line above and is not listed as a
      // position.
      if (r && r->status != 200) failed.push_back(i);
    }
    return failed;
  }

  std::unique_ptr<ApiServer> server_;
  std::string host_;
  int port_ = 0;
};

TEST_F(FaultModesTest, AShareOfMatchingRequestsFailsTheSameWayForTheSameSeedAndSparesOtherClients) {
  // The admin requests go out under another name, which the fault's "storm-" does not match.
  auto admin = client("test-admin");
  const std::string storm = R"({"resource":"configmaps","code":503,"probability":0.3,"seed":42,"userAgent":"storm-"})";
  ASSERT_EQ(admin.Post("/sim/faults", storm, "application/json")->status, 201);
  // These 50 requests come before the first storm run but not before the second. As both runs must
  // fail at the same positions, requests from clients that are spared must not advance the seeded
  // sequence.
  EXPECT_TRUE(failedOf(50, "the-test/1.0").empty());
  const auto first = failedOf(200);
  // Loose bounds: a share, neither none nor all.
  EXPECT_GT(first.size(), 20u);
  // A probability of 0.3 over 200 requests gives about 60 failures.
  EXPECT_LT(first.size(), 120u);

  // Cleared and added again with the same seed, the same requests fail.
  ASSERT_EQ(admin.Delete("/sim/faults")->status, 200);
  ASSERT_EQ(admin.Post("/sim/faults", storm, "application/json")->status, 201);
  // Equal positions are expected because adding the fault again starts its sequence over from the
  // seed.
  EXPECT_EQ(failedOf(200), first);
  ASSERT_EQ(admin.Delete("/sim/faults")->status, 200);
  EXPECT_TRUE(failedOf(20).empty());

  auto injected = body(admin.Get("/sim/state"))["faultsInjected"];
  // Clearing the faults does not reset the counters, so both runs are in the sum: twice the size
  // of the first.
  EXPECT_EQ(injected.value("503", 0), static_cast<int>(2 * first.size()));
}

TEST_F(FaultModesTest, ConflictsAndThrottlingAnswerLikeTheRealServerAndAreCountedByKind) {
  auto cli = client();
  ASSERT_EQ(
      cli.Post("/api/v1/namespaces/default/configmaps", R"({"metadata":{"name":"a"}})", "application/json")->status,
      201);
  ASSERT_EQ(
      cli.Post("/sim/faults", R"({"verb":"update","code":409,"probability":1,"count":2})", "application/json")->status,
      201);
  ASSERT_EQ(cli.Post("/sim/faults", R"({"verb":"get","code":429,"retryAfterSeconds":1,"probability":1,"count":1})",
                     "application/json")
                ->status,
            201);
  // Uses up the single 429, so the next get is answered normally and supplies the body for the
  // PUTs.
  auto got = cli.Get("/api/v1/namespaces/default/configmaps/a");
  EXPECT_EQ(got->status, 429);
  EXPECT_EQ(got->get_header_value("Retry-After"), "1");
  got = cli.Get("/api/v1/namespaces/default/configmaps/a");
  ASSERT_EQ(got->status, 200);
  // A plain injected conflict leaves the object alone. The same body with the same resourceVersion
  // is therefore accepted once the count of 2 is used up.
  for (int want : {409, 409, 200}) {
    auto put = cli.Put("/api/v1/namespaces/default/configmaps/a", got->body, "application/json");
    EXPECT_EQ(put->status, want);
    if (want == 409) {
      EXPECT_EQ(body(put)["reason"], "Conflict");
    }
  }
  ASSERT_EQ(cli.Post("/sim/close-watches", "", "application/json")->status, 200);
  ASSERT_EQ(cli.Post("/sim/forget-history", "", "application/json")->status, 200);
  // The comparison is with the whole object, so a counter of any other kind would fail it. The
  // admin calls that close watches and forget history are counted as well.
  EXPECT_EQ(body(cli.Get("/sim/state"))["faultsInjected"],
            Json({{"409", 2}, {"429", 1}, {"close-watches", 1}, {"forget-history", 1}}));
}

// A stale conflict is a real one: another writer moved the object on, so resending the same
// body conflicts again and only a fresh read gets through, for each form of write.
TEST_F(FaultModesTest, AStaleConflictMovesTheObjectOnSoOnlyAFreshReadGetsThrough) {
  struct Case {
    const char* name;
    const char* fault;
    // Sends a write based on the object as it was read, including its resourceVersion. Whether
    // that version is still current decides between 409 and 200.
    std::function<httplib::Result(httplib::Client&, const Json& read)> write;
  };
  const std::string quota = "/api/v1/namespaces/default/resourcequotas/q";
  const std::vector<Case> cases = {
      {"update", R"({"verb":"update","subresource":"","code":409,"stale":true})",
       [&](httplib::Client& c, const Json& read) {
         // Works on a copy, because the test sends the same `read` twice and also compares with
         // it.
         Json o = read;
         o["spec"]["hard"]["pods"] = "7";
         return c.Put(quota, o.dump(), "application/json");
       }},
      {"status update", R"({"verb":"update","subresource":"status","code":409,"stale":true})",
       [&](httplib::Client& c, const Json& read) {
         Json o = read;
         o["status"]["used"]["pods"] = "1";
         return c.Put(quota + "/status", o.dump(), "application/json");
       }},
      {"patch", R"({"verb":"patch","code":409,"stale":true})",
       [&](httplib::Client& c, const Json& read) {
         // The resourceVersion has to be in the patch, since a patch without one is not checked
         // against the version and would not conflict when sent again.
         Json patch = {
             {"metadata", {{"resourceVersion", read["metadata"]["resourceVersion"]}, {"labels", {{"l", "v"}}}}}};
         return c.Patch(quota, patch.dump(), "application/merge-patch+json");
       }},
  };
  auto cli = client();
  ASSERT_EQ(cli.Post("/api/v1/namespaces/default/resourcequotas",
                     R"({"metadata":{"name":"q"},"spec":{"hard":{"pods":"5"}}})", "application/json")
                ->status,
            201);
  // The cases share one quota, so each round starts with a fresh read.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json read = body(cli.Get(quota));
    const std::string readRV = read["metadata"]["resourceVersion"];
    // Armed after the read, so that the version just read is the one the fault makes stale. None
    // of these faults gives a count, and each fires once.
    ASSERT_EQ(cli.Post("/sim/faults", c.fault, "application/json")->status, 201);

    auto first = c.write(cli, read);
    ASSERT_EQ(first->status, 409);
    EXPECT_EQ(body(first)["reason"], "Conflict");
    EXPECT_EQ(body(first)["message"],
              "Operation cannot be fulfilled on resourcequotas \"q\": the object has been modified; please apply "
              "your changes to the latest version and try again");
    EXPECT_EQ(body(first)["details"], (Json{{"name", "q"}, {"kind", "resourcequotas"}}));
    Json moved = body(cli.Get(quota));
    EXPECT_NE(moved["metadata"]["resourceVersion"], readRV);
    // With the old version put back, the two objects must be equal in all other fields.
    moved["metadata"]["resourceVersion"] = readRV;
    EXPECT_EQ(moved, read) << "only the resourceVersion moves";
    // Watchers see the rewrite as another writer's change.
    auto events =
        cli.Get("/api/v1/namespaces/default/resourcequotas?watch=true&timeoutSeconds=1&resourceVersion=" + readRV);
    // The watch starts at the version from the read, so its first event is the rewrite. The one
    // second timeout ends the stream and lets the Get return; events are separated by newlines,
    // and the first line is enough.
    EXPECT_EQ(Json::parse(events->body.substr(0, events->body.find('\n')))["type"], "MODIFIED");

    // Sends exactly what was sent before. No fault is left, so this 409 comes from the version
    // check.
    EXPECT_EQ(c.write(cli, read)->status, 409) << "the fault is spent: the conflict is real now";
    EXPECT_EQ(c.write(cli, body(cli.Get(quota)))->status, 200);
  }
  // One for each case. The real conflicts that followed are not counted as injected.
  EXPECT_EQ(body(cli.Get("/sim/state"))["faultsInjected"], Json({{"409-stale", 3}}));
}

TEST_F(FaultModesTest, AStaleConflictWithoutAnObjectToMoveOnAnswersAsAPlainOne) {
  auto cli = client();
  // No verb is given, so the fault meets both the create and the update below. Neither has a
  // stored object to rewrite: the first is about to be created and the second does not exist.
  ASSERT_EQ(cli.Post("/sim/faults", R"({"code":409,"stale":true,"count":2})", "application/json")->status, 201);
  auto created = cli.Post("/api/v1/namespaces/default/configmaps", R"({"metadata":{"name":"a"}})", "application/json");
  EXPECT_EQ(created->status, 409);
  EXPECT_EQ(body(created)["message"], "injected fault: 409");
  auto missing =
      cli.Put("/api/v1/namespaces/default/configmaps/none", R"({"metadata":{"name":"none"}})", "application/json");
  EXPECT_EQ(missing->status, 409);
  EXPECT_EQ(body(missing)["message"], "injected fault: 409");
  // Both are counted as plain conflicts, without a "409-stale" entry.
  EXPECT_EQ(body(cli.Get("/sim/state"))["faultsInjected"], Json({{"409", 2}}));
  // The injected answer took the place of the create, so nothing was stored. The count of 2 is
  // spent by now and this get is not hit.
  EXPECT_EQ(cli.Get("/api/v1/namespaces/default/configmaps/a")->status, 404);
}

TEST_F(FaultModesTest, LatencySpikesDelayAShareOfRequestsAndFaultBodiesAreChecked) {
  auto cli = client();
  ASSERT_EQ(cli.Post("/sim/latency", R"({"milliseconds":1,"maxMilliseconds":3,"probability":0.5,"seed":7})",
                     "application/json")
                ->status,
            200);
  // Called for its 40 requests; the result is not needed, as a delayed request still succeeds.
  failedOf(40);
  const int spikes = body(cli.Get("/sim/state"))["faultsInjected"].value("latency", 0);
  // With a probability of 0.5 the bounds only ask for some spikes but not 40 of them.
  EXPECT_GT(spikes, 0);
  EXPECT_LT(spikes, 40);

  // Covers values out of range, values of the wrong type, and `stale` without the code 409 it
  // belongs to. A probability of 0 or a count of 0 is refused too, as such a fault could never
  // fire.
  for (const char* bad : {R"({"probability":1.5})", R"({"probability":0})", R"({"count":0})", R"({"code":42})",
                          R"({"verb":7})", R"({"probability":"half"})", R"({"stale":true})",
                          R"({"code":503,"stale":true})", R"({"code":409,"stale":"yes"})"}) {
    EXPECT_EQ(cli.Post("/sim/faults", bad, "application/json")->status, 400) << bad;
  }
  EXPECT_EQ(cli.Post("/sim/latency", R"({"milliseconds":"slow"})", "application/json")->status, 400);
  // The refused bodies must not leave a fault behind.
  EXPECT_EQ(body(cli.Get("/sim/faults")), Json::array());
}

TEST_F(FaultModesTest, AListenerRestartCutsEveryConnectionAndServesTheSameStateOnTheSamePort) {
  auto cli = client();
  ASSERT_EQ(
      cli.Post("/api/v1/namespaces/default/configmaps", R"({"metadata":{"name":"kept"}})", "application/json")->status,
      201);
  // A watch with no end of its own: only the cut ends it.
  std::atomic<bool> watchEnded = false;
  // Declared after `watchEnded`, so it is destroyed and joined first, and the thread never writes
  // to a flag that is gone.
  std::jthread watch([&] {
    auto w = client();
    // Far longer than the 10 seconds this test waits for the end below, so the client's own
    // timeout cannot be mistaken for the cut.
    w.set_read_timeout(120, 0);
    w.Get("/api/v1/namespaces/default/configmaps?watch=true", [](const char*, size_t) { return true; });
    watchEnded = true;
  });
  // Waits up to 5 seconds for the watch to be open. A restart before that would have no watch to
  // cut.
  for (int i = 0; i < 500 && body(cli.Get("/sim/state"))["openWatches"] == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(cli.Post("/sim/restart-listener", R"({"downMilliseconds":200})", "application/json")->status, 202);
  for (int i = 0; i < 1000 && !watchEnded; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(watchEnded);

  Json state;
  // Each try uses a new client, and a failed connection is expected while the listener is down.
  for (int i = 0; i < 1000; ++i) {
    auto r = client().Get("/sim/state");
    if (r && r->status == 200) {
      state = body(r);
      // A 200 alone is not enough, since it may come from before the restart; the counter shows
      // that the restart has happened.
      if (state.value("listenerRestarts", 0) == 1) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(state["faultsInjected"]["restart-listener"], 1);
  auto kept = client().Get("/api/v1/namespaces/default/configmaps/kept");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->status, 200);
  // The server must have dropped the watch that was cut.
  EXPECT_EQ(state["openWatches"], 0);
}

}  // namespace
}  // namespace kube::sim
