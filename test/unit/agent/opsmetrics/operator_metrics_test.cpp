// The operator series on a running cache against kube-sim: the kind x state grid from the
// start, intents moving between states, managed objects of a kind cached only later, the
// entries of OpaViolations summed and label sets that empty removed, the detach gate read at
// each scrape; and no API request of their own beyond the watches.
#include "opsmetrics/operator_metrics.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include "apis/apis.h"
#include "kube/client/direct_client.h"
#include "kube/controller/manager.h"
#include "kube/core/object.h"
#include "kube/metrics/registry.h"
#include "support/eventually.h"
#include "support/kube_sim_process.h"

namespace rulewarden::opsmetrics {
namespace {

using kube::Json;
using kube::testing::eventually;

constexpr char kTestAgent[] = "opsmetrics-test";
const kube::GroupVersionKind kOpaPolicy{"intents.orrin.corvex.io", "v1alpha1", "OpaPolicy"};
const kube::GroupVersionKind kPolicyDefinition{"intents.orrin.corvex.io", "v1alpha1", "PolicyDefinition"};
const kube::GroupVersionKind kQuotaPolicy{"intents.orrin.corvex.io", "v1alpha1", "NamespaceQuotaPolicy"};
const kube::GroupVersionKind kViolation{"insight.orrin.corvex.io", "v1alpha1", "OpaViolation"};
const kube::GroupVersionKind kQuota{"", "v1", "ResourceQuota"};

// The value of one series in the process registry's exposition; unset when it is absent.
std::optional<double> series(const std::string& name, const prometheus::Labels& labels = {}) {
  std::string prefix = name;
  if (!labels.empty()) {
    prefix += '{';
    bool first = true;
    for (const auto& [key, value] : labels) {
      if (!first) prefix += ',';
      first = false;
      prefix += key + "=\"" + value + "\"";
    }
    prefix += '}';
  }
  prefix += ' ';
  std::istringstream lines(kube::metrics::Collect());
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(prefix, 0) == 0) return std::stod(line.substr(prefix.size()));
  }
  return std::nullopt;
}

double intents(const std::string& kind, const std::string& state) {
  return series("rulewarden_intents", {{"kind", kind}, {"state", state}}).value_or(-1);
}

std::optional<double> entries(const std::string& definition, const std::string& action) {
  return series("rulewarden_violation_entries", {{"enforcement_action", action}, {"policy_definition", definition}});
}

Json controlledBy(const std::string& kind) {
  return Json::array({{{"apiVersion", "intents.orrin.corvex.io/v1alpha1"},
                       {"kind", kind},
                       {"name", "owner"},
                       {"uid", "owner-uid"},
                       {"controller", true}}});
}

Json violation(const std::string& name, const std::vector<std::pair<std::string, std::string>>& found) {
  Json list = Json::array();
  for (const auto& [definition, action] : found) {
    list.push_back({{"policyUid", "u"},
                    {"policyVersion", "1"},
                    {"policyDefinitionName", definition},
                    {"enforcementAction", action},
                    {"message", "m"}});
  }
  return {{"apiVersion", "insight.orrin.corvex.io/v1alpha1"},
          {"kind", "OpaViolation"},
          {"metadata", {{"name", name}, {"namespace", "default"}}},
          {"spec", {{"involvedObject", {{"group", ""}, {"version", "v1"}, {"kind", "Pod"}, {"name", name}, {"namespace", "default"}}}}},
          {"status", {{"statusViolations", list}}}};
}

