#pragma once

// The agent's whole life as one story, for every suite that tells it: the real binary
// against kube-sim acting as Gatekeeper, with the set-up, the helpers that read the
// managed objects and the agent's log, and the story's steps with their checks.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "support/agent_process.h"
#include "support/agent_suite.h"
#include "support/eventually.h"
#include "support/samples.h"

namespace rulewarden::wholelife {

using namespace std::chrono_literals;
using kube::Json;
using kube::testing::AgentProcess;
using kube::testing::eventually;

constexpr char kAgentNamespace[] = "corvex-system-orrin";
constexpr char kClusterUID[] = "uid-this-cluster";
constexpr char kMarker[] = "orrin.corvex.io/crd-type";
constexpr char kIntents[] = "intents.orrin.corvex.io/v1alpha1";
constexpr char kBlocked[] = "cluster is being detached, so the controller is blocked";

const kube::GroupVersionKind kOpaPolicy{"intents.orrin.corvex.io", "v1alpha1", "OpaPolicy"};
const kube::GroupVersionKind kPolicyDefinition{"intents.orrin.corvex.io", "v1alpha1", "PolicyDefinition"};
const kube::GroupVersionKind kQuotaPolicy{"intents.orrin.corvex.io", "v1alpha1", "NamespaceQuotaPolicy"};
const kube::GroupVersionKind kDetachConfig{"intents.orrin.corvex.io", "v1alpha1", "DetachConfig"};
const kube::GroupVersionKind kTemplate{"templates.gatekeeper.sh", "v1", "ConstraintTemplate"};
const kube::GroupVersionKind kConstraint{"constraints.gatekeeper.sh", "v1beta1", "K8sRequiredLabels"};
const kube::GroupVersionKind kQuota{"", "v1", "ResourceQuota"};
const kube::GroupVersionKind kViolation{"insight.orrin.corvex.io", "v1alpha1", "OpaViolation"};

// The statuses this agent's entry of one DetachConfig goes through, as a watch sees them.
class EntryHistory {
 public:
  EntryHistory(kube::Client& client, std::string name) : name_(std::move(name)) {
    auto stream = client.Watch(run_.first, kDetachConfig);
    if (!stream) return;
    thread_ = std::jthread([this, stream = std::move(*stream)] {
      for (;;) {
        auto event = stream->Next(run_.first);
        if (!event || !*event) return;
        if (kube::GetName((*event)->object) != name_) continue;
        const Json* entries = kube::NestedField((*event)->object, {"status", "extensionStatus"});
        if (entries == nullptr) continue;
        for (const Json& entry : *entries) {
          if (entry.value("name", "") != "rulewarden") continue;
          std::lock_guard lock(mu_);
          if (seen_.empty() || seen_.back() != entry) seen_.push_back(entry);
          break;
        }
      }
    });
  }
  ~EntryHistory() { run_.second(); }

  std::vector<std::string> Statuses() {
    std::lock_guard lock(mu_);
    std::vector<std::string> statuses;
    for (const Json& entry : seen_) statuses.push_back(entry.value("status", ""));
    return statuses;
  }
  std::vector<Json> Entries() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::string name_;
  std::pair<kube::Context, kube::CancelFunc> run_ = kube::WithCancel(kube::Context::Background());
  std::mutex mu_;
  std::vector<Json> seen_;
  std::jthread thread_;
};

template <class Suite>
class WholeLifeScenario : public kube::testing::AgentSuite<Suite> {
  using Base = kube::testing::AgentSuite<Suite>;

 public:
  // Options the agent runs with besides the connection and logging ones.
  static std::vector<std::string> AgentArgs() { return {}; }

 protected:
  using Base::create;
  using Base::ctx_;

  void SetUp() override {
    Base::SetUp();
    if (this->setUpStopped()) return;
    this->createAgentNamespace(kClusterUID);
    createNamespace("default", "");
    createNamespace("team-a", "team");
  }

