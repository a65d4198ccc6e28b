// The manager with leader election on, against kube-sim: followers keep their cache and
// endpoints but run no leader runnable until they win the Lease, and losing it ends Start.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>

#include "kube/controller/manager.h"
#include "kube/leaderelection/lease_lock.h"
#include "support/eventually.h"
#include "support/kube_sim_suite.h"

namespace kube {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

class FlagRunnable : public Runnable {
 public:
  explicit FlagRunnable(bool needs_leader) : needs_leader_(needs_leader) {}
  Status Start(const Context& ctx) override {
    started = true;
    // Stays until the context ends, as a long-running component would, then reports success, so
    // the runnable itself is not a source of errors.
    ctx.Wait();
    return {};
  }
  bool NeedLeaderElection() const override { return needs_leader_; }
  std::atomic<bool> started = false;

 private:
  bool needs_leader_;
};

// One manager with a leader runnable and a follower runnable, run on a thread of its own.
struct Replica {
  std::unique_ptr<Manager> manager;
  std::shared_ptr<FlagRunnable> leader_work = std::make_shared<FlagRunnable>(true);
  std::shared_ptr<FlagRunnable> follower_work = std::make_shared<FlagRunnable>(false);
  // One context for each replica, so a test can stop one and leave the other running.
  std::pair<Context, CancelFunc> run = WithCancel(Context::Background());
  Status result;
  std::atomic<bool> returned = false;
  std::jthread runner;

  void Start() {
    runner = std::jthread([this] {
      result = manager->Start(run.first);
      // Set after the result is stored. Whoever sees true here may read the result without joining
      // the thread.
      returned = true;
    });
  }
  void Stop() {
    run.second();
    // Assigning an empty thread joins the old one, so the result can be read once Stop returns.
    // The cancel has to come first or the join would wait on a running manager. Stop can be called
    // again, as the destructor does after an explicit Stop.
    runner = {};
  }
  ~Replica() { Stop(); }

  // The status and body of a probe.
  // NOLINTNEXTLINE(readability-make-member-function-const): it sends a request; const would misstate it
  std::pair<int, std::string> Probe(const std::string& path) {
    std::string address = manager->HealthProbeAddress();
    httplib::Client client("127.0.0.1", std::stoi(address.substr(address.rfind(':') + 1)));
    auto response = client.Get(path);
    // Status 0 stands for no HTTP answer at all, so a test polling for 200 just tries again.
    if (!response) return {0, httplib::to_string(response.error())};
    return {response->status, response->body};
  }
};

class ManagerElectionSimTest : public testing::KubeSimSuite<ManagerElectionSimTest> {
 protected:
  ManagerOptions options() {
    ManagerOptions options;
    options.metrics_bind_address = "0";
    options.health_probe_bind_address = "127.0.0.1:0";
    options.leader_election = true;
    options.leader_election_namespace = "default";
    // The test's name gives each test a Lease of its own, while replicas within one test compete
    // for the same one. It is lowercased because Kubernetes does not accept capitals in a Lease
    // name.
    options.leader_election_id = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (auto& c : options.leader_election_id) c = static_cast<char>(std::tolower(c));
    // The order matters: retries every 100 ms leave room for about five attempts before the leader
    // gives up at 500 ms, and that is well before the Lease runs out for others at 1 s.
    options.lease_duration = 1s;
    options.renew_deadline = 500ms;
    options.retry_period = 100ms;
    return options;
  }

  std::unique_ptr<Replica> replica() {
    auto replica = std::make_unique<Replica>();
    auto config = sim_->RestConfig();
    EXPECT_TRUE(config) << config.error().Message();
    auto manager = Manager::New(*config, options());
    EXPECT_TRUE(manager) << manager.error().Message();
    replica->manager = std::move(*manager);
    EXPECT_TRUE(replica->manager->AddHealthzCheck("healthz", healthz::Ping));
    EXPECT_TRUE(replica->manager->AddReadyzCheck("readyz", replica->manager->CacheSyncedCheck()));
    // The manager and the replica share the runnables, so the test can read their flags while the
    // manager runs them.
    EXPECT_TRUE(replica->manager->Add(replica->leader_work));
    EXPECT_TRUE(replica->manager->Add(replica->follower_work));
    return replica;
  }

