// The detach controller's reconcile, one pass at a time, over a running manager's cache
// against kube-sim: which orders close the gate, the wait for running intent reconciles,
// the status entry recorded before the cleanup, the cleanup list run in order and stopped
// at its first failure, and only this agent's entry ever changed. Each test names its own
// order and cluster UID, so tests do not meet.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "controller/detachconfig/detachconfig_internal.h"
#include "e2e/gatekeeper_manager_suite.h"
#include "support/captured_log.h"
#include "support/eventually.h"

namespace rulewarden::detachconfig {
namespace {

using kube::Json;
using kube::testing::eventually;

const kube::GroupVersionKind kDetachConfigKind{"intents.orrin.corvex.io", "v1alpha1", "DetachConfig"};

// Names go in as given, order and repeats kept: {"a", "a"} yields two elements. The test that
// names "rulewarden" twice depends on this.
Json extensions(const std::vector<std::string>& names) {
  Json list = Json::array();
  for (const auto& name : names) list.push_back({{"name", name}});
  return list;
}

// Cleanup functions that record their calls; the one named in failing_ fails while set.
class RecordingCleanup {
 public:
  // The functions capture this recorder by pointer, so it must outlive any reconciler holding
  // them. Tests therefore declare the recorder before the reconciler.
  std::vector<CleanupFunc> Funcs() {
    std::vector<CleanupFunc> funcs;
    for (std::string name : {"opa", "definitions", "quotas"}) {
      funcs.push_back([this, name](const kube::Context&, DetachConfigReconciler&) -> kube::Status {
        std::lock_guard lock(mu_);
        // The call is recorded before the failure is decided, so a refused function still shows up
        // in Take(): with "definitions" failing, the record reads opa, definitions.
        calls_.push_back(name);
        if (name == failing_) return kube::Fail("update of " + name + " refused");
        return {};
      });
    }
    return funcs;
  }
  // failing_ is read when a cleanup function runs, so a change also reaches functions already
  // handed to a reconciler. An empty name matches none of the three and ends the failure.
  void FailIn(std::string name) {
    std::lock_guard lock(mu_);
    failing_ = std::move(name);
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    // Taking also empties the record, so each check sees just the calls made since the previous
    // Take().
    return std::exchange(calls_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> calls_;
  std::string failing_;
};

class DetachConfigReconcileTest : public testing::GatekeeperManagerSuite {
 protected:
  // The empty hook registers no controllers: the manager supplies the cache, and the passes these
  // tests check are the ones they call themselves.
  static void SetUpTestSuite() { StartSuite({}); }
  static void TearDownTestSuite() { StopSuite(); }

  void SetUp() override {
    GatekeeperManagerSuite::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function alone, so it has to be
    // checked again here before going on.
    if (IsSkipped() || HasFatalFailure()) return;
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    // The counter is static because the tests share one kube-sim, where a name used by an earlier
    // test may still exist.
    name_ = "order-" + std::to_string(++serial_);
    user_agent_ = std::string("detach-test-") + test->name();
  }

  // A reconciler of its own, with its own gate, holding cluster_uid; its writes carry the
  // test's user agent.
  std::shared_ptr<ReconcileDetachConfig> reconciler(const std::string& cluster_uid, std::vector<CleanupFunc> cleanup,
                                                    common::UpdateClusterMetadataFunc update = {}) {
    // This client reads from the manager's cache, which trails the server. A test therefore calls
    // waitForCached after a write that its next pass must see.
    kube::Client* client = cachedClientAs(user_agent_);
    if (client == nullptr) return nullptr;
    // The gate and the log belong to the fixture, so reconcilers made within one test share both,
    // and the fixture must outlive them. A gate closed through one is closed for the next.
    return std::make_shared<ReconcileDetachConfig>(DetachConfigReconciler{.Client = client,
                                                                          .Log = log_.Logger(),
                                                                          .Scheme = &manager_->GetScheme(),
                                                                          .DetachLock = &lock_,
                                                                          .ClusterUID = cluster_uid,
                                                                          .CleanupFuncs = std::move(cleanup),
                                                                          .UpdateClusterUIDFunc = std::move(update),
                                                                          .ServerVersion = nullptr},
                                                   nullptr);
  }

  void createOrder(const std::string& cluster_uid, const Json& extension_list, const Json& status = nullptr) {
    Json order = {{"apiVersion", "intents.orrin.corvex.io/v1alpha1"},
                  {"kind", "DetachConfig"},
                  {"metadata", {{"name", name_}}},
                  {"spec", {{"clusterUID", cluster_uid}, {"extensions", extension_list}}}};
    ASSERT_TRUE(direct().Create(ctx(), order));
    // The status goes in through a second call, UpdateStatus, once the order exists. A null
    // status, the default, leaves the order without one.
    if (!status.is_null()) {
      order["status"] = status;
      ASSERT_TRUE(direct().UpdateStatus(ctx(), order));
    }
    // Any state will do for the predicate because waitForCached also demands equality with the
    // server's copy, which by now includes the status if one was given.
    waitForCached([](const Json&) { return true; });
  }

  // Waits until the manager's cache holds the order in a state that satisfies pred, so
  // that the next reconcile reads what the server holds.
  void waitForCached(const std::function<bool(const Json&)>& pred) {
    ASSERT_TRUE(eventually([&] {
      Json obj = Json::object();
      kube::SetGVK(obj, kDetachConfigKind);
      if (!manager_->GetClient().Get(ctx(), {"", name_}, obj)) return false;
      // The cache drops managedFields; the server's copy has them.
      Json live = get(kDetachConfigKind, name_);
      // A failed server read leaves live null: contains() is then false, the comparison below
      // fails and the polling goes on.
      if (live.contains("metadata")) live["metadata"].erase("managedFields");
      // The whole object is compared, not just pred's part, so an older cached copy that happens
      // to satisfy pred is not accepted.
      return obj == live && pred(obj);
    })) << name_;
  }

  // Reads the server rather than the cache, so a test can check a pass's result at once. An order
  // without the status list reads as an empty array.
  Json entries() {
    const Json order = get(kDetachConfigKind, name_);
    const Json* list = kube::NestedField(order, {"status", "extensionStatus"});
    return list == nullptr ? Json::array() : *list;
  }

  kube::Result<kube::ReconcileResult> reconcile(ReconcileDetachConfig& r) { return r.Reconcile(ctx(), {"", name_}); }

  static inline int serial_ = 0;
  std::string name_;
  std::string user_agent_;
  DetachLock lock_;
  kube::testing::CapturedLog log_;
};

TEST_F(DetachConfigReconcileTest, OnlyAnOrderForThisClusterClosesTheGateAndNoneNotNamingThisAgentIsAnswered) {
  struct Case {
    std::string what;
    std::string order_uid;
    std::string held_uid;
    std::string refreshed_uid;  // what the UID lookup finds; empty: no lookup
    bool closes_gate;
  };
  // The UID a lookup returns replaces the held one before the comparison. In the last case uid-old
  // is held and ordered, but the lookup answers uid-new, so the order no longer matches and the
  // gate stays open.
  const std::vector<Case> cases = {
      {"another cluster's order", "uid-elsewhere", "uid-here", "", false},
      {"this cluster's order naming only other extensions", "uid-here", "uid-here", "", true},
      {"an order for the UID the lookup finds now", "uid-new", "uid-old", "uid-new", true},
      {"an order for the UID held before the lookup found another", "uid-old", "uid-old", "uid-new", false},
  };
  RecordingCleanup cleanup;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share lock_, so without the reset a gate closed by one case would still be closed
    // in the next, and a wrong result could pass.
    lock_.Reset();
    name_ = "order-gate-" + std::to_string(++serial_);
    // "rulewarden-extra" shows that an extension's name must match in full; sharing the prefix
    // does not make the order this agent's.
    createOrder(c.order_uid, extensions({"other", "rulewarden-extra"}));
    common::UpdateClusterMetadataFunc update;
    if (!c.refreshed_uid.empty()) {
      update = [uid = c.refreshed_uid](const kube::Context&, kube::Client&) -> kube::Result<std::string> {
        return uid;
      };
    }
    auto r = reconciler(c.held_uid, cleanup.Funcs(), update);
    ASSERT_TRUE(r);
    auto result = reconcile(*r);
    ASSERT_TRUE(result) << result.error().Message();
    EXPECT_FALSE(result->requeue);
    EXPECT_EQ(lock_.IsLocked(), c.closes_gate);
    EXPECT_EQ(entries(), Json::array());
    EXPECT_TRUE(cleanup.Take().empty());
  }
  // The orders themselves are created through direct(), under another user agent, so zero here
  // means the reconcilers wrote nothing.
  EXPECT_EQ(writes(user_agent_), 0);
  // Two mismatches come from the first and last cases; the two skips counted below come from the
  // middle ones, which match the cluster but do not name the agent.
  EXPECT_EQ(log_.Count("ClusterUID mismatch in DetachConfig, skipped"), 2);
  EXPECT_EQ(log_.Count("skip detach process because rulewarden is not specified in DetachConfig Spec"), 2);

  // The gate closed by the last order stays closed once the order has gone.
  auto r = reconciler("uid-old", cleanup.Funcs());
  // With no lookup this reconciler keeps uid-old, so the last case's order, refused a moment ago,
  // now matches and closes the gate.
  ASSERT_TRUE(r);
  ASSERT_TRUE(reconcile(*r));
  ASSERT_TRUE(lock_.IsLocked());
  ASSERT_TRUE(direct().Delete(ctx(), get(kDetachConfigKind, name_)));
  // The cache has to lose the order first, or the next pass would still find it and not exercise
  // the missing-order path.
  EXPECT_TRUE(eventually([&] {
    Json obj = Json::object();
    kube::SetGVK(obj, kDetachConfigKind);
    return !manager_->GetClient().Get(ctx(), {"", name_}, obj).has_value();
  }));
  auto result = reconcile(*r);
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_TRUE(lock_.IsLocked());
}

TEST_F(DetachConfigReconcileTest, WaitsForRunningReconcilesRecordsTheEntryThenCleansUpInOrder) {
  // Another extension's entry must come back as it was read; "rulewarden" named twice
  // still makes one entry.
  const Json theirs = {{"name", "other"}, {"status", "Failed"}, {"message", "their own business"}};
  createOrder("uid-here", extensions({"other", "rulewarden", "rulewarden"}),
              {{"extensionStatus", Json::array({theirs})}});
  RecordingCleanup cleanup;
  auto r = reconciler("uid-here", cleanup.Funcs());
  ASSERT_TRUE(r);

  lock_.IncreaseRunCounter();  // an intent reconcile in flight
  auto waiting = reconcile(*r);
  // The gate closes before the wait, and the pass ends in an error with nothing recorded in the
  // status while the run counter is above zero.
  ASSERT_FALSE(waiting);
  EXPECT_EQ(waiting.error().Message(), "wait for all other controllers to stop, retrying");
  EXPECT_TRUE(lock_.IsLocked());
  EXPECT_EQ(entries(), Json::array({theirs}));

  lock_.DecreaseRunCounter();
  auto recorded = reconcile(*r);
  ASSERT_TRUE(recorded) << recorded.error().Message();
  EXPECT_TRUE(recorded->requeue);
  EXPECT_TRUE(cleanup.Take().empty()) << "the cleanup waits for the next pass";
  const Json pending = {{"name", "rulewarden"}, {"status", "Unspecified"}, {"message", "status initialized"}};
  EXPECT_EQ(entries(), Json::array({theirs, pending}));

  // The next pass reads through the cache, so it must see the new entry there before it can go on
  // to the cleanup.
  waitForCached([](const Json& obj) { return obj["status"]["extensionStatus"].size() == 2; });
  auto cleaned = reconcile(*r);
  ASSERT_TRUE(cleaned) << cleaned.error().Message();
  EXPECT_FALSE(cleaned->requeue);
  EXPECT_EQ(cleanup.Take(), (std::vector<std::string>{"opa", "definitions", "quotas"}));
  const Json done = entries();
  ASSERT_EQ(done.size(), 2u) << done;
  EXPECT_EQ(done[0], theirs);
  EXPECT_EQ(done[1]["status"], "Succeeded");
  EXPECT_EQ(done[1].value("message", ""), "");
  EXPECT_EQ(log_.Count("update DetachConfig succeeded"), 1);

  // Done stays done: no cleanup, no write.
  waitForCached([](const Json& obj) { return obj["status"]["extensionStatus"][1]["status"] == "Succeeded"; });
  // Earlier passes already wrote the status under this user agent, so the check compares counts
  // before and after instead of expecting zero.
  const auto writes_before = writes(user_agent_);
  auto again = reconcile(*r);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_TRUE(cleanup.Take().empty());
  EXPECT_EQ(writes(user_agent_), writes_before);
  EXPECT_EQ(log_.Count("rulewarden cleanup processes are already done"), 1);
}

TEST_F(DetachConfigReconcileTest, AFailedCleanupStopsTheListIsRecordedAndRunsAgainUntilItSucceeds) {
  // An entry left "Failed" by an earlier run is the one this run updates.
  const Json earlier = {{"name", "rulewarden"}, {"status", "Failed"}, {"message", "from an earlier run"}};
  // Because an entry for the agent already exists, the first pass goes straight to the cleanup,
  // without the recording pass a new order needs.
  createOrder("uid-here", extensions({"rulewarden"}), {{"extensionStatus", Json::array({earlier})}});
  RecordingCleanup cleanup;
  cleanup.FailIn("definitions");
  auto r = reconciler("uid-here", cleanup.Funcs());
  ASSERT_TRUE(r);

  auto failed = reconcile(*r);
  ASSERT_FALSE(failed) << "a failed cleanup must come back through the back-off";
  EXPECT_NE(failed.error().Message().find("update of definitions refused"), std::string::npos)
      << failed.error().Message();
  EXPECT_EQ(cleanup.Take(), (std::vector<std::string>{"opa", "definitions"}));
  const Json recorded = {{"name", "rulewarden"},
                         {"status", "Failed"},
                         {"message", "failed to perform cleanup functions, err: update of definitions refused"}};
  EXPECT_EQ(entries(), Json::array({recorded}));
  EXPECT_EQ(log_.Count("failed to perform cleanup functions"), 1);

  // The same failure again changes nothing stored.
  waitForCached([&](const Json& obj) { return obj["status"]["extensionStatus"][0] == recorded; });
  const auto writes_before = writes(user_agent_);
  // The pass still returns the error, so retries continue, but the entry it would store equals the
  // one cached and no write is made.
  ASSERT_FALSE(reconcile(*r));
  EXPECT_EQ(writes(user_agent_), writes_before);
  EXPECT_EQ(cleanup.Take(), (std::vector<std::string>{"opa", "definitions"}));

  cleanup.FailIn("");
  auto succeeded = reconcile(*r);
  ASSERT_TRUE(succeeded) << succeeded.error().Message();
  // A retry starts again from the head of the list: "opa" runs a third time although it succeeded
  // twice, so cleanup functions must bear repetition.
  EXPECT_EQ(cleanup.Take(), (std::vector<std::string>{"opa", "definitions", "quotas"}));
  const Json done = entries();
  ASSERT_EQ(done.size(), 1u) << done;
  EXPECT_EQ(done[0]["status"], "Succeeded");
  EXPECT_EQ(done[0].value("message", ""), "");
}

TEST_F(DetachConfigReconcileTest, AnEmptyCleanupListSucceedsAtOnce) {
  // The entry is seeded as "Unspecified" so that a single pass reaches the cleanup step.
  createOrder("uid-here", extensions({"rulewarden"}),
              {{"extensionStatus", Json::array({Json{{"name", "rulewarden"}, {"status", "Unspecified"}}})}});
  auto r = reconciler("uid-here", {});
  ASSERT_TRUE(r);
  auto result = reconcile(*r);
  ASSERT_TRUE(result) << result.error().Message();
  // The exact comparison also shows that success leaves no "message" key in the stored entry, not
  // even an empty one.
  EXPECT_EQ(entries(), Json::array({Json{{"name", "rulewarden"}, {"status", "Succeeded"}}}));
}

}  // namespace
}  // namespace rulewarden::detachconfig
