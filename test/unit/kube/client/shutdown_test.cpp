// Shutdown against kube-sim answering reads only after 20 s: a request its caller runs
// under a background context still ends, with Canceled, once the client's lifetime ends,
// and so a manager whose worker waits in such a request stops promptly.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <thread>

#include "kube/client/direct_client.h"
#include "kube/controller/manager.h"
#include "support/kube_sim_suite.h"

namespace kube {
namespace {

using namespace std::chrono_literals;

const GroupVersionKind kConfigMap{"", "v1", "ConfigMap"};
constexpr char kNamespace[] = "default";

// Far below the injected delay, far above any honest shutdown.
constexpr auto kPrompt = 10s;

// The latency set here is state on the server, apart from any client, so it also slows reads by
// the clients the tests build from the same configuration. SetUp creates the object before it
// turns the delay on, and TearDown sets the delay back to zero.
class ShutdownTest : public testing::KubeSimSuite<ShutdownTest> {
 protected:
  void SetUp() override {
    KubeSimSuite::SetUp();
    // The base class may have ended the setup already, for instance by a skip or a failure, and
    // then there may be no client to go on with.
    if (setUpStopped()) return;
    Json cm = {
        {"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"metadata", {{"name", "slow"}, {"namespace", kNamespace}}}};
    auto created = client_->Create(Context::Background(), cm);
    // An object left by an earlier test is as good as a new one, so AlreadyExists passes. Other
    // errors stop the test, since the read needs "slow" to exist.
    ASSERT_TRUE(created || IsAlreadyExists(created.error())) << created.error().Message();
    ASSERT_TRUE(setGetLatency(20s));
  }

  void TearDown() override {
    // Without a client the setup did not get as far as the delay, so there is nothing to reset.
    if (client_) {
      EXPECT_TRUE(setGetLatency(0s));
    }
  }

  // The delay covers reads of configmaps and no other verb. Callers may pass seconds, which
  // convert without loss: 20s is sent as 20000 milliseconds.
  Status setGetLatency(std::chrono::milliseconds delay) {
    RestRequest request;
    request.method = "POST";
    request.path = "/sim/latency";
    request.body = DumpJson(Json{{"milliseconds", delay.count()}, {"verb", "get"}, {"resource", "configmaps"}});
    auto done = client_->Rest()->Do(Context::Background(), request);
    if (!done) return Fail(done.error());
    return {};
  }
};

TEST_F(ShutdownTest, EndingTheLifetimeCancelsARequestUnderABackgroundContext) {
  auto config = sim_->RestConfig();
  ASSERT_TRUE(config) << config.error().Message();
  auto [lifetime, end] = WithCancel(Context::Background());
  // The lifetime goes into the configuration before the client is built from it, which ties
  // requests to that context as well as to the one their caller passes.
  config->lifetime = lifetime;
  auto client = NewDirectClient(*config);
  ASSERT_TRUE(client) << client.error().Message();

  // The task uses the client by reference. The future is declared after the client, so it is
  // destroyed first, and its destructor waits for the task before the client goes.
  auto get = std::async(std::launch::async, [&] {
    Json obj;
    SetGVK(obj, kConfigMap);
    return (*client)->Get(Context::Background(), {kNamespace, "slow"}, obj);
  });
  ASSERT_EQ(get.wait_for(300ms), std::future_status::timeout) << "the delay did not apply";
  end();
  // The server would answer about 20 s after the read began. This wait ends about 10.3 s in (300
  // ms, then 10 s), so a read that just sat out the delay would still be pending here.
  ASSERT_EQ(get.wait_for(kPrompt), std::future_status::ready) << "the request outlived its client";
  auto got = get.get();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrorKind::Canceled)) << got.error().Message();

  // And so does every later one.
  Json obj;
  SetGVK(obj, kConfigMap);
  auto later = (*client)->Get(Context::Background(), {kNamespace, "slow"}, obj);
  ASSERT_FALSE(later);
  EXPECT_TRUE(later.error().Is(ErrorKind::Canceled)) << later.error().Message();
}

// Reads straight from the server under a background context, as code that must finish
// whatever its caller's deadline does, and keeps what the read returned.
class BackgroundReadReconciler : public Reconciler {
 public:
  explicit BackgroundReadReconciler(Client& client) : client_(client) {}

  Result<ReconcileResult> Reconcile(const Context&, const Request& request) override {
    entered_ = true;
    Json obj;
    SetGVK(obj, kConfigMap);
    auto got = client_.Get(Context::Background(), {request.namespace_, request.name}, obj);
    // The lock is taken after the read has returned, so outcome() does not block for the length of
    // the delay.
    std::lock_guard lock(mu_);
    // A read that succeeds leaves the outcome empty, which is how the test tells a full wait from
    // a cancelled request.
    if (!got) outcome_ = got.error();
    return ReconcileResult{};
  }

  bool entered() const { return entered_; }
  std::optional<Error> outcome() {
    std::lock_guard lock(mu_);
    return outcome_;
  }

 private:
  Client& client_;
  // Set by the worker before its read and polled by the test thread, hence atomic.
  std::atomic<bool> entered_ = false;
  std::mutex mu_;
  std::optional<Error> outcome_;
};

TEST_F(ShutdownTest, AManagerStopsPromptlyWhileAWorkerWaitsInABackgroundRequest) {
  auto config = sim_->RestConfig();
  ASSERT_TRUE(config) << config.error().Message();
  ManagerOptions options;
  options.metrics_bind_address = "0";
  auto manager = Manager::New(*config, options);
  ASSERT_TRUE(manager) << manager.error().Message();
  auto reconciler = std::make_shared<BackgroundReadReconciler>((*manager)->GetAPIReader());
  auto controller = (*manager)->NewController("slow-reader", reconciler);
  ASSERT_TRUE(controller);
  ASSERT_TRUE((*controller)
                  ->Watch(std::make_unique<KindSource>((*manager)->GetCache(), kConfigMap, EnqueueRequestForObject())));

  auto [ctx, stop] = WithCancel(Context::Background());
  auto run = std::async(std::launch::async, [&, ctx = ctx] { return (*manager)->Start(ctx); });
  // Waits up to 30 s (3000 steps of 10 ms) for the first reconcile. The flag goes up just before
  // the read is sent, so the pause that follows gives the request time to reach the server.
  for (int i = 0; i < 3000 && !reconciler->entered(); ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(300ms);  // into the server's delay
  ASSERT_TRUE(reconciler->entered()) << "no reconcile ran";
  stop();
  ASSERT_EQ(run.wait_for(kPrompt), std::future_status::ready) << "the manager waited for the request";
  // A stop the caller asked for counts as success, although the worker's request ended with an
  // error.
  EXPECT_TRUE(run.get());
  auto outcome = reconciler->outcome();
  ASSERT_TRUE(outcome) << "the request was not cut short";
  EXPECT_TRUE(outcome->Is(ErrorKind::Canceled)) << outcome->Message();
}

}  // namespace
}  // namespace kube
