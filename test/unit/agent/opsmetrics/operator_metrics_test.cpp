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
#include <utility>

#include "e2e/gatekeeper_manager_suite.h"
#include "kube/metrics/registry.h"
#include "support/eventually.h"

namespace rulewarden::opsmetrics {
namespace {

using kube::Json;
using kube::testing::eventually;

// Used both to create the writing client and to filter the request log. The two must agree, or the
// test's own writes would show up as requests of the cache.
constexpr char kTestAgent[] = "opsmetrics-test";
const kube::GroupVersionKind kOpaPolicy{"intents.orrin.corvex.io", "v1alpha1", "OpaPolicy"};
const kube::GroupVersionKind kPolicyDefinition{"intents.orrin.corvex.io", "v1alpha1", "PolicyDefinition"};
const kube::GroupVersionKind kQuotaPolicy{"intents.orrin.corvex.io", "v1alpha1", "NamespaceQuotaPolicy"};
const kube::GroupVersionKind kViolation{"insight.orrin.corvex.io", "v1alpha1", "OpaViolation"};
const kube::GroupVersionKind kQuota{"", "v1", "ResourceQuota"};

// The value of one series in the process registry's exposition; unset when it is absent.
std::optional<double> series(const std::string& name, const prometheus::Labels& labels = {}) {
  // Builds the start of the exposition line, such as
  // rulewarden_intents{kind="OpaPolicy",state="Pending"} with a space behind it. The labels are
  // written in map order, sorted by name, and must be the full set. Values are inserted unescaped,
  // so they may not contain quotes or backslashes.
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
  // The space ends the name or label set, so a name does not also match a longer one that begins
  // with it, or the same name with labels.
  prefix += ' ';
  std::istringstream lines(kube::metrics::Collect());
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(prefix, 0) == 0) return std::stod(line.substr(prefix.size()));
  }
  return std::nullopt;
}

// An absent series reads as -1, which no count can be, so it stays distinct from a series standing
// at zero.
double intents(const std::string& kind, const std::string& state) {
  return series("rulewarden_intents", {{"kind", kind}, {"state", state}}).value_or(-1);
}

// Keeps the optional, because tests here must tell a removed series from a zero one. Comparing an
// unset optional with a number is simply false.
std::optional<double> entries(const std::string& definition, const std::string& action) {
  return series("rulewarden_violation_entries", {{"enforcement_action", action}, {"policy_definition", definition}});
}

// Nothing creates the owner named here; the reference itself is what makes an object count as
// managed.
Json controlledBy(const std::string& kind) {
  return Json::array({{{"apiVersion", "intents.orrin.corvex.io/v1alpha1"},
                       {"kind", kind},
                       {"name", "owner"},
                       {"uid", "owner-uid"},
                       {"controller", true}}});
}

// Each pair becomes one entry and repeats are kept, so listing {"def-a", "deny"} twice adds 2 to
// that series. The status goes in with the create, without a separate status update.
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
          {"spec",
           {{"involvedObject",
             {{"group", ""}, {"version", "v1"}, {"kind", "Pod"}, {"name", name}, {"namespace", "default"}}}}},
          {"status", {{"statusViolations", list}}}};
}

// The suite's kube-sim and running cache, with no controller; each test registers the
// series anew over the cache and removes them at its end. The test writes through a client
// of its own user agent, so that kube-sim's request log tells its requests apart.
class OperatorMetricsTest : public testing::GatekeeperManagerSuite {
 protected:
  static void SetUpTestSuite() {
    StartSuite(nullptr);
    // If the suite did not come up there is no manager, and writer_ stays null for SetUp to catch.
    if (manager_ != nullptr) writer_ = cachedClientAs(kTestAgent);
  }
  static void TearDownTestSuite() {
    // A plain pointer, cleared before the suite is stopped so that it is not left pointing at
    // something already gone.
    writer_ = nullptr;
    StopSuite();
  }

  void SetUp() override {
    GatekeeperManagerSuite::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // checked here before the manager is used.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_NE(writer_, nullptr);
    auto registered = Register(*manager_, lock_, kube::log::Logger());
    ASSERT_TRUE(registered) << registered.error().Message();
    metrics_ = std::move(registered).value();
  }

  // The registry belongs to the process, so the series must be gone before the next test registers
  // them again. Resetting is harmless when SetUp stopped early and metrics_ is still null.
  void TearDown() override { metrics_.reset(); }

  static Json create(Json obj) {
    auto created = writer_->Create(ctx(), obj);
    EXPECT_TRUE(created) << created.error().Message();
    return obj;
  }

  // The state is written by a second request after the create, so the cache may briefly see the
  // intent without one and count it as Pending. Tests therefore poll for the final counts.
  static Json intent(const kube::GroupVersionKind& gvk, const std::string& name, const std::string& state) {
    Json obj = {
        {"apiVersion", gvk.APIVersion()}, {"kind", gvk.kind}, {"metadata", {{"name", name}}}, {"spec", Json::object()}};
    // The two kinds want different shapes for the same field: a string holding JSON here, a JSON
    // object below.
    if (gvk.kind == "OpaPolicy") obj["spec"]["policy"] = "{}";
    if (gvk.kind == "NamespaceQuotaPolicy") obj["spec"]["policy"] = Json::object();
    obj = create(std::move(obj));
    if (!state.empty()) setState(obj, state);
    return obj;
  }

