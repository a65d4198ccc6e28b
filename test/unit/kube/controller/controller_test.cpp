/*
 * Drives a controller and a watch manager from a real informer cache whose objects come from
 * in-memory kinds. A Put on a fake kind flows through the cache to a source or channel, through a
 * handler into requests, and on to a reconciler that counts calls by name. Cache, controller and
 * test run on separate threads that share one context, so results are polled for, and the context
 * must be cancelled before the threads are joined.
 */
#include "kube/controller/controller.h"

#include <gtest/gtest.h>

#include <atomic>

#include "kube/cache/informer_cache.h"
#include "kube/controller/watch_manager.h"
#include "support/eventually.h"
#include "unit/kube/cache/fake_lister_watcher.h"

namespace kube {
namespace {

using namespace std::chrono_literals;

const GroupVersionKind kWidget{"example.com", "v1", "Widget"};
const GroupVersionKind kGadget{"example.com", "v1", "Gadget"};

using testing::eventually;

// A cache over fake kinds, running on its own thread for the test's lifetime.
class CacheFixture : public ::testing::Test {
 protected:
  // The lambda is called when the cache first needs a kind, and it reads the fake kinds through
  // this. They are declared before the cache, so they exist before it and outlive it. Kinds other
  // than the two get NotFound, which the watch manager test uses for "Missing".
  CacheFixture()
      : cache_(
            [this](const GroupVersionKind& gvk) -> Result<InformerSource> {
              if (gvk == kWidget) return InformerSource{widgets_.NewListerWatcher(), "widgets", false};
              if (gvk == kGadget) return InformerSource{gadgets_.NewListerWatcher(), "gadgets", false};
              return Fail(Error("no matches for kind \"" + gvk.kind + "\"", ErrorKind::NotFound));
            },
            log::Logger(), fastOptions()) {}

  // Backoff of 1 to 5 ms keeps a reflector's retries well inside the time the tests poll for.
  static ReflectorOptions fastOptions() {
    ReflectorOptions o;
    o.initial_backoff = 1ms;
    o.max_backoff = 5ms;
    return o;
  }

  void startCache() {
    cache_thread_ = std::jthread([this] { (void)cache_.Start(ctx_); });
    // Returns once the cache has synced, so a test goes on with the informers registered so far
    // already filled.
    ASSERT_TRUE(cache_.WaitForCacheSync(ctx_));
  }

  // The cache thread takes no stop token, so cancelling the context is what lets it end. This runs
  // before the members are destroyed, and there the thread, declared last, is joined first.
  void TearDown() override { cancel_(); }

  testing::FakeKind widgets_;
  testing::FakeKind gadgets_;
  InformerCache cache_;
  std::pair<Context, CancelFunc> run_ = WithCancel(Context::Background());
  Context& ctx_ = run_.first;
  CancelFunc& cancel_ = run_.second;
  std::jthread cache_thread_;
};

class CountingReconciler : public Reconciler {
 public:
  // Gets the request and its call number, starting at 1 for each name. Workers read it without the
  // lock, so set it before the controller starts. When it is empty, reconciles succeed.
  std::function<Result<ReconcileResult>(const Request&, int)> behaviour;
  Result<ReconcileResult> Reconcile(const Context&, const Request& request) override {
    int n;
    {
      std::lock_guard lock(mu_);
      n = ++calls_[request.name];
      int now = ++running_;
      max_running_ = std::max(max_running_, now);
    }
    std::this_thread::sleep_for(1ms);
    // Runs outside the lock, so Calls can be polled while a reconcile is under way and a slow
    // behaviour does not hold up other workers.
    auto result = behaviour ? behaviour(request, n) : Result<ReconcileResult>(ReconcileResult{});
    std::lock_guard lock(mu_);
    --running_;
    return result;
  }
  int Calls(const std::string& name) {
    std::lock_guard lock(mu_);
    // A name not seen yet reads as 0, so tests can ask about requests that must not arrive.
    return calls_[name];
  }
  int MaxRunning() {
    std::lock_guard lock(mu_);
    return max_running_;
  }

