/*
 * Runs a single informer, and then a cache that shares informers through leases, against an
 * in-memory kind. Each Put or effective Delete there takes the next resource version, so the
 * expected notifications can be written out exactly. A recorder collects them under a lock, and
 * tests wait for a count before they compare the list. The cache tests run Start on a thread of
 * its own, wait for the sync before they read, and cancel the run context to end it.
 */
#include "kube/cache/informer.h"

#include <gtest/gtest.h>

#include "kube/cache/informer_cache.h"
#include "unit/kube/cache/fake_lister_watcher.h"

namespace kube {
namespace {

using namespace std::chrono_literals;

// Records every notification as "add:name@rv", "update:name@rv->rv", "delete:name".
class Recorder : public ResourceEventHandler {
 public:
  void OnAdd(const ObjectPtr& o) override { push("add:" + id(o)); }
  // The name and first version come from the old object and the last version from the new one, as
  // in "update:a@1->3".
  void OnUpdate(const ObjectPtr& a, const ObjectPtr& b) override {
    push("update:" + id(a) + "->" + GetResourceVersion(*b));
  }
  void OnDelete(const ObjectPtr& o) override { push("delete:" + GetName(*o)); }

  // Returns a copy, so a test can compare it while more notifications are being appended.
  std::vector<std::string> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  // Waits until `n` events were recorded.
  bool WaitFor(std::size_t n) {
    // Gives up after about five seconds. More than n events also count as success, so callers
    // check the exact list or size themselves.
    for (int i = 0; i < 500; ++i) {
      if (Events().size() >= n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  static std::string id(const ObjectPtr& o) { return GetName(*o) + "@" + GetResourceVersion(*o); }
  void push(std::string s) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(s));
  }
  std::mutex mu_;
  std::vector<std::string> events_;
};

// Retries after 1 to 5 ms keep a dropped watch or a relist well inside the time WaitFor allows.
ReflectorOptions fastOptions() {
  ReflectorOptions o;
  o.initial_backoff = 1ms;
  o.max_backoff = 5ms;
  return o;
}

const GroupVersionKind kKind{"example.com", "v1", "Widget"};

class InformerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The handler is added before the informer starts, so the recorder also sees the objects of
    // the first list.
    informer_ = std::make_unique<Informer>(kKind, kind_.NewListerWatcher(), log::Logger(), fastOptions());
    informer_->AddEventHandler(recorder_);
  }
  void start() {
    // Waiting for the sync puts the first list behind the test: later changes must then arrive one
    // by one through the watch. A list taken after them would never show an object that was
    // created and deleted in between.
    informer_->Start(ctx_);
    ASSERT_TRUE(informer_->WaitForSync(ctx_));
  }
  void TearDown() override {
    cancel_();
    informer_->Stop();
  }