  static void setState(Json& obj, const std::string& state) {
    obj["status"]["computedState"] = state;
    auto updated = writer_->UpdateStatus(ctx(), obj);
    EXPECT_TRUE(updated) << updated.error().Message();
  }

  static void update(Json& obj) {
    auto updated = writer_->Update(ctx(), obj);
    EXPECT_TRUE(updated) << updated.error().Message();
  }

  static void remove(const Json& obj) {
    auto deleted = writer_->Delete(ctx(), obj);
    EXPECT_TRUE(deleted) << deleted.error().Message();
  }

  // Requests since the last reset made by anyone but this test's own client, other than
  // watches: what the cache or the metrics asked of the server.
  static std::vector<std::string> requestsBeyondWatches() {
    std::vector<std::string> out;
    for (const auto& entry : requestLog()) {
      if (entry.value("userAgent", "") == kTestAgent || entry.value("verb", "") == "watch") continue;
      // Kept as whole entries, so that a failed comparison with the empty list prints the
      // offending requests.
      out.push_back(entry.dump());
    }
    return out;
  }

  static inline kube::Client* writer_ = nullptr;
  // Declared before metrics_ and thus destroyed after it, because the metrics read this lock on
  // each scrape. Each test has its own fixture object and so starts with a fresh lock.
  detachconfig::DetachLock lock_;
  std::unique_ptr<OperatorMetrics> metrics_;
};

// Checks only that the series exist, not their values, since the cache is shared by the suite and
// may hold objects of other tests.
TEST_F(OperatorMetricsTest, EveryKindAndStateHasASeriesFromTheStart) {
  for (const char* kind : {"OpaPolicy", "PolicyDefinition", "NamespaceQuotaPolicy"}) {
    for (const char* state : {"Applying", "Complete", "Error", "Pending"}) {
      EXPECT_TRUE(series("rulewarden_intents", {{"kind", kind}, {"state", state}})) << kind << " " << state;
    }
  }
}

TEST_F(OperatorMetricsTest, IntentsFollowTheirComputedState) {
  // Counts are compared with these baselines rather than with absolute numbers, because the
  // suite's tests share one server and cache.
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

  // The log is cleared only once the creates have reached the series, so what it holds afterwards
  // belongs to the changes below.
  sim("DELETE", "/sim/requests");
  setState(failing, "Complete");
  remove(fresh);
  // The failing intent moves from Error to Complete, and the removed one takes Pending back to its
  // baseline.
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
  // A quota without owners: the count of 1 expected below, not 2, shows that it is left out.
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
    update(managed);
    // Unlike the intent grid, this series disappears when its count falls to zero.
    EXPECT_TRUE(eventually([&] { return !series("rulewarden_managed_objects", quotas); }));
    // Owned by another intent kind this time, which counts just the same.
    managed["metadata"]["ownerReferences"] = controlledBy("OpaPolicy");
    update(managed);
    EXPECT_TRUE(eventually([&] { return series("rulewarden_managed_objects", quotas) == 1; }));
    EXPECT_EQ(requestsBeyondWatches(), std::vector<std::string>{});
  }
  // The last lease ended the informer: its objects no longer count.
  EXPECT_FALSE(series("rulewarden_managed_objects", quotas));
}

TEST_F(OperatorMetricsTest, ViolationEntriesSumOverObjectsAndEmptiedLabelSetsDisappear) {
  Json first = create(violation("entries-first", {{"def-a", "deny"}, {"def-a", "deny"}, {"def-a", "dryrun"}}));
  Json second = create(violation("entries-second", {{"def-a", "deny"}, {"def-b", "warn"}}));
  // def-a with deny adds up across objects: 2 from the first and 1 from the second make 3.
  EXPECT_TRUE(eventually([&] {
    return entries("def-a", "deny") == 3 && entries("def-a", "dryrun") == 1 && entries("def-b", "warn") == 1;
  }));

  sim("DELETE", "/sim/requests");
  // Drops the def-b entry, the only one with that label set, and keeps the def-a one.
  second["status"]["statusViolations"].erase(1);
  update(second);
  EXPECT_TRUE(eventually([&] { return !entries("def-b", "warn") && entries("def-a", "deny") == 3; }));
  remove(first);
  // Without the first object, deny falls from 3 to 1, while dryrun had no other source and goes
  // away.
  EXPECT_TRUE(eventually([&] { return entries("def-a", "deny") == 1 && !entries("def-a", "dryrun"); }));
  EXPECT_EQ(requestsBeyondWatches(), std::vector<std::string>{});

  remove(second);
  EXPECT_TRUE(eventually([&] { return !entries("def-a", "deny"); }));
}

TEST_F(OperatorMetricsTest, DetachGateIsReadAtEachScrapeAndSeriesGoWithTheMetrics) {
  // No polling is needed: the gate is read during the scrape itself, so the change shows in the
  // very next one.
  EXPECT_EQ(series("rulewarden_detach_blocked"), 0);
  lock_.Set();
  EXPECT_EQ(series("rulewarden_detach_blocked"), 1);

  metrics_.reset();
  const std::string text = kube::metrics::Collect();
  // The leading newline ties the match to the start of a line, so the name appearing elsewhere in
  // the text does not count.
  EXPECT_EQ(text.find("\nrulewarden_"), std::string::npos) << text;
}

}  // namespace
}  // namespace rulewarden::opsmetrics