  Status faultLeaseUpdates() {
    RestRequest request;
    request.method = "POST";
    request.path = "/sim/faults";
    // Renewals are updates of the Lease. A thousand failures is far more than the few attempts
    // that fit into the renew deadline, so no renewal gets through in time.
    request.body = R"({"verb": "update", "resource": "leases", "count": 1000, "code": 500})";
    auto r = client_->Rest()->DoJson(ctx_, request);
    if (!r) return Fail(r.error());
    return {};
  }

  void TearDown() override {
    if (!client_) return;
    RestRequest request;
    // Clears the faults still left on the server, which would otherwise fail updates made after
    // this test.
    request.method = "DELETE";
    request.path = "/sim/faults";
    EXPECT_TRUE(client_->Rest()->DoJson(ctx_, request));
  }

  leaderelection::MicroTime renewTime() {
    Json lease = {{"apiVersion", "coordination.k8s.io/v1"}, {"kind", "Lease"}};
    // The kind has to be in the object beforehand, as it tells the untyped client what to read. A
    // failed read, like a missing or malformed time, yields the default value.
    if (!client_->Get(ctx_, {"default", options().leader_election_id}, lease)) return {};
    return leaderelection::ParseMicroTime(NestedStringOr(lease, {"spec", "renewTime"}))
        .value_or(leaderelection::MicroTime{});
  }

  Context ctx_ = Context::Background();
};

TEST_F(ManagerElectionSimTest, OnlyTheLeaderRunsLeaderRunnablesAndAFollowerIsReadyAndTakesOver) {
  auto leader = replica();
  leader->Start();
  ASSERT_TRUE(leader->manager->Elected().Wait(WithTimeout(ctx_, 30s).first));
  EXPECT_TRUE(eventually([&] { return leader->leader_work->started.load(); }));

  auto follower = replica();
  EXPECT_FALSE(follower->manager->Elected().Fired()) << "waits for Start and the Lease";
  follower->Start();
  EXPECT_TRUE(eventually([&] { return follower->follower_work->started.load(); }));
  EXPECT_TRUE(eventually([&] { return follower->Probe("/readyz").first == 200; }));
  EXPECT_EQ(follower->Probe("/readyz"), (std::pair<int, std::string>{200, "ok"}));
  EXPECT_EQ(follower->Probe("/healthz"), (std::pair<int, std::string>{200, "ok"}));
  // Renewals spanning several lease durations later, the follower still stands by.
  const auto renewed = renewTime();
  // Three seconds of renewals are three lease durations. A follower that wrongly treated the Lease
  // as expired would have had time to take it.
  ASSERT_TRUE(eventually([&] { return renewTime() > renewed + 3s; }, 30s));
  EXPECT_FALSE(follower->leader_work->started);
  EXPECT_FALSE(follower->manager->Elected().Fired());

  leader->Stop();
  // Stop has joined the thread, so the result is final. Ending on request is a success, unlike
  // losing the Lease in the next test.
  EXPECT_TRUE(leader->result) << leader->result.error().Message();
  EXPECT_TRUE(follower->manager->Elected().Wait(WithTimeout(ctx_, 30s).first));
  EXPECT_TRUE(eventually([&] { return follower->leader_work->started.load(); }));
}

TEST_F(ManagerElectionSimTest, LosingTheLeaseEndsStartWithAnError) {
  auto leader = replica();
  leader->Start();
  ASSERT_TRUE(leader->manager->Elected().Wait(WithTimeout(ctx_, 30s).first));
  // Injected after the election is won, so the faults hit renewals and not the acquisition.
  ASSERT_TRUE(faultLeaseUpdates());
  // Nothing cancels the context here: Start has to return by itself.
  ASSERT_TRUE(eventually([&] { return leader->returned.load(); }, 30s));
  ASSERT_FALSE(leader->result);
  EXPECT_EQ(leader->result.error().Message(), "leader election lost");
}

TEST_F(ManagerElectionSimTest, LeaderElectionNeedsANamespaceAndAnID) {
  auto config = sim_->RestConfig();
  ASSERT_TRUE(config);
  // Each pass starts from complete options and blanks one field through a member pointer, so the
  // refusal can be put down to that field. New itself refuses, before anything is started.
  for (auto clear : {&ManagerOptions::leader_election_namespace, &ManagerOptions::leader_election_id}) {
    ManagerOptions bad = options();
    bad.*clear = "";
    auto manager = Manager::New(*config, bad);
    ASSERT_FALSE(manager);
    EXPECT_TRUE(IsInvalid(manager.error())) << manager.error().Message();
  }
}

}  // namespace
}  // namespace kube