  // Declared before the informer, and so destroyed after it, because the lister-watcher the
  // informer is given refers back to this object.
  testing::FakeKind kind_;
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
  std::unique_ptr<Informer> informer_;
  std::pair<Context, CancelFunc> run_ = WithCancel(Context::Background());
  // These two are references into run_, which therefore has to be declared first.
  Context& ctx_ = run_.first;
  CancelFunc& cancel_ = run_.second;
};

TEST_F(InformerTest, ListThenWatchDeliversEachChangeOnceWithKindSet) {
  kind_.Put("a", {{"n", 1}});
  start();
  kind_.Put("b", {{"n", 1}});
  kind_.Put("a", {{"n", 2}});
  kind_.Delete("b");
  ASSERT_TRUE(recorder_->WaitFor(4));
  // The versions run a=1, b=2, a=3, and the delete of b takes 4, which the recorder leaves out.
  EXPECT_EQ(recorder_->Events(), (std::vector<std::string>{"add:a@1", "add:b@2", "update:a@1->3", "delete:b"}));
  auto a = informer_->GetStore().Get("", "a")->Object();
  ASSERT_NE(a, nullptr);
  // The fake stores only metadata and spec, so kind and apiVersion are filled in on the informer's
  // side.
  EXPECT_EQ((*a)["kind"], "Widget");
  EXPECT_EQ((*a)["apiVersion"], "example.com/v1");
  EXPECT_EQ(informer_->GetStore().Size(), 1u);
}

TEST_F(InformerTest, ClosedWatchResumesWithoutRelistOrDuplicates) {
  kind_.Put("a", {});
  start();
  // Each round ends the watch and then makes a change that may fall between two watches. The next
  // watch has to start from the last version seen to pick it up.
  for (int i = 0; i < 5; ++i) {
    kind_.CloseWatches();
    kind_.Put("a", {{"n", i}});
  }
  ASSERT_TRUE(recorder_->WaitFor(6));
  // One add and five updates make six. The pause gives a duplicate time to show up before the
  // count is checked.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(recorder_->Events().size(), 6u);
  // A single list proves that every new watch resumed from a version instead of starting over.
  EXPECT_EQ(kind_.lists(), 1);
  EXPECT_EQ(informer_->GetStore().Get("", "a")->ResourceVersion(), "6");
}

TEST_F(InformerTest, ExpiredHistoryRelistsAndReportsOnlyRealDifferences) {
  kind_.Put("keep", {});
  kind_.Put("change", {});
  kind_.Put("gone", {});
  start();
  ASSERT_TRUE(recorder_->WaitFor(3));
  // Changes the informer never sees as events: the history is dropped before it re-watches.
  kind_.PauseWatches();
  kind_.Put("change", {{"x", 1}});
  kind_.Delete("gone");
  kind_.Put("new", {});
  // The informer has seen version 3, and history now starts at 6, so its next watch gets 410 and
  // it must list again.
  kind_.ForgetHistory();
  ASSERT_TRUE(recorder_->WaitFor(6));
  std::this_thread::sleep_for(50ms);
  auto events = recorder_->Events();
  std::vector<std::string> after(events.begin() + 3, events.end());
  // The relist is compared with the store: "keep" is still at version 1 and yields nothing, the
  // vanished object is reported first, and the rest follow in list order. Version 5 went to the
  // delete.
  EXPECT_EQ(after, (std::vector<std::string>{"delete:gone", "update:change@2->4", "add:new@6"}));
  EXPECT_GE(kind_.lists(), 2);
  EXPECT_EQ(informer_->GetStore().Size(), 3u);
}

TEST_F(InformerTest, LateHandlerGetsReplayThenLiveEvents) {
  kind_.Put("a", {});
  kind_.Put("b", {});
  start();
  auto late = std::make_shared<Recorder>();
  auto id = informer_->AddEventHandler(late);
  kind_.Put("c", {});
  ASSERT_TRUE(late->WaitFor(3));
  EXPECT_EQ(late->Events(), (std::vector<std::string>{"add:a@1", "add:b@2", "add:c@3"}));
  informer_->RemoveEventHandler(id);
  kind_.Put("d", {});
  // The first recorder's fourth event shows that "d" was delivered, so the removed handler had its
  // chance to see it.
  ASSERT_TRUE(recorder_->WaitFor(4));
  EXPECT_EQ(late->Events().size(), 3u);
}

// A read through a lease taken for it alone.
Result<CachedPtr> readOnce(InformerCache& cache, const GroupVersionKind& gvk, std::string_view name) {
  // The lease ends with this function, so if it was the only one the informer stops again after
  // the read.
  auto lease = KUBE_TRY(cache.AcquireInformer(gvk));
  return lease.Get(Context::Background(), "", name);
}

TEST(InformerCacheTest, ReadsNeedStartAndReportNotFoundLikeTheServer) {
  testing::FakeKind kind;
  kind.Put("a", {});
  InformerCache cache(
      [&](const GroupVersionKind& gvk) -> Result<InformerSource> {
        if (gvk != kKind) return Fail(Error("no matches for kind", ErrorKind::NotFound));
        return InformerSource{kind.NewListerWatcher(), "widgets.example.com", false};
      },
      log::Logger(), fastOptions());
  auto ctx = Context::Background();
  // The object exists on the server side, but nothing runs yet, so the read fails.
  EXPECT_FALSE(readOnce(cache, kKind, "a").has_value());

  auto [run_ctx, stop] = WithCancel(Context::Background());
  // Start blocks until its context is cancelled, hence the thread. The lambda holds its own
  // Context but refers to the cache, which is declared earlier and so outlives the joining thread.
  std::jthread runner([&, run_ctx = run_ctx] { (void)cache.Start(run_ctx); });
  ASSERT_TRUE(cache.WaitForCacheSync(ctx));
  auto lease = cache.AcquireInformer(kKind);
  ASSERT_TRUE(lease.has_value()) << lease.error().Message();
  auto a = lease->Get(ctx, "", "a");
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  auto missing = lease->Get(ctx, "", "zz");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsNotFound(missing.error()));
  EXPECT_EQ(missing.error().Message(), "widgets.example.com \"zz\" not found");
  // Here the source factory's own error comes back through the acquisition.
  EXPECT_FALSE(cache.AcquireInformer({"example.com", "v1", "Gadget"}).has_value());

  lease->Release();
  EXPECT_TRUE(cache.InformerKinds().empty());
  stop();
}