  void createNamespace(const std::string& name, const std::string& quota_label) {
    Json ns = {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", name}}}};
    if (!quota_label.empty()) ns["metadata"]["labels"] = {{"quota", quota_label}};
    create(ns);
  }

  // The object as the server holds it; null when it cannot be read.
  Json get(const kube::GroupVersionKind& gvk, const std::string& ns, const std::string& name) {
    Json obj = Json::object();
    kube::SetGVK(obj, gvk);
    if (!this->client_->Get(ctx_, {ns, name}, obj)) return nullptr;
    return obj;
  }

  // Whether the object exists without a status. A read that fails fails the check: an
  // object that cannot be read shows no status either.
  ::testing::AssertionResult existsWithoutStatus(const kube::GroupVersionKind& gvk, const std::string& name) {
    Json obj = Json::object();
    kube::SetGVK(obj, gvk);
    if (auto read = this->client_->Get(ctx_, {"", name}, obj); !read) {
      return ::testing::AssertionFailure() << gvk.kind << " " << name << " cannot be read: " << read.error().Message();
    }
    if (obj.contains("status"))
      return ::testing::AssertionFailure() << gvk.kind << " " << name << " has " << obj["status"];
    return ::testing::AssertionSuccess();
  }

  std::size_t count(const kube::GroupVersionKind& gvk) {
    Json list = Json::object();
    kube::SetGVK(list, {gvk.group, gvk.version, gvk.kind + "List"});
    if (!this->client_->List(ctx_, list)) return 9999;
    return list["items"].size();
  }

  // An admin request to kube-sim (/sim/...); null when it fails.
  Json sim(const std::string& method, const std::string& path, const Json& body = nullptr) {
    auto answer = this->admin(method, path, body);
    return answer ? *answer : Json();
  }

  std::unique_ptr<AgentProcess> startAgent() {
    std::vector<std::string> args{"-metrics-addr=0", "-log-level=debug"};
    for (std::string& arg : Suite::AgentArgs()) args.push_back(std::move(arg));
    return Base::startAgent(std::move(args));
  }

  // Starts the agent and applies the three sample intents, waiting until they settle.
  void startSettledAgent(std::unique_ptr<AgentProcess>& agent) {
    agent = startAgent();
    ASSERT_TRUE(agent->WaitForRecord("Starting the Cmd.")) << agent->Log();
    applyIntents();
    ASSERT_TRUE(eventually([&] { return settled(); }, 60s)) << describe();
  }

  void applyIntents() {
    create(kube::testing::ReadSample("policydefinition-k8srequiredlabels.json"));
    Json policy = kube::testing::ReadSample("opapolicy-k8srequiredlabels.json");
    policy["metadata"]["annotations"]["orrin.corvex.io/policy-uid"] = "uid-run";
    create(policy);
    create(kube::testing::ReadSample("namespacequotapolicy-team-quota.json"));
  }

  Json order(const std::string& name, const std::string& cluster_uid, const std::vector<std::string>& extensions) {
    Json list = Json::array();
    for (const auto& e : extensions) list.push_back({{"name", e}});
    return {{"apiVersion", kIntents},
            {"kind", "DetachConfig"},
            {"metadata", {{"name", name}}},
            {"spec", {{"clusterUID", cluster_uid}, {"extensions", list}}}};
  }

  static bool ownedBy(const Json& obj, const std::string& kind) {
    const Json* refs = kube::NestedField(obj, {"metadata", "ownerReferences"});
    return refs != nullptr && refs->size() == 1 && (*refs)[0].value("kind", "") == kind &&
           kube::GetLabels(obj).contains(kMarker);
  }

  static bool released(const Json& obj) {
    const Json* refs = kube::NestedField(obj, {"metadata", "ownerReferences"});
    return !obj.is_null() && (refs == nullptr || refs->empty()) && !kube::GetLabels(obj).contains(kMarker);
  }

  // The managed objects of the three sample intents.
  Json templateObj() { return get(kTemplate, "", "k8srequiredlabels"); }
  Json constraintObj() { return get(kConstraint, "", "all-must-have-owner"); }
  Json quotaIn(const std::string& ns) { return get(kQuota, ns, "team-quota"); }

  bool settled() {
    auto complete = [&](const kube::GroupVersionKind& gvk, const std::string& name) {
      return kube::NestedStringOr(get(gvk, "", name), {"status", "computedState"}) == "Complete";
    };
    return complete(kOpaPolicy, "all-must-have-owner") && complete(kQuotaPolicy, "team-quota") &&
           ownedBy(templateObj(), "PolicyDefinition") && ownedBy(constraintObj(), "OpaPolicy") &&
           ownedBy(quotaIn("team-a"), "NamespaceQuotaPolicy");
  }

  // What the intents and their objects look like, for failure messages.
  std::string describe() {
    Json all = {{"opapolicy", get(kOpaPolicy, "", "all-must-have-owner")},
                {"policydefinition", get(kPolicyDefinition, "", "k8srequiredlabels")},
                {"quotapolicy", get(kQuotaPolicy, "", "team-quota")},
                {"template", templateObj()},
                {"constraint", constraintObj()},
                {"quota", quotaIn("team-a")}};
    for (auto& [key, obj] : all.items()) {
      if (!obj.is_object()) continue;
      obj.erase("spec");
      obj["metadata"].erase("managedFields");
    }
    return all.dump();
  }

  bool everythingReleasedAndKept(const std::vector<std::string>& quota_namespaces) {
    bool ok = released(templateObj()) && released(constraintObj());
    for (const auto& ns : quota_namespaces) ok = ok && released(quotaIn(ns));
    return ok;
  }

  // OpaViolations that still name an owner.
  std::size_t ownedViolations() {
    Json list = Json::object();
    kube::SetGVK(list, {kViolation.group, kViolation.version, kViolation.kind + "List"});
    if (!this->client_->List(ctx_, list)) return static_cast<std::size_t>(-1);
    std::size_t owned = 0;
    for (const Json& item : list["items"]) {
      if (!item["metadata"].value("ownerReferences", Json::array()).empty()) ++owned;
    }
    return owned;
  }
  bool intentsGone() { return count(kOpaPolicy) == 0 && count(kPolicyDefinition) == 0 && count(kQuotaPolicy) == 0; }

  // The index of the first log record from `from` on that satisfies pred, waiting for it.
  static std::optional<std::size_t> waitForRecord(AgentProcess& agent, const std::function<bool(const Json&)>& pred,
                                                  std::size_t from = 0) {
    std::optional<std::size_t> found;
    eventually(
        [&] {
          const auto records = agent.Records();
          for (std::size_t i = from; i < records.size(); ++i) {
            if (records[i].is_object() && pred(records[i])) {
              found = i;
              return true;
            }
          }
          return false;
        },
        60s);
    return found;
  }

  static std::function<bool(const Json&)> message(const std::string& msg) {
    return [msg](const Json& r) { return r.value("msg", "") == msg; };
  }

  static std::function<bool(const Json&)> blocked(const std::string& controller) {
    return [controller](const Json& r) {
      return r.value("msg", "") == kBlocked && r.value("controller", "") == controller;
    };
  }

  // The story: intents of the three kinds settle and an audit is mirrored; another
  // cluster's order is ignored; this cluster's order, arriving while an OpaPolicy
  // reconcile is held in flight, releases everything; a restart stays detached.
  void runWholeLife() {
    // Intents of all three kinds are applied and settle: their objects are owned and marked.
    std::unique_ptr<AgentProcess> agent;
    ASSERT_NO_FATAL_FAILURE(startSettledAgent(agent));

    // Gatekeeper's audit of the constraint shows up as an OpaViolation.
    ASSERT_TRUE(eventually([&] {
      Json constraint = constraintObj();
      constraint["status"] = kube::testing::SampleConstraintAudit();
      return this->client_->UpdateStatus(ctx_, constraint).has_value();
    }));
    ASSERT_TRUE(eventually([&] { return !get(kViolation, "default", "web-1--v1-pod-default").is_null(); }))
        << agent->Log();

    // An order for another cluster is ignored, and the controllers keep working.
    create(order("detach-elsewhere", "uid-of-another-cluster", {"rulewarden"}));
    ASSERT_TRUE(agent->WaitForRecord("ClusterUID mismatch in DetachConfig, skipped")) << agent->Log();
    createNamespace("team-b", "team");
    ASSERT_TRUE(eventually([&] { return ownedBy(quotaIn("team-b"), "NamespaceQuotaPolicy"); })) << agent->Log();

    // This cluster's order arrives while an OpaPolicy reconcile is held in flight: kube-sim
    // delays the constraint's update that the edited intent causes.
    EntryHistory history(*this->client_, "detach-here");
    const std::string held_update = "update k8srequiredlabels.constraints.gatekeeper.sh";
    const std::int64_t updates_before = sim("GET", "/sim/counts").value(held_update, 0);
    const Json hold = {{"milliseconds", 5000}, {"verb", "update"}, {"resource", "k8srequiredlabels"}};
    ASSERT_TRUE(sim("POST", "/sim/latency", hold).is_object());
    ASSERT_TRUE(eventually([&] {
      Json policy = get(kOpaPolicy, "", "all-must-have-owner");
      std::string text = policy["spec"]["policy"];
      text.replace(text.find("All namespaces must"), 19, "Every namespace must");
      policy["spec"]["policy"] = text;
      return this->client_->Update(ctx_, policy).has_value();
    }));
    ASSERT_TRUE(eventually([&] { return sim("GET", "/sim/counts").value(held_update, 0) > updates_before; }))
        << agent->Log();
    const std::size_t order_at = agent->Records().size();
    create(order("detach-here", kClusterUID, {"other-extension", "rulewarden"}));

    auto waited = waitForRecord(
        *agent,
        [](const Json& r) {
          return r.value("msg", "") == "Reconciler error" &&
                 r.value("error", "") == "wait for all other controllers to stop, retrying";
        },
        order_at);
    ASSERT_TRUE(waited) << agent->Log();
    sim("DELETE", "/sim/faults");  // lifts the latency; the held update still ends late
    auto succeeded = waitForRecord(*agent, message("update DetachConfig succeeded"), order_at);
    ASSERT_TRUE(succeeded) << agent->Log();
    // The held reconcile finished its write before the cleanup began.
    auto updated = waitForRecord(*agent, message("updated opa policy"), order_at);
    ASSERT_TRUE(updated) << agent->Log();
    EXPECT_LT(*updated, *succeeded);
    ASSERT_TRUE(eventually([&] { return history.Statuses().size() == 2; }));
    EXPECT_EQ(history.Statuses(), (std::vector<std::string>{"Unspecified", "Succeeded"}));
    EXPECT_EQ(history.Entries()[0].value("message", ""), "status initialized");
    EXPECT_EQ(history.Entries()[1].value("message", ""), "");

    // Every managed object is still there but released; every intent is gone. The intents
    // went with their dependents orphaned, so the violations stay, without an owner, until
    // the next start's sweep.
    EXPECT_TRUE(everythingReleasedAndKept({"team-a", "team-b"}))
        << templateObj() << constraintObj() << quotaIn("team-a") << quotaIn("team-b");
    EXPECT_TRUE(eventually([&] { return intentsGone(); })) << agent->Log();
    EXPECT_TRUE(eventually([&] { return count(kViolation) > 0 && ownedViolations() == 0; })) << agent->Log();
    EXPECT_TRUE(existsWithoutStatus(kDetachConfig, "detach-elsewhere"));

    // A new intent is no longer reconciled.
    const std::size_t late_at = agent->Records().size();
    Json late = kube::testing::ReadSample("namespacequotapolicy-team-quota.json");
    late["metadata"]["name"] = "late-quota";
    late["spec"]["policy"]["metadata"]["name"] = "late-quota";
    create(late);
    ASSERT_TRUE(waitForRecord(*agent, blocked("namespacequotapolicy-controller"), late_at)) << agent->Log();
    EXPECT_TRUE(get(kQuota, "team-a", "late-quota").is_null());
    EXPECT_TRUE(existsWithoutStatus(kQuotaPolicy, "late-quota"));

    // After a restart the gate is set again before any controller runs, and nothing is
    // reconciled or re-adopted.
    agent->Signal(SIGTERM);
    ASSERT_EQ(agent->Wait(), 0) << agent->Log();
    agent = startAgent();
    auto gate = waitForRecord(*agent, message("Set DetachLock for a valid DetachConfig"));
    auto started = waitForRecord(*agent, message("Starting the Cmd."));
    ASSERT_TRUE(gate && started) << agent->Log();
    EXPECT_LT(*gate, *started);
    ASSERT_TRUE(waitForRecord(*agent, message("rulewarden cleanup processes are already done"))) << agent->Log();
    ASSERT_TRUE(waitForRecord(*agent, blocked("namespacequotapolicy-controller"))) << agent->Log();
    EXPECT_TRUE(get(kQuota, "team-a", "late-quota").is_null());
    EXPECT_TRUE(existsWithoutStatus(kQuotaPolicy, "late-quota"));
    EXPECT_TRUE(everythingReleasedAndKept({"team-a", "team-b"}));
    EXPECT_TRUE(eventually([&] { return count(kViolation) == 0; })) << agent->Log();
    const auto messages = agent->Messages();
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "update DetachConfig succeeded"), 0) << agent->Log();
    agent->Signal(SIGTERM);
    EXPECT_EQ(agent->Wait(), 0) << agent->Log();
  }
};

}  // namespace rulewarden::wholelife
