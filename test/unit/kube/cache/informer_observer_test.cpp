// Observers of a cache hear of each informer once as it joins (or at once, for those already
// there) and once as it leaves: with its last lease, when the cache stops, or when the
// observer itself goes; nothing after the observer is removed.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kube/cache/informer_cache.h"
#include "unit/kube/cache/fake_lister_watcher.h"

namespace kube {
namespace {

const GroupVersionKind kWidget{"example.com", "v1", "Widget"};
const GroupVersionKind kGadget{"example.com", "v1", "Gadget"};

class RecordingObserver : public InformerObserver {
 public:
  void InformerAdded(Informer& informer) override { record('+', informer); }
  void InformerRemoved(Informer& informer) override { record('-', informer); }

  // "+Kind" or "-Kind" per call.
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // The same by informer: two informers of one kind may overlap, one leaving as the next
  // arrives.
  std::vector<std::pair<char, const Informer*>> ByInformer() {
    std::lock_guard lock(mu_);
    return by_informer_;
  }

 private:
  void record(char sign, const Informer& informer) {
    std::lock_guard lock(mu_);
    calls_.push_back(sign + informer.GVK().kind);
    by_informer_.emplace_back(sign, &informer);
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
  std::vector<std::pair<char, const Informer*>> by_informer_;
};

class InformerObserverTest : public ::testing::Test {
 protected:
  InformerCache cache_{[this](const GroupVersionKind&) -> Result<InformerSource> {
                         return InformerSource{kind_.NewListerWatcher(), "things.example.com", false};
                       },
                       log::Logger()};
  testing::FakeKind kind_;
  std::shared_ptr<RecordingObserver> observer_ = std::make_shared<RecordingObserver>();
};

TEST_F(InformerObserverTest, HearsOfEachInformerOnceAsItComesAndGoes) {
  auto widgets = cache_.AcquireInformer(kWidget);
  ASSERT_TRUE(widgets);
  auto id = cache_.AddInformerObserver(observer_);
  EXPECT_EQ(observer_->Calls(), (std::vector<std::string>{"+Widget"}));

  auto gadgets = cache_.AcquireInformer(kGadget);
  auto more_gadgets = cache_.AcquireInformer(kGadget);
  ASSERT_TRUE(gadgets && more_gadgets);
  gadgets->Release();
  EXPECT_EQ(observer_->Calls(), (std::vector<std::string>{"+Widget", "+Gadget"}));
  more_gadgets->Release();
  EXPECT_EQ(observer_->Calls(), (std::vector<std::string>{"+Widget", "+Gadget", "-Gadget"}));

  // Leaving, it lets go of what is still there, and hears nothing more.
  cache_.RemoveInformerObserver(id);
  EXPECT_EQ(observer_->Calls(), (std::vector<std::string>{"+Widget", "+Gadget", "-Gadget", "-Widget"}));
  widgets->Release();
  ASSERT_TRUE(cache_.AcquireInformer(kGadget));
  EXPECT_EQ(observer_->Calls().size(), 4u);
}

TEST_F(InformerObserverTest, AStoppingCacheTellsOfEveryInformer) {
  auto widgets = cache_.AcquireInformer(kWidget);
  ASSERT_TRUE(widgets);
  cache_.AddInformerObserver(observer_);
  auto [run_ctx, stop] = WithCancel(Context::Background());
  std::jthread runner([&, run_ctx = run_ctx] { (void)cache_.Start(run_ctx); });
  ASSERT_TRUE(cache_.WaitForCacheSync(Context::Background()));
  stop();
  runner.join();
  EXPECT_EQ(observer_->Calls(), (std::vector<std::string>{"+Widget", "-Widget"}));
}

// Informers created from many threads at once are each announced exactly once, before any
// removal of theirs.
TEST_F(InformerObserverTest, ConcurrentLeasesAnnounceEachInformerOnce) {
  cache_.AddInformerObserver(observer_);
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 50; ++i) {
        auto lease = cache_.AcquireInformer({"example.com", "v1", "Kind" + std::to_string((i + t) % 5)});
        ASSERT_TRUE(lease);
      }
    });
  }
  threads.clear();
  std::map<const Informer*, int> live;
  for (const auto& [sign, informer] : observer_->ByInformer()) {
    int& n = live[informer];
    n += sign == '+' ? 1 : -1;
    ASSERT_TRUE(n == 0 || n == 1);
  }
  for (const auto& [informer, n] : live) EXPECT_EQ(n, 0);
}

}  // namespace
}  // namespace kube