// A reconcile that is still running when the manager stops reads without a deadline of its
// own: the stopped cache must answer at once instead of waiting for a sync that never comes.
TEST(InformerCacheTest, AStoppedCacheFailsReadsAtOnce) {
  testing::FakeKind kind;
  kind.Put("a", {});
  InformerCache cache(
      [&](const GroupVersionKind&) -> Result<InformerSource> {
        return InformerSource{kind.NewListerWatcher(), "widgets.example.com", false};
      },
      log::Logger(), fastOptions());
  auto [run_ctx, stop] = WithCancel(Context::Background());
  std::jthread runner([&, run_ctx = run_ctx] { (void)cache.Start(run_ctx); });
  ASSERT_TRUE(cache.WaitForCacheSync(Context::Background()));
  auto held = cache.AcquireInformer(kKind);
  ASSERT_TRUE(held.has_value());
  // A read that succeeds first shows the informer had synced, so the failure below comes from the
  // stop.
  ASSERT_TRUE(held->Get(Context::Background(), "", "a").has_value());
  stop();
  // Once joined, Start has returned, and no read can slip in before the cache counts as stopped.
  runner.join();

  auto through_held = held->Get(Context::Background(), "", "a");
  ASSERT_FALSE(through_held.has_value());
  EXPECT_NE(through_held.error().Message().find("the cache is stopped"), std::string::npos);
  // One kind has had an informer and the other would need a new one. Both must get the same
  // answer.
  for (const auto& gvk : {kKind, GroupVersionKind{"example.com", "v1", "Gadget"}}) {
    auto got = readOnce(cache, gvk, "a");
    ASSERT_FALSE(got.has_value()) << gvk.String();
    EXPECT_NE(got.error().Message().find("the cache is stopped"), std::string::npos);
  }
}

// Every holder of a kind shares one informer; it runs until the last lease goes, however
// the leases were moved or released, and a lease that outlives its cache is harmless.
TEST(InformerCacheTest, TheLastLeaseOfAKindStopsAndForgetsItsInformer) {
  testing::FakeKind kind;
  kind.Put("a", {});
  int created = 0;
  auto cache = std::make_unique<InformerCache>(
      [&](const GroupVersionKind&) -> Result<InformerSource> {
        // Counts how often an informer is built: once for the two shared leases, and a second time
        // after the kind was forgotten.
        ++created;
        return InformerSource{kind.NewListerWatcher(), "widgets.example.com", false};
      },
      log::Logger(), fastOptions());
  auto [run_ctx, stop] = WithCancel(Context::Background());
  std::jthread runner([&, run_ctx = run_ctx] { (void)cache->Start(run_ctx); });
  ASSERT_TRUE(cache->WaitForCacheSync(Context::Background()));

  auto first = cache->AcquireInformer(kKind);
  auto second = cache->AcquireInformer(kKind);
  ASSERT_TRUE(first.has_value() && second.has_value());
  // The first dereference opens the result and the second the lease, so this compares the
  // addresses of the informers.
  EXPECT_EQ(&**first, &**second);
  auto recorder = std::make_shared<Recorder>();
  (*second)->AddEventHandler(recorder);
  ASSERT_TRUE(recorder->WaitFor(1));

  InformerLease moved = std::move(*first);
  first->Release();  // moved from: gives up nothing
  second->Release();
  EXPECT_EQ(cache->InformerKinds(), std::vector<GroupVersionKind>{kKind});
  kind.Put("b", {});
  ASSERT_TRUE(recorder->WaitFor(2));

  // Assigning an empty lease gives up the one held before, which is the last.
  moved = InformerLease();
  EXPECT_TRUE(cache->InformerKinds().empty());
  kind.Put("c", {});
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(recorder->Events().size(), 2u);

  auto again = cache->AcquireInformer(kKind);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(created, 2);
  ASSERT_TRUE(again->List(Context::Background()).has_value());
  // The new informer lists afresh and so also has "c", which was added while none was running.
  EXPECT_EQ(again->List(Context::Background())->size(), 3u);
  stop();
  runner.join();
  // The lease in again is still held here, and its release afterwards must not touch the destroyed
  // cache.
  cache.reset();
  again->Release();
}

TEST_F(InformerTest, WaitForSyncEndsWhenTheInformerCannotSync) {
  auto [done, cancel] = WithCancel(Context::Background());
  cancel();
  // The context is cancelled before the start, so no sync can come. The wait itself has no
  // deadline and returns only because the informer has ended.
  informer_->Start(done);
  EXPECT_FALSE(informer_->WaitForSync(Context::Background()));
  auto other = std::make_unique<Informer>(kKind, kind_.NewListerWatcher(), log::Logger(), fastOptions());
  // Stopped without ever being started, which must end the wait as well.
  other->Stop();
  EXPECT_FALSE(other->WaitForSync(Context::Background()));
}

}  // namespace
}  // namespace kube
