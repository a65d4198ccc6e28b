// A cached client's reads right after its own updates: the server's answer while the cache
// still holds a version the updates replaced, the cache's copy as soon as it holds anything
// else; bounded by bytes. The client test runs against kube-sim with the cache's watch held
// back by the test, the way a lagging watch holds it back.
#include "kube/cache/own_writes.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "kube/cache/cached_client.h"
#include "kube/cache/list_watcher.h"
#include "support/kube_sim_suite.h"

namespace kube {
namespace {

const GroupVersionKind kConfigMap{"", "v1", "ConfigMap"};

Json version(const std::string& rv, const std::string& value = "") {
  return {{"apiVersion", "v1"},
          {"kind", "ConfigMap"},
          {"metadata", {{"name", "cm"}, {"namespace", "default"}, {"resourceVersion", rv}}},
          {"data", {{"value", value}}}};
}

CachedPtr cached(const std::string& rv) { return std::make_shared<const CachedObject>(version(rv)); }

std::string seen(OwnWrites& writes, const std::string& cached_rv) {
  return writes.Newest(kConfigMap, {"default", "cm"}, cached(cached_rv))->ResourceVersion();
}

TEST(OwnWritesTest, AnswersStandInForTheVersionsTheyReplacedUntilTheCacheMovesOn) {
  OwnWrites writes;
  const NamespacedName key{"default", "cm"};
  writes.Updated(kConfigMap, key, "1", version("2"));
  writes.Updated(kConfigMap, key, "2", version("3"));  // over its own answer: one chain

  EXPECT_EQ(seen(writes, "1"), "3");
  EXPECT_EQ(seen(writes, "2"), "3");
  EXPECT_EQ(writes.Newest({"", "v1", "Secret"}, key, cached("1"))->ResourceVersion(), "1") << "another kind";
  EXPECT_EQ(writes.Newest(kConfigMap, {"other", "cm"}, cached("1"))->ResourceVersion(), "1") << "another key";
  EXPECT_EQ(writes.Newest(kConfigMap, key, nullptr), nullptr) << "not cached stays not found";

  EXPECT_EQ(seen(writes, "3"), "3");  // caught up: the answer is dropped
  EXPECT_EQ(writes.Bytes(), 0u);
  EXPECT_EQ(seen(writes, "1"), "1");
}

TEST(OwnWritesTest, AnotherWritersVersionWinsAndAnUpdateOverItStartsAFreshChain) {
  OwnWrites writes;
  const NamespacedName key{"default", "cm"};
  writes.Updated(kConfigMap, key, "1", version("2"));
  EXPECT_EQ(seen(writes, "5"), "5");  // someone else wrote after us
  EXPECT_EQ(seen(writes, "1"), "1");

  writes.Updated(kConfigMap, key, "1", version("2"));
  writes.Updated(kConfigMap, key, "7", version("8"));  // not over our answer: "1" no longer stands in
  EXPECT_EQ(seen(writes, "1"), "1");
  writes.Updated(kConfigMap, key, "7", version("8"));
  writes.Forget(kConfigMap, key);  // a patch or a delete: the answer says nothing any more
  EXPECT_EQ(seen(writes, "7"), "7");

  writes.Updated(kConfigMap, key, "", version("9"));  // unconditional: nothing known replaced
  EXPECT_EQ(writes.Bytes(), 0u);
}

TEST(OwnWritesTest, TheOldestAnswersGoPastTheBudget) {
  const std::size_t one = cached("2")->EncodedSize();
  OwnWrites writes(2 * one + one / 2);
  for (const char* name : {"a", "b", "c"}) writes.Updated(kConfigMap, {"default", name}, "1", version("2"));
  EXPECT_LE(writes.Bytes(), 2 * one + one / 2);
  EXPECT_EQ(writes.Newest(kConfigMap, {"default", "a"}, cached("1"))->ResourceVersion(), "1");
  EXPECT_EQ(writes.Newest(kConfigMap, {"default", "c"}, cached("1"))->ResourceVersion(), "2");

  OwnWrites tiny(one / 2);
  tiny.Updated(kConfigMap, {"default", "cm"}, "1", version("2"));
  EXPECT_EQ(tiny.Bytes(), 0u) << "an answer larger than the whole budget is not kept";
}

// List and watch through a client, with the watch events held back while the gate is shut.
class GatedListerWatcher : public ListerWatcher {
 public:
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = true;
    void Set(bool value) {
      {
        std::lock_guard lock(mu);
        open = value;
      }
      cv.notify_all();
    }
  };

