// The controller framework against kube-sim: informers surviving dropped watches and lost
// history, kinds that appear at run time, and the manager's life cycle.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "kube/client/config_lookup.h"
#include "kube/client/direct_client.h"
#include "kube/controller/manager.h"
#include "kube/controller/watch_manager.h"
#include "support/cannot_run.h"
#include "support/eventually.h"
#include "support/kube_sim_process.h"

namespace kube {
namespace {

using namespace std::chrono_literals;
using testing::KubeSimProcess;

const GroupVersionKind kConfigMap{"", "v1", "ConfigMap"};

using testing::eventually;

// Remembers, per object, the last "data.v" value it reconciled and how often it ran.
class RecordingReconciler : public Reconciler {
 public:
  // The client is only borrowed, so Reconcile may not run once its owner, the manager, has been
  // destroyed.
  explicit RecordingReconciler(Client& client) : client_(client) {}
  Result<ReconcileResult> Reconcile(const Context& ctx, const Request& request) override {
    Json obj;
    SetGVK(obj, kConfigMap);
    auto got = client_.Get(ctx, {request.namespace_, request.name}, obj);
    // Taken only after the read, so that a slow Get does not hold up Seen, which the test thread
    // polls.
    std::lock_guard lock(mu_);
    // Counted before the outcome is looked at, so runs whose read failed are included.
    ++runs_[request.name];
    if (!got) {
      // A missing object is an outcome to record, not a failure. Any other error is handed back
      // and leaves the last recorded value in place.
      if (!IsNotFound(got.error())) return Fail(got.error());
      seen_[request.name] = "<deleted>";
      return ReconcileResult{};
    }
    seen_[request.name] = NestedStringOr(obj, {"data", "v"});
    return ReconcileResult{};
  }
  // Returns a copy made under the lock. A name not reconciled yet yields an empty string, which
  // matches none of the values the tests poll for.
  std::string Seen(const std::string& name) {
    std::lock_guard lock(mu_);
    return seen_[name];
  }

 private:
  Client& client_;
  // Guards seen_ and runs_, which Reconcile writes on the manager's side while the test thread
  // reads.
  std::mutex mu_;
  std::map<std::string, std::string> seen_;
  std::map<std::string, int> runs_;
};

class ManagerSimTest : public ::testing::Test {
 protected:
  // Builds things in the order they depend on each other: the simulator, the config that points at
  // it, then the manager. A skip or a fatal failure here keeps the test body from running, so the
  // bodies use manager_ without a null check.
  void SetUp() override {
    if (!KubeSimProcess::Available()) SKIP_OR_FAIL_UNDER_CI("kube-sim is not built");
    sim_ = std::make_unique<KubeSimProcess>();
    ASSERT_TRUE(sim_->Ready()) << sim_->Error();
    auto config = sim_->RestConfig();
    ASSERT_TRUE(config) << config.error().Message();
    ManagerOptions options;
    options.metrics_bind_address = "0";
    // Retries spaced 10 to 50 ms apart let the informers recover from cut watches well within the
    // time the tests poll.
    options.reflector.initial_backoff = 10ms;
    options.reflector.max_backoff = 50ms;
    auto manager = Manager::New(*config, options);
    ASSERT_TRUE(manager) << manager.error().Message();
    manager_ = std::move(*manager);
  }

  // The order matters. Cancelling makes Start return, assigning an empty jthread joins the thread
  // that runs it, and only then is the manager destroyed, which that thread uses until its end. It
  // also holds when a test has already cancelled and joined, or when start() was never called.
  void TearDown() override {
    cancel_();
    runner_ = {};
    manager_.reset();
  }

  // Start blocks until the context ends, so it gets a thread of its own, and the cache is waited
  // for before the test goes on. The thread writes result_, which may therefore be read only after
  // runner_ has been joined.
  void start() {
    runner_ = std::jthread([this] { result_ = manager_->Start(ctx_); });
    ASSERT_TRUE(manager_->GetCache().WaitForCacheSync(ctx_));
  }

  // Posts an empty JSON object to one of the simulator's control paths, borrowing the REST client
  // beneath the manager's API reader. The cast to a reference throws if that reader is not a
  // DirectClient. The reply body is dropped and only failure is reported.
  Status admin(const std::string& path) {
    RestRequest request;
    request.method = "POST";
    request.path = path;
    request.body = "{}";
    auto& direct = dynamic_cast<DirectClient&>(manager_->GetAPIReader());
    auto r = direct.Rest()->DoJson(ctx_, request);
    if (!r) return Fail(r.error());
    return {};
  }