 private:
  std::mutex mu_;
  std::map<std::string, int> calls_;
  int running_ = 0;
  int max_running_ = 0;
};

using ControllerTest = CacheFixture;

TEST_F(ControllerTest, ThrowingAndFailingReconcilesAreRetriedAndWorkerSurvives) {
  auto reconciler = std::make_shared<CountingReconciler>();
  // "throws" fails on call 1 and succeeds on call 2, so it ends at 2 calls. "fails" errors on
  // calls 1 and 2 and succeeds on call 3, so it ends at 3.
  reconciler->behaviour = [](const Request& r, int n) -> Result<ReconcileResult> {
    if (r.name == "throws" && n == 1) throw std::runtime_error("boom");
    if (r.name == "fails" && n <= 2) return Fail("transient");
    return ReconcileResult{};
  };
  Controller controller("widget-controller", reconciler, {}, log::Logger());
  ASSERT_TRUE(controller.Watch(std::make_unique<KindSource>(cache_, kWidget, EnqueueRequestForObject())));
  widgets_.Put("throws", {});
  widgets_.Put("fails", {});
  startCache();
  std::jthread runner([&] { (void)controller.Start(ctx_); });

  EXPECT_TRUE(eventually([&] { return reconciler->Calls("throws") == 2; }));
  EXPECT_TRUE(eventually([&] { return reconciler->Calls("fails") == 3; }));
  widgets_.Put("later", {});  // the worker is still alive
  EXPECT_TRUE(eventually([&] { return reconciler->Calls("later") == 1; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(reconciler->Calls("throws"), 2);  // success forgets: no further retries
  EXPECT_EQ(reconciler->Calls("fails"), 3);
  // The runner is a local and is joined when the test body ends, before TearDown. Without this
  // cancel the join would wait for a Start that nobody has told to stop.
  cancel_();
}

TEST_F(ControllerTest, OwnerAndChannelSourcesEnqueueTheControllingOwner) {
  auto reconciler = std::make_shared<CountingReconciler>();
  Controller controller("owner-controller", reconciler, {}, log::Logger());
  ASSERT_TRUE(controller.Watch(
      std::make_unique<KindSource>(cache_, kGadget, EnqueueRequestForOwner("example.com", "Widget", false))));
  auto channel = std::make_shared<EventChannel>(1024);
  ASSERT_TRUE(controller.Watch(
      std::make_unique<ChannelSource>(channel, EnqueueRequestForOwner("example.com", "Widget", false))));
  // Builds three references: a Widget without the controller flag, a controlling Widget of another
  // API group, and the controlling owner. The last one says v2 on purpose: the handler is given a
  // group and no version, so it must match all the same.
  auto ownedBy = [](const std::string& controller, const std::string& other) {
    return Json{{"ownerReferences",
                 {{{"apiVersion", "example.com/v1"}, {"kind", "Widget"}, {"name", other}},
                  {{"apiVersion", "other.io/v1"}, {"kind", "Widget"}, {"name", "foreign"}, {"controller", true}},
                  {{"apiVersion", "example.com/v2"}, {"kind", "Widget"}, {"name", controller}, {"controller", true}}}}};
  };
  // The gadget travels through the cache and should yield w3. The event sent below goes through
  // the channel and should yield w1.
  gadgets_.Put("g", {}, ownedBy("w3", "w4"));
  Json owned = {{"metadata", ownedBy("w1", "w2")}};
  startCache();
  std::jthread runner([&] { (void)controller.Start(ctx_); });

  Json event = owned;
  event["metadata"]["name"] = "x";
  ASSERT_TRUE(channel->Send(ctx_, GenericEvent{std::make_shared<const Json>(event)}));
  EXPECT_TRUE(eventually([&] { return reconciler->Calls("w1") >= 1; }));
  EXPECT_TRUE(eventually([&] { return reconciler->Calls("w3") >= 1; }));
  // Checked after both waits above. Earlier, a zero could just mean that no event had come through
  // yet.
  EXPECT_EQ(reconciler->Calls("w2") + reconciler->Calls("w4"), 0);  // not the controller
  EXPECT_EQ(reconciler->Calls("foreign"), 0);                       // controller, but of another group
  // The request names the owner, not the object that changed.
  EXPECT_EQ(reconciler->Calls("g"), 0);
  cancel_();
}

TEST_F(ControllerTest, WatchManagerSharesKindsAcrossRegistrarsAndStopsOnLastRemoval) {
  startCache();
  WatchManager manager(cache_, log::Logger());
  auto ch1 = std::make_shared<EventChannel>(1024);
  auto ch2 = std::make_shared<EventChannel>(1024);
  auto r1 = manager.NewRegistrar("one", ch1);
  auto r2 = manager.NewRegistrar("two", ch2);
  ASSERT_TRUE(r1 && r2);
  // Names must be unique, even when the second registrar brings another channel.
  EXPECT_FALSE(manager.NewRegistrar("one", ch2).has_value());

  widgets_.Put("existing", {});
  ASSERT_TRUE((*r1)->AddWatch(ctx_, kWidget));
  ASSERT_TRUE((*r1)->AddWatch(ctx_, kWidget));  // idempotent
  ASSERT_TRUE((*r2)->AddWatch(ctx_, kWidget));
  ASSERT_TRUE((*r2)->AddWatch(ctx_, kGadget));
  auto unknown = (*r1)->AddWatch(ctx_, {"example.com", "v1", "Missing"});
  ASSERT_FALSE(unknown.has_value());
  // The union over both registrars, with Widget listed once although both asked for it. Gadget
  // comes first though it was added last, and the kind that failed left no entry.
  EXPECT_EQ(manager.GetManagedGVK(), (std::vector<GroupVersionKind>{kGadget, kWidget}));

  EXPECT_TRUE(eventually([&] { return ch1->Size() >= 1; }));
  auto first = ch1->Receive(ctx_);
  EXPECT_EQ(GetName(*first->object), "existing");

  ASSERT_TRUE((*r1)->RemoveWatch(ctx_, kWidget));
  EXPECT_EQ(manager.GetManagedGVK().size(), 2u);  // still wanted by "two"
  widgets_.Put("new", {});
  EXPECT_TRUE(eventually([&] {
    // Receives only while something is queued, so a poll on an empty channel returns false and
    // does not wait. The event for "existing" may still be in front of "new" and is passed over.
    while (auto e = ch2->Size() ? ch2->Receive(ctx_) : std::nullopt) {
      if (GetName(*e->object) == "new") return true;
    }
    return false;
  }));
  // By now "new" has been delivered to the other channel, so zero means the removed watch got
  // nothing. It also shows that the repeated AddWatch did not queue "existing" a second time.
  EXPECT_EQ(ch1->Size(), 0u);

  ASSERT_TRUE((*r2)->RemoveWatch(ctx_, kWidget));
  EXPECT_EQ(manager.GetManagedGVK(), (std::vector<GroupVersionKind>{kGadget}));
  // Removing the last interest must stop the informer in the cache too, not just drop the
  // manager's entry. Gadget stays because "two" still watches it.
  EXPECT_EQ(cache_.InformerKinds(), (std::vector<GroupVersionKind>{kGadget}));
  cancel_();
}

}  // namespace
}  // namespace kube