  GatedListerWatcher(std::unique_ptr<ListerWatcher> inner, Gate& gate) : inner_(std::move(inner)), gate_(gate) {}
  Result<ListResult> List(const Context& ctx, const ListOptions& opts, ListConsumer& consumer) override {
    return inner_->List(ctx, opts, consumer);
  }
  Result<std::unique_ptr<WatchStream>> Watch(const Context& ctx, const WatchOptions& opts) override {
    auto stream = KUBE_TRY(inner_->Watch(ctx, opts));
    return std::unique_ptr<WatchStream>(std::make_unique<Stream>(std::move(stream), gate_));
  }

 private:
  class Stream : public WatchStream {
   public:
    Stream(std::unique_ptr<WatchStream> inner, Gate& gate) : inner_(std::move(inner)), gate_(gate) {}
    Result<std::optional<WatchEvent>> Next(const Context& ctx) override {
      auto event = inner_->Next(ctx);
      std::unique_lock lock(gate_.mu);
      while (!gate_.open && !ctx.Done()) gate_.cv.wait_for(lock, std::chrono::milliseconds(10));
      return event;
    }

   private:
    std::unique_ptr<WatchStream> inner_;
    Gate& gate_;
  };

  std::unique_ptr<ListerWatcher> inner_;
  Gate& gate_;
};

class CachedClientOwnWritesTest : public testing::KubeSimSuite<CachedClientOwnWritesTest> {
 protected:
  void SetUp() override {
    KubeSimSuite::SetUp();
    if (setUpStopped()) return;
    cache_ = std::make_unique<InformerCache>(
        [this](const GroupVersionKind& gvk) -> Result<InformerSource> {
          return InformerSource{std::make_unique<GatedListerWatcher>(NewClientListerWatcher(*client_, gvk), gate_),
                                "configmaps", true};
        },
        log::Logger());
    cached_ = std::make_unique<CachedClient>(*cache_, client_);
    runner_ = std::jthread([this] { (void)cache_->Start(run_ctx_); });
  }
  void TearDown() override {
    gate_.Set(true);
    cancel_();
    runner_ = {};
  }

  Json read(Client& client, const std::string& name) {
    Json obj = Json::object();
    SetGVK(obj, kConfigMap);
    if (!client.Get(Context::Background(), {"default", name}, obj)) return nullptr;
    return obj;
  }

  // Waits until the cache itself (not an answer standing in) holds resource version rv.
  bool cacheHolds(const std::string& name, const std::string& rv) {
    for (int i = 0; i < 500; ++i) {
      Json obj = read(*cached_, name);
      if (!obj.is_null() && GetResourceVersion(obj) == rv) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  GatedListerWatcher::Gate gate_;
  std::unique_ptr<InformerCache> cache_;
  std::unique_ptr<CachedClient> cached_;
  std::pair<Context, CancelFunc> run_ = WithCancel(Context::Background());
  Context& run_ctx_ = run_.first;
  CancelFunc& cancel_ = run_.second;
  std::jthread runner_;
};

TEST_F(CachedClientOwnWritesTest, ReadsAfterOwnUpdatesSeeTheAnswersWhileTheWatchLags) {
  Json obj = {{"apiVersion", "v1"},
              {"kind", "ConfigMap"},
              {"metadata", {{"name", "lagging"}, {"namespace", "default"}}},
              {"data", {{"step", "created"}}}};
  ASSERT_TRUE(client_->Create(Context::Background(), obj));
  ASSERT_TRUE(cacheHolds("lagging", GetResourceVersion(obj)));

  gate_.Set(false);
  // Two updates, each over what the cached client read: neither meets a conflict.
  for (const char* step : {"first", "second"}) {
    Json current = read(*cached_, "lagging");
    current["data"]["step"] = step;
    ASSERT_TRUE(cached_->Update(Context::Background(), current)) << step;
    EXPECT_EQ(read(*cached_, "lagging")["data"]["step"], step);
  }
  const std::string ours = GetResourceVersion(read(*cached_, "lagging"));

  // Another writer's update shows once the cache has it, not before: until then the cache
  // holds only what this client replaced.
  Json theirs = read(*client_, "lagging");
  theirs["data"]["step"] = "theirs";
  ASSERT_TRUE(client_->Update(Context::Background(), theirs));
  EXPECT_EQ(GetResourceVersion(read(*cached_, "lagging")), ours);
  gate_.Set(true);
  EXPECT_TRUE(cacheHolds("lagging", GetResourceVersion(theirs)));
  EXPECT_EQ(read(*cached_, "lagging")["data"]["step"], "theirs");
}

}  // namespace
}  // namespace kube
