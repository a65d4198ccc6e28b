// The storm faults of the admin API: a share of requests failed, reproducibly from a seed
// and sparing other clients; latency spikes; every injection counted; and a listener
// restart that cuts every connection and serves again on the same port with the same state.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <thread>

#include "api_server.h"

namespace kube::sim {
namespace {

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

  httplib::Client client(const std::string& user_agent = "storm-target/1.0") const {
    httplib::Client cli(host_, port_);
    cli.set_default_headers({{"User-Agent", user_agent}});
    return cli;
  }

  static Json body(const httplib::Result& r) { return Json::parse(r->body); }

  // Which of n gets of a ConfigMap list failed, by position.
  std::vector<int> failedOf(int n, const std::string& user_agent = "storm-target/1.0") const {
    auto cli = client(user_agent);
    std::vector<int> failed;
    for (int i = 0; i < n; ++i) {
      auto r = cli.Get("/api/v1/namespaces/default/configmaps");
      EXPECT_TRUE(r);
      if (r && r->status != 200) failed.push_back(i);
    }
    return failed;
  }

  std::unique_ptr<ApiServer> server_;
  std::string host_;
  int port_ = 0;
};

TEST_F(FaultModesTest, AShareOfMatchingRequestsFailsTheSameWayForTheSameSeedAndSparesOtherClients) {
  auto admin = client("test-admin");
  const std::string storm = R"({"resource":"configmaps","code":503,"probability":0.3,"seed":42,"userAgent":"storm-"})";
  ASSERT_EQ(admin.Post("/sim/faults", storm, "application/json")->status, 201);
  EXPECT_TRUE(failedOf(50, "the-test/1.0").empty());
  const auto first = failedOf(200);
  // Loose bounds: a share, neither none nor all.
  EXPECT_GT(first.size(), 20u);
  EXPECT_LT(first.size(), 120u);

  // Cleared and added again with the same seed, the same requests fail.
  ASSERT_EQ(admin.Delete("/sim/faults")->status, 200);
  ASSERT_EQ(admin.Post("/sim/faults", storm, "application/json")->status, 201);
  EXPECT_EQ(failedOf(200), first);
  ASSERT_EQ(admin.Delete("/sim/faults")->status, 200);
  EXPECT_TRUE(failedOf(20).empty());

  auto injected = body(admin.Get("/sim/state"))["faultsInjected"];
  EXPECT_EQ(injected.value("503", 0), static_cast<int>(2 * first.size()));
}

TEST_F(FaultModesTest, ConflictsAndThrottlingAnswerLikeTheRealServerAndAreCountedByKind) {
  auto cli = client();
  ASSERT_EQ(cli.Post("/api/v1/namespaces/default/configmaps", R"({"metadata":{"name":"a"}})", "application/json")
                ->status,
            201);
  ASSERT_EQ(cli.Post("/sim/faults", R"({"verb":"update","code":409,"probability":1,"count":2})", "application/json")
                ->status,
            201);
  ASSERT_EQ(cli.Post("/sim/faults", R"({"verb":"get","code":429,"retryAfterSeconds":1,"probability":1,"count":1})",
                     "application/json")
                ->status,
            201);
  auto got = cli.Get("/api/v1/namespaces/default/configmaps/a");
  EXPECT_EQ(got->status, 429);
  EXPECT_EQ(got->get_header_value("Retry-After"), "1");
  got = cli.Get("/api/v1/namespaces/default/configmaps/a");
  ASSERT_EQ(got->status, 200);
  for (int want : {409, 409, 200}) {
    auto put = cli.Put("/api/v1/namespaces/default/configmaps/a", got->body, "application/json");
    EXPECT_EQ(put->status, want);
    if (want == 409) {
      EXPECT_EQ(body(put)["reason"], "Conflict");
    }
  }
  ASSERT_EQ(cli.Post("/sim/close-watches", "", "application/json")->status, 200);
  ASSERT_EQ(cli.Post("/sim/forget-history", "", "application/json")->status, 200);
  EXPECT_EQ(body(cli.Get("/sim/state"))["faultsInjected"],
            Json({{"409", 2}, {"429", 1}, {"close-watches", 1}, {"forget-history", 1}}));
}

TEST_F(FaultModesTest, LatencySpikesDelayAShareOfRequestsAndFaultBodiesAreChecked) {
  auto cli = client();
  ASSERT_EQ(cli.Post("/sim/latency", R"({"milliseconds":1,"maxMilliseconds":3,"probability":0.5,"seed":7})",
                     "application/json")
                ->status,
            200);
  failedOf(40);
  const int spikes = body(cli.Get("/sim/state"))["faultsInjected"].value("latency", 0);
  EXPECT_GT(spikes, 0);
  EXPECT_LT(spikes, 40);

  for (const char* bad : {R"({"probability":1.5})", R"({"probability":0})", R"({"count":0})", R"({"code":42})",
                          R"({"verb":7})", R"({"probability":"half"})"}) {
    EXPECT_EQ(cli.Post("/sim/faults", bad, "application/json")->status, 400) << bad;
  }
  EXPECT_EQ(cli.Post("/sim/latency", R"({"milliseconds":"slow"})", "application/json")->status, 400);
  EXPECT_EQ(body(cli.Get("/sim/faults")), Json::array());
}

TEST_F(FaultModesTest, AListenerRestartCutsEveryConnectionAndServesTheSameStateOnTheSamePort) {
  auto cli = client();
  ASSERT_EQ(cli.Post("/api/v1/namespaces/default/configmaps", R"({"metadata":{"name":"kept"}})", "application/json")
                ->status,
            201);
  // A watch with no end of its own: only the cut ends it.
  std::atomic<bool> watchEnded = false;
  std::jthread watch([&] {
    auto w = client();
    w.set_read_timeout(120, 0);
    w.Get("/api/v1/namespaces/default/configmaps?watch=true", [](const char*, size_t) { return true; });
    watchEnded = true;
  });
  for (int i = 0; i < 500 && body(cli.Get("/sim/state"))["openWatches"] == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(cli.Post("/sim/restart-listener", R"({"downMilliseconds":200})", "application/json")->status, 202);
  for (int i = 0; i < 1000 && !watchEnded; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(watchEnded);

  Json state;
  for (int i = 0; i < 1000; ++i) {
    auto r = client().Get("/sim/state");
    if (r && r->status == 200) {
      state = body(r);
      if (state.value("listenerRestarts", 0) == 1) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(state["faultsInjected"]["restart-listener"], 1);
  auto kept = client().Get("/api/v1/namespaces/default/configmaps/kept");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->status, 200);
  EXPECT_EQ(state["openWatches"], 0);
}

}  // namespace
}  // namespace kube::sim