// One kube-sim with the agent's kinds and one running cache for the suite; each test
// registers the series anew over it and removes them at its end.
class OperatorMetricsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!kube::testing::KubeSimProcess::Available()) return;
    sim_ = std::make_unique<kube::testing::KubeSimProcess>(
        std::vector<std::string>{"--crds", std::string(RULEWARDEN_SOURCE_DIR) + "/deploy/crds"});
    if (!sim_->Ready()) return;
    auto config = sim_->RestConfig();
    if (!config) return;
    kube::ManagerOptions options;
    options.metrics_bind_address = "0";
    options.scheme = std::make_shared<kube::Scheme>();
    if (!apis::AddToScheme(*options.scheme)) return;
    auto manager = kube::Manager::New(*config, options);
    if (!manager) return;
    manager_ = std::move(manager).value();
    config->user_agent = kTestAgent;
    auto direct = kube::NewDirectClient(*config);
    if (!direct) return;
    direct_ = *direct;
    run_ = kube::WithCancel(kube::Context::Background());
    runner_ = std::jthread([] { (void)manager_->Start(run_.first); });
    auto [sync_ctx, cancel] = kube::WithTimeout(run_.first, std::chrono::seconds(60));
    ready_ = manager_->GetCache().WaitForCacheSync(sync_ctx);
    cancel();
  }

  static void TearDownTestSuite() {
    run_.second();
    if (runner_.joinable()) runner_.join();
    manager_.reset();
    direct_.reset();
    sim_.reset();
  }

  void SetUp() override {
    if (!sim_) GTEST_SKIP() << "kube-sim is not built";
    ASSERT_TRUE(sim_->Ready()) << sim_->Error();
    ASSERT_TRUE(ready_) << "the cache did not start";
    auto registered = Register(*manager_, lock_, kube::log::Logger());
    ASSERT_TRUE(registered) << registered.error().Message();
    metrics_ = std::move(registered).value();
  }

  void TearDown() override { metrics_.reset(); }

  static kube::Context ctx() { return kube::Context::Background(); }

  static Json create(Json obj) {
    auto created = direct_->Create(ctx(), obj);
    EXPECT_TRUE(created) << created.error().Message();
    return obj;
  }

  static Json intent(const kube::GroupVersionKind& gvk, const std::string& name, const std::string& state) {
    Json obj = {{"apiVersion", gvk.APIVersion()}, {"kind", gvk.kind}, {"metadata", {{"name", name}}}, {"spec", Json::object()}};
    if (gvk.kind == "OpaPolicy") obj["spec"]["policy"] = "{}";
    if (gvk.kind == "NamespaceQuotaPolicy") obj["spec"]["policy"] = Json::object();
    obj = create(std::move(obj));
    if (!state.empty()) setState(obj, state);
    return obj;
  }

  static void setState(Json& obj, const std::string& state) {
    obj["status"]["computedState"] = state;
    auto updated = direct_->UpdateStatus(ctx(), obj);
    EXPECT_TRUE(updated) << updated.error().Message();
  }

  static void remove(const Json& obj) {
    auto deleted = direct_->Delete(ctx(), obj);
    EXPECT_TRUE(deleted) << deleted.error().Message();
  }

  // An admin request to kube-sim (/sim/...); null when it fails.
  static Json sim(const std::string& method, const std::string& path) {
    kube::RestRequest request;
    request.method = method;
    request.path = path;
    auto answer = direct_->Rest()->DoJson(ctx(), request);
    return answer ? *answer : Json();
  }

  // Requests since the last reset made by anyone but this test's own client, other than
  // watches: what the cache or the metrics asked of the server.
  static std::vector<std::string> requestsBeyondWatches() {
    std::vector<std::string> out;
    for (const auto& entry : sim("GET", "/sim/requests")) {
      if (entry.value("userAgent", "") == kTestAgent || entry.value("verb", "") == "watch") continue;
      out.push_back(entry.dump());
    }
    return out;
  }

  static inline std::unique_ptr<kube::testing::KubeSimProcess> sim_;
  static inline std::unique_ptr<kube::Manager> manager_;
  static inline std::shared_ptr<kube::DirectClient> direct_;
  static inline std::pair<kube::Context, kube::CancelFunc> run_{kube::Context::Background(), {}};
  static inline std::jthread runner_;
  static inline bool ready_ = false;

  detachconfig::DetachLock lock_;
  std::unique_ptr<OperatorMetrics> metrics_;
};

TEST_F(OperatorMetricsTest, EveryKindAndStateHasASeriesFromTheStart) {
  for (const char* kind : {"OpaPolicy", "PolicyDefinition", "NamespaceQuotaPolicy"}) {
    for (const char* state : {"Applying", "Complete", "Error", "Pending"}) {
      EXPECT_TRUE(series("rulewarden_intents", {{"kind", kind}, {"state", state}})) << kind << " " << state;
    }
  }
}

