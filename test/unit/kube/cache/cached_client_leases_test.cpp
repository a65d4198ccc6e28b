// The informer leases a cached client takes for its reads: given up when asked (directly, or
// through the cache when a kind leaves the run-time watches), never from under a read in
// flight, and taken afresh by the next read. Against kube-sim over HTTP.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "kube/cache/cached_client.h"
#include "support/eventually.h"
#include "support/kube_sim_suite.h"

namespace kube {
namespace {

const GroupVersionKind kConfigMap{"", "v1", "ConfigMap"};

class CachedClientLeaseTest : public testing::KubeSimSuite<CachedClientLeaseTest> {
 protected:
  void SetUp() override {
    KubeSimSuite::SetUp();
    if (setUpStopped()) return;
    cache_ = std::make_unique<InformerCache>(ClientInformerSourceFactory(client_), log::Logger());
    cached_ = std::make_unique<CachedClient>(*cache_, client_);
    runner_ = std::jthread([this] { (void)cache_->Start(run_ctx_); });
    ASSERT_TRUE(cache_->WaitForCacheSync(run_ctx_));
    Json probe = {
        {"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"metadata", {{"name", "lease-probe"}, {"namespace", "default"}}}};
    auto created = client_->Create(Context::Background(), probe);
    ASSERT_TRUE(created || IsAlreadyExists(created.error())) << created.error().Message();
  }
  void TearDown() override {
    cancel_();
    runner_ = {};
    cached_.reset();
  }

  Status read(CachedClient& client) {
    Json obj = Json::object();
    SetGVK(obj, kConfigMap);
    return client.Get(Context::Background(), {"default", "lease-probe"}, obj);
  }
  std::vector<GroupVersionKind> kinds() const { return cache_->InformerKinds(); }
  const std::vector<GroupVersionKind> config_maps_{kConfigMap};

  std::unique_ptr<InformerCache> cache_;
  std::unique_ptr<CachedClient> cached_;
  std::pair<Context, CancelFunc> run_ = WithCancel(Context::Background());
  Context& run_ctx_ = run_.first;
  CancelFunc& cancel_ = run_.second;
  std::jthread runner_;
};

TEST_F(CachedClientLeaseTest, AReleasedInformerStopsUnlessAnotherLeaseHoldsIt) {
  ASSERT_TRUE(read(*cached_));
  EXPECT_EQ(kinds(), config_maps_);
  cached_->ReleaseInformer(kConfigMap);
  EXPECT_TRUE(kinds().empty()) << "the client's lease was the only one";

  ASSERT_TRUE(read(*cached_)) << "the next read starts a fresh informer";
  EXPECT_EQ(kinds(), config_maps_);

  // Through the cache, as the watch manager reaches it: the client lets go, a lease that
  // needs the kind's events keeps the informer, and reads go on through it.
  auto held = cache_->AcquireInformer(kConfigMap);
  ASSERT_TRUE(held.has_value());
  cache_->KindUnwatched(kConfigMap);
  EXPECT_EQ(kinds(), config_maps_);
  held->Release();
  EXPECT_TRUE(kinds().empty()) << "the client's lease went with KindUnwatched";

  // A client gone is no longer asked.
  auto other = std::make_unique<CachedClient>(*cache_, client_);
  ASSERT_TRUE(read(*other));
  other.reset();
  cache_->KindUnwatched(kConfigMap);
  EXPECT_TRUE(kinds().empty());

  // Nor does a client that outlives its cache reach back into it.
  auto lone_cache = std::make_unique<InformerCache>(ClientInformerSourceFactory(client_), log::Logger());
  auto lone = std::make_unique<CachedClient>(*lone_cache, client_);
  lone_cache.reset();
  lone.reset();
}

TEST_F(CachedClientLeaseTest, ReleasesRacingReadsNeverFailThem) {
  std::atomic<int> failures{0};
  std::atomic<int> running{2};
  auto reader = [&](bool listing) {
    for (int i = 0; i < 100; ++i) {
      bool ok =
          listing ? cached_->ListShared(Context::Background(), kConfigMap).has_value() : read(*cached_).has_value();
      if (!ok) ++failures;
    }
    --running;
  };
  std::jthread getter(reader, false);
  std::jthread lister(reader, true);
  while (running > 0) {
    cached_->ReleaseInformer(kConfigMap);
    std::this_thread::yield();
  }
  getter.join();
  lister.join();
  EXPECT_EQ(failures, 0);
  cached_->ReleaseInformer(kConfigMap);
  EXPECT_TRUE(kinds().empty()) << "no lease lingers from the reads";
}

}  // namespace
}  // namespace kube