  // Creates the ConfigMap, or updates it when a read finds it. It goes through the API reader and
  // not the manager's client, so it works before start() and while the watches are down.
  Status put(const std::string& name, const std::string& value) {
    Json obj = {{"apiVersion", "v1"},
                {"kind", "ConfigMap"},
                {"metadata", {{"name", name}, {"namespace", "default"}}},
                {"data", {{"v", value}}}};
    // Starts as a copy so that Get finds the apiVersion and kind of what it is to read.
    Json live = obj;
    if (manager_->GetAPIReader().Get(ctx_, {"default", name}, live)) {
      // An update that carries an outdated resourceVersion is refused as a conflict, so the
      // version just read is put in.
      obj["metadata"]["resourceVersion"] = GetResourceVersion(live);
      return manager_->GetAPIReader().Update(ctx_, obj);
    }
    return manager_->GetAPIReader().Create(ctx_, obj);
  }

  std::unique_ptr<KubeSimProcess> sim_;
  std::unique_ptr<Manager> manager_;
  // Must stay ahead of ctx_ and cancel_: members are initialised in order of declaration, and
  // those two are references into this pair.
  std::pair<Context, CancelFunc> run_ = WithCancel(Context::Background());
  Context& ctx_ = run_.first;
  CancelFunc& cancel_ = run_.second;
  Status result_;
  // Declared last, hence destroyed first: its destructor joins the thread while the members that
  // thread uses still exist.
  std::jthread runner_;
};

TEST_F(ManagerSimTest, ControllerConvergesThroughDroppedWatchesAndExpiredHistory) {
  auto reconciler = std::make_shared<RecordingReconciler>(manager_->GetClient());
  auto controller = manager_->NewController("configmap-controller", reconciler);
  ASSERT_TRUE(controller);
  ASSERT_TRUE(
      (*controller)->Watch(std::make_unique<KindSource>(manager_->GetCache(), kConfigMap, EnqueueRequestForObject())));
  // Both objects exist before start(), so this phase checks that objects older than the running
  // manager are reconciled too.
  ASSERT_TRUE(put("a", "1"));
  ASSERT_TRUE(put("b", "1"));
  start();
  EXPECT_TRUE(eventually([&] { return reconciler->Seen("a") == "1"; }));
  EXPECT_TRUE(eventually([&] { return reconciler->Seen("b") == "1"; }));

  // Every watch is cut, then the history is forgotten so re-watches get 410 and relist: the
  // update of "a" and the deletion of "b" are seen only through the relist.
  ASSERT_TRUE(admin("/sim/close-watches"));
  ASSERT_TRUE(put("a", "2"));
  ASSERT_TRUE(admin("/sim/forget-history"));
  ASSERT_TRUE(admin("/sim/close-watches"));
  ASSERT_TRUE(put("a", "3"));
  Json gone = {{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"metadata", {{"name", "b"}, {"namespace", "default"}}}};
  ASSERT_TRUE(manager_->GetAPIReader().Delete(ctx_, gone));

  // No check asks for "2". A request carries only a name and Reconcile reads the current state, so
  // values in between may be skipped and only the last one is sure to show up.
  EXPECT_TRUE(eventually([&] { return reconciler->Seen("a") == "3"; })) << reconciler->Seen("a");
  // The new list merely lacks "b". The informer has to turn that absence into an event, after
  // which Reconcile's read finds nothing and records the marker.
  EXPECT_TRUE(eventually([&] { return reconciler->Seen("b") == "<deleted>"; }));
  Json live;
  SetGVK(live, kConfigMap);
  ASSERT_TRUE(manager_->GetClient().Get(ctx_, {"default", "a"}, live));
  EXPECT_EQ(NestedStringOr(live, {"data", "v"}), "3");
  EXPECT_EQ(NestedField(live, {"metadata", "managedFields"}), nullptr);

  cancel_();
  runner_.join();
  // Cancelling is the ordinary way to stop, so Start has to report success.
  EXPECT_TRUE(result_.has_value()) << result_.error().Message();
}

TEST_F(ManagerSimTest, WatchManagerServesKindsCreatedAtRunTime) {
  start();
  WatchManager watches(manager_->GetCache(), log::Logger());
  auto events = std::make_shared<EventChannel>(1024);
  auto registrar = watches.NewRegistrar("test-registrar", events);
  ASSERT_TRUE(registrar);
  const GroupVersionKind widget{"example.com", "v1", "Widget"};
  // The server does not know the type yet, so the watch is refused. The same registrar succeeds
  // further down, so a refusal must not stick.
  EXPECT_FALSE((*registrar)->AddWatch(ctx_, widget).has_value());

  Json crd = ParseJson(R"({
    "apiVersion": "apiextensions.k8s.io/v1", "kind": "CustomResourceDefinition",
    "metadata": {"name": "widgets.example.com"},
    "spec": {"group": "example.com", "scope": "Cluster",
             "names": {"plural": "widgets", "singular": "widget", "kind": "Widget", "listKind": "WidgetList"},
             "versions": [{"name": "v1", "served": true, "storage": true,
                           "schema": {"openAPIV3Schema": {"type": "object", "x-kubernetes-preserve-unknown-fields": true}}}]}
  })")
                 .value();
  ASSERT_TRUE(manager_->GetAPIReader().Create(ctx_, crd));
  // Lives outside the lambda so that the error of the last attempt can be printed if the polling
  // gives up. Attempts are repeated because a new definition is not served at once.
  Status added;
  EXPECT_TRUE(eventually([&] { return (added = (*registrar)->AddWatch(ctx_, widget)).has_value(); }))
      << added.error().Message();
  Json w = {{"apiVersion", "example.com/v1"}, {"kind", "Widget"}, {"metadata", {{"name", "w1"}}}};
  ASSERT_TRUE(manager_->GetAPIReader().Create(ctx_, w));
  // Bounds the wait, so a lost event fails the test and does not hang it.
  auto [recv_ctx, c] = WithTimeout(ctx_, 10s);
  auto event = events->Receive(recv_ctx);
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(GetName(*event->object), "w1");
  // Exactly one entry: the refused attempts left nothing behind.
  EXPECT_EQ(watches.GetManagedGVK(), std::vector<GroupVersionKind>{widget});