TEST_F(OperatorMetricsTest, IntentsFollowTheirComputedState) {
  const double pending = intents("OpaPolicy", "Pending");
  const double error = intents("OpaPolicy", "Error");
  const double complete = intents("OpaPolicy", "Complete");
  const double definitions = intents("PolicyDefinition", "Complete");
  const double quotas = intents("NamespaceQuotaPolicy", "Applying");

  Json fresh = intent(kOpaPolicy, "states-fresh", "");
  Json failing = intent(kOpaPolicy, "states-failing", "Error");
  Json definition = intent(kPolicyDefinition, "states-definition", "Complete");
  Json quota = intent(kQuotaPolicy, "states-quota", "Applying");
  EXPECT_TRUE(eventually([&] {
    return intents("OpaPolicy", "Pending") == pending + 1 && intents("OpaPolicy", "Error") == error + 1 &&
           intents("PolicyDefinition", "Complete") == definitions + 1 &&
           intents("NamespaceQuotaPolicy", "Applying") == quotas + 1;
  }));

  sim("DELETE", "/sim/requests");
  setState(failing, "Complete");
  remove(fresh);
  EXPECT_TRUE(eventually([&] {
    return intents("OpaPolicy", "Error") == error && intents("OpaPolicy", "Complete") == complete + 1 &&
           intents("OpaPolicy", "Pending") == pending;
  }));
  EXPECT_EQ(requestsBeyondWatches(), std::vector<std::string>{});

  for (const Json& obj : {failing, definition, quota}) remove(obj);
  // The fixed grid stays at zero rather than going away.
  EXPECT_TRUE(eventually([&] { return intents("NamespaceQuotaPolicy", "Applying") == quotas; }));
}

TEST_F(OperatorMetricsTest, ManagedObjectsOfAKindCachedLaterJoinAndLeaveWithItsInformer) {
  const prometheus::Labels quotas{{"kind", "ResourceQuota"}};
  auto quota = [](const std::string& name, const Json& owners) {
    return Json{{"apiVersion", "v1"},
                {"kind", "ResourceQuota"},
                {"metadata", {{"name", name}, {"namespace", "default"}, {"ownerReferences", owners}}},
                {"spec", {{"hard", {{"pods", "4"}}}}}};
  };
  Json managed = create(quota("managed-quota", controlledBy("NamespaceQuotaPolicy")));
  create(quota("foreign-quota", Json::array()));
  // No informer holds quotas yet.
  EXPECT_FALSE(series("rulewarden_managed_objects", quotas));

  {
    // As a controller's first read or the watch manager would start it.
    auto lease = manager_->GetCache().AcquireInformer(kQuota);
    ASSERT_TRUE(lease) << lease.error().Message();
    EXPECT_TRUE(eventually([&] { return series("rulewarden_managed_objects", quotas) == 1; }));

    sim("DELETE", "/sim/requests");
    managed["metadata"]["ownerReferences"] = Json::array();  // released, as on detach
    ASSERT_TRUE(direct_->Update(ctx(), managed));
    EXPECT_TRUE(eventually([&] { return !series("rulewarden_managed_objects", quotas); }));
    managed["metadata"]["ownerReferences"] = controlledBy("OpaPolicy");
    ASSERT_TRUE(direct_->Update(ctx(), managed));
    EXPECT_TRUE(eventually([&] { return series("rulewarden_managed_objects", quotas) == 1; }));
    EXPECT_EQ(requestsBeyondWatches(), std::vector<std::string>{});
  }
  // The last lease ended the informer: its objects no longer count.
  EXPECT_FALSE(series("rulewarden_managed_objects", quotas));
}

TEST_F(OperatorMetricsTest, ViolationEntriesSumOverObjectsAndEmptiedLabelSetsDisappear) {
  Json first = create(violation("entries-first", {{"def-a", "deny"}, {"def-a", "deny"}, {"def-a", "dryrun"}}));
  Json second = create(violation("entries-second", {{"def-a", "deny"}, {"def-b", "warn"}}));
  EXPECT_TRUE(eventually([&] {
    return entries("def-a", "deny") == 3 && entries("def-a", "dryrun") == 1 && entries("def-b", "warn") == 1;
  }));

  sim("DELETE", "/sim/requests");
  second["status"]["statusViolations"].erase(1);
  ASSERT_TRUE(direct_->Update(ctx(), second));
  EXPECT_TRUE(eventually([&] { return !entries("def-b", "warn") && entries("def-a", "deny") == 3; }));
  remove(first);
  EXPECT_TRUE(eventually([&] { return entries("def-a", "deny") == 1 && !entries("def-a", "dryrun"); }));
  EXPECT_EQ(requestsBeyondWatches(), std::vector<std::string>{});

  remove(second);
  EXPECT_TRUE(eventually([&] { return !entries("def-a", "deny"); }));
}

TEST_F(OperatorMetricsTest, DetachGateIsReadAtEachScrapeAndSeriesGoWithTheMetrics) {
  EXPECT_EQ(series("rulewarden_detach_blocked"), 0);
  lock_.Set();
  EXPECT_EQ(series("rulewarden_detach_blocked"), 1);

  metrics_.reset();
  const std::string text = kube::metrics::Collect();
  EXPECT_EQ(text.find("\nrulewarden_"), std::string::npos) << text;
}

}  // namespace
}  // namespace rulewarden::opsmetrics