  // The kind's only registrar lets go of it, so it must leave both the watch manager and the
  // cache.
  ASSERT_TRUE((*registrar)->RemoveWatch(ctx_, widget));
  EXPECT_TRUE(watches.GetManagedGVK().empty());
  EXPECT_TRUE(manager_->GetCache().InformerKinds().empty());
}

// A kind the watch manager prunes goes from the cache even when the manager's client read
// it too, so that an informer does not outlive its type (whose deletion would leave it
// listing in vain); a read after that starts a fresh informer.
TEST_F(ManagerSimTest, PruningAKindAlsoEndsTheInformerTheClientReadItThrough) {
  start();
  WatchManager watches(manager_->GetCache(), log::Logger());
  auto registrar = watches.NewRegistrar("pruning", std::make_shared<EventChannel>(1024));
  ASSERT_TRUE(registrar);
  const GroupVersionKind gizmo{"example.com", "v1", "Gizmo"};
  Json crd = ParseJson(R"({
    "apiVersion": "apiextensions.k8s.io/v1", "kind": "CustomResourceDefinition",
    "metadata": {"name": "gizmos.example.com"},
    "spec": {"group": "example.com", "scope": "Cluster",
             "names": {"plural": "gizmos", "singular": "gizmo", "kind": "Gizmo", "listKind": "GizmoList"},
             "versions": [{"name": "v1", "served": true, "storage": true,
                           "schema": {"openAPIV3Schema": {"type": "object", "x-kubernetes-preserve-unknown-fields": true}}}]}
  })")
                 .value();
  ASSERT_TRUE(manager_->GetAPIReader().Create(ctx_, crd));
  ASSERT_TRUE(eventually([&] { return (*registrar)->AddWatch(ctx_, gizmo).has_value(); }));
  Json g = {{"apiVersion", "example.com/v1"}, {"kind", "Gizmo"}, {"metadata", {{"name", "g1"}}}};
  ASSERT_TRUE(manager_->GetAPIReader().Create(ctx_, g));
  // Each call reads into a fresh object that holds only the type. The namespace is empty because
  // the kind is cluster-scoped.
  auto read = [&] {
    Json obj = {{"apiVersion", "example.com/v1"}, {"kind", "Gizmo"}};
    return manager_->GetClient().Get(ctx_, {"", "g1"}, obj).has_value();
  };
  auto informed = [&] {
    auto kinds = manager_->GetCache().InformerKinds();
    return std::find(kinds.begin(), kinds.end(), gizmo) != kinds.end();
  };
  // Polled, since the informer may hear of g1 some time after the create returned.
  ASSERT_TRUE(eventually(read));

  ASSERT_TRUE((*registrar)->RemoveWatch(ctx_, gizmo));
  EXPECT_FALSE(informed());
  // Not polled this time: g1 has long existed, so a Get that starts an informer must wait for its
  // first list before it answers.
  EXPECT_TRUE(read()) << "a read after the prune starts a fresh informer";
  EXPECT_TRUE(informed());

  // The type goes while the kind is watched and read: its informer's lists fail from then
  // on, until the prune ends it.
  ASSERT_TRUE((*registrar)->AddWatch(ctx_, gizmo));
  ASSERT_TRUE(manager_->GetAPIReader().Delete(ctx_, crd));
  ASSERT_TRUE((*registrar)->RemoveWatch(ctx_, gizmo));
  EXPECT_FALSE(informed());
}

}  // namespace
}  // namespace kube
