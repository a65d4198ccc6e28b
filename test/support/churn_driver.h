#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "kube/client/direct_client.h"
#include "kube/core/json.h"
#include "support/samples.h"

namespace kube::testing {

// Drives the agent's whole life as a cluster's users and Gatekeeper would: intents of the
// three kinds created, edited and deleted, namespaces labelled and relabelled, audit results
// written into constraint statuses. Round r is a pure function of r, so two clusters driven
// through the same rounds must end in the same state whatever faults one of them suffered.
// Every request is retried through refused connections and injected faults until it lands,
// since the driver stands for the users, whose intent must not be lost.
class ChurnDriver {
 public:
  static constexpr char kAgentNamespace[] = "corvex-system-orrin";
  static constexpr char kClusterUID[] = "uid-churn-cluster";
  static constexpr int kNamespaces = 4;
  static constexpr int kOpaPolicies = 4;
  // The fourth template has no OpaPolicy of its own: it is the one deleted and recreated.
  static constexpr int kTemplates = 4;
  static constexpr char kNudgeAnnotation[] = "churn.test/nudged";

  static const inline GroupVersionKind kOpaPolicy{"intents.orrin.corvex.io", "v1alpha1", "OpaPolicy"};
  static const inline GroupVersionKind kPolicyDefinition{"intents.orrin.corvex.io", "v1alpha1", "PolicyDefinition"};
  static const inline GroupVersionKind kQuotaPolicy{"intents.orrin.corvex.io", "v1alpha1", "NamespaceQuotaPolicy"};
  static const inline GroupVersionKind kDetachConfig{"intents.orrin.corvex.io", "v1alpha1", "DetachConfig"};
  static const inline GroupVersionKind kTemplate{"templates.gatekeeper.sh", "v1", "ConstraintTemplate"};
  static const inline GroupVersionKind kQuota{"", "v1", "ResourceQuota"};
  static const inline GroupVersionKind kNamespace{"", "v1", "Namespace"};
  static const inline GroupVersionKind kViolation{"insight.orrin.corvex.io", "v1alpha1", "OpaViolation"};

  // `client` should carry a User-Agent of its own, so that faults aimed at the agent spare it.
  explicit ChurnDriver(std::shared_ptr<Client> client, std::chrono::seconds patience = std::chrono::seconds(120))
      : client_(std::move(client)), patience_(patience) {}

  // What the agent needs before it starts: its namespace and the cluster's identity.
  bool Prepare() {
    bool ok = apply({{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", kAgentNamespace}}}});
    ok = ok && apply({{"apiVersion", "v1"},
                      {"kind", "ConfigMap"},
                      {"metadata", {{"name", "stack-config"}, {"namespace", kAgentNamespace}}},
                      {"data", {{"resource_uid", kClusterUID}, {"cluster_name", "churn"}, {"org_id", "org"}}}});
    for (int i = 0; ok && i < kNamespaces; ++i) ok = relabel(i, "team");
    return ok;
  }

  // One round of churn; false when a request could not land within the driver's patience.
  bool Round(int r) {
    bool ok = relabel(r % kNamespaces, std::vector<std::string>{"team", "batch", ""}[(r / kNamespaces + r) % 3]);
    ok = ok && apply(policyDefinition(r % kTemplates, r));
    ok = ok && apply(opaPolicy(r % kOpaPolicies, r));
    if (r % 5 == 4) ok = ok && remove(kOpaPolicy, "", opaName((r + 2) % kOpaPolicies));
    if (r % 3 == 0) ok = ok && apply(quotaPolicy("team", 10 + r));
    if (r % 3 == 1) ok = ok && apply(quotaPolicy("batch", 20 + r));
    if (r % 6 == 5) ok = ok && remove(kQuotaPolicy, "", "quota-batch");
    if (r % 7 == 6) ok = ok && remove(kPolicyDefinition, "", templateName(kTemplates - 1));
    // Gatekeeper audits the policy just applied, once its constraint is there.
    return ok && writeAudit(r % kOpaPolicies, r % 3 + 1, r);
  }

  // After the churn: every constraint there is gets one last audit, so that the statuses
  // (and the violations mirrored from them) do not depend on which audits of the rounds
  // met a constraint before a delete and recreate replaced it. Gatekeeper audits whatever
  // constraints exist, released ones included, so this does too. Each pass reports the
  // same violations under a new audit time, as Gatekeeper's periodic audit does: the
  // status changes, so the agent hears of it again (an identical write would be no change
  // and no event), while what it mirrors stays the same.
  bool FinalAudit() {
    ++auditPasses_;
    bool ok = true;
    for (int i = 0; i < kOpaPolicies; ++i) ok = ok && writeAudit(i, 2, 1000 + i, /*wait=*/false, auditPasses_);
    return ok;
  }

  // Reminds the agent of every intent whose status reports an error, by a change of one
  // annotation (which Snapshot leaves out). Such an intent is certainly waiting for the
  // framework's retry, and after a streak of failures that retry may be up to 1000 s away;
  // a user who sees the error would touch the intent too. An intent that does not report
  // an error is left alone, so an event the agent missed still shows as a difference.
  bool NudgeFailedIntents() {
    ++nudges_;
    bool ok = true;
    for (const auto& gvk : {kOpaPolicy, kQuotaPolicy}) {
      Json list = Json::object();
      SetGVK(list, {gvk.group, gvk.version, gvk.kind + "List"});
      if (!client_->List(ctx_, list)) return false;
      for (Json& item : list["items"]) {
        if (NestedStringOr(item, {"status", "computedState"}) != "Error") continue;
        item["metadata"]["annotations"][kNudgeAnnotation] = std::to_string(nudges_);
        // A conflict means the intent changed meanwhile, which reminds the agent as well.
        auto updated = client_->Update(ctx_, item);
        ok = ok && (updated || IsConflict(updated.error()));
      }
    }
    return ok;
  }

  // Whether every intent reports its latest generation done, read fresh from the server.
  // When not, LastError says what is not yet current.
  bool IntentsCurrent() {
    auto notYet = [this](std::string why) {
      lastError_ = "not current: " + std::move(why);
      return false;
    };
    // A PolicyDefinition is current once its template carries the text's description.
    Json definitions = Json::object();
    SetGVK(definitions, {kPolicyDefinition.group, kPolicyDefinition.version, "PolicyDefinitionList"});
    if (!client_->List(ctx_, definitions)) return false;
    for (const Json& pd : definitions["items"]) {
      auto text = ParseJson(NestedStringOr(pd, {"spec", "object"}));
      if (!text) return false;
      Json tmpl = Json::object();
      SetGVK(tmpl, kTemplate);
      if (!client_->Get(ctx_, {"", GetName(*text)}, tmpl)) return false;
      if (NestedStringOr(tmpl, {"metadata", "annotations", "description"}) !=
          NestedStringOr(*text, {"metadata", "annotations", "description"})) {
        return notYet("template " + GetName(*text));
      }
    }
    std::map<std::string, std::string> quota_generations;  // policy name -> its generation
    for (const auto& gvk : {kOpaPolicy, kQuotaPolicy}) {
      Json list = Json::object();
      SetGVK(list, {gvk.group, gvk.version, gvk.kind + "List"});
      if (!client_->List(ctx_, list)) return false;
      for (const Json& item : list["items"]) {
        if (NestedStringOr(item, {"status", "computedState"}) != "Complete") {
          return notYet(gvk.kind + " " + GetName(item) + " is " + item.value("status", Json::object()).dump());
        }
        const Json* observed = NestedField(item, {"status", "observedGeneration"});
        if (observed == nullptr || *observed != item["metadata"].value("generation", Json())) {
          return notYet(gvk.kind + " " + GetName(item) + " has not observed its generation");
        }
        if (gvk == kQuotaPolicy) {
          quota_generations[GetName(item)] = std::to_string(item["metadata"].value("generation", 0));
        }
      }
    }
    // A policy's status can be current while one namespace's quota still holds what a
    // reconcile from a lagging cache wrote; the agent corrects it on the quota's event.
    Json quotas = Json::object();
    SetGVK(quotas, {kQuota.group, kQuota.version, "ResourceQuotaList"});
    if (!client_->List(ctx_, quotas)) return false;
    std::set<std::pair<std::string, std::string>> placed;  // (namespace, policy) of each owned quota
    for (const Json& quota : quotas["items"]) {
      const Json* refs = NestedField(quota, {"metadata", "ownerReferences"});
      if (refs == nullptr || !refs->is_array()) continue;
      for (const Json& ref : *refs) {
        if (ref.value("kind", "") != kQuotaPolicy.kind || !ref.value("controller", false)) continue;
        auto policy = quota_generations.find(ref.value("name", ""));
        if (policy == quota_generations.end()) continue;
        if (NestedStringOr(quota, {"metadata", "annotations", "ns-quota-generation"}) != policy->second) {
          return notYet("quota " + GetNamespace(quota) + "/" + GetName(quota) + " of an older generation");
        }
        placed.emplace(NestedStringOr(quota, {"metadata", "namespace"}), policy->first);
      }
    }
    // A relabel changes no policy's generation, so its status says nothing of it: each
    // namespace must hold exactly the quotas whose selector its labels match.
    for (int i = 0; i < kNamespaces; ++i) {
      Json ns = Json::object();
      SetGVK(ns, kNamespace);
      if (!client_->Get(ctx_, {"", fmt::format("churn-ns-{}", i)}, ns)) return false;
      const std::string tier = NestedStringOr(ns, {"metadata", "labels", "quota"});
      for (const auto& [policy, generation] : quota_generations) {
        const bool wanted = !tier.empty() && policy == "quota-" + tier;
        if (wanted != placed.contains({GetName(ns), policy})) {
          return notYet(policy + (wanted ? " missing in " : " left in ") + GetName(ns));
        }
      }
    }
    return true;
  }

  // Asks the agent to detach this cluster.
  bool Detach() {
    return apply({{"apiVersion", "intents.orrin.corvex.io/v1alpha1"},
                  {"kind", "DetachConfig"},
                  {"metadata", {{"name", "detach-churn"}}},
                  {"spec", {{"clusterUID", kClusterUID}, {"extensions", Json::array({Json{{"name", "rulewarden"}}})}}}});
  }

  // The state the agent is responsible for, normalised (see normalise) and keyed by kind
  // and name; null when a list fails.
  Json Snapshot() {
    Json out = Json::object();
    std::vector<GroupVersionKind> kinds = {kOpaPolicy, kPolicyDefinition, kQuotaPolicy, kDetachConfig,
                                           kTemplate,  kQuota,            kViolation};
    for (int t = 0; t < kTemplates; ++t) kinds.push_back(constraintKind(t));
    for (const auto& gvk : kinds) {
      Json list = Json::object();
      SetGVK(list, {gvk.group, gvk.version, gvk.kind + "List"});
      auto listed = client_->List(ctx_, list);
      if (!listed) {
        // A constraint kind is absent while its template is.
        if (gvk.group == "constraints.gatekeeper.sh" && IsNotFound(listed.error())) continue;
        return nullptr;
      }
      for (Json& item : list["items"]) {
        normalise(item);
        const std::string key = gvk.kind + " " + GetNamespace(item) + "/" + GetName(item);
        out[key] = std::move(item);
      }
    }
    Json namespaces = Json::object();
    SetGVK(namespaces, {"", "v1", "NamespaceList"});
    if (!client_->List(ctx_, namespaces)) return nullptr;
    for (const Json& ns : namespaces["items"]) {
      if (GetName(ns).starts_with("churn-")) out["Namespace /" + GetName(ns)]["labels"] = ns["metadata"].value("labels", Json::object());
    }
    return out;
  }

  // Violation entries that appear twice in one OpaViolation's status, described.
  static std::vector<std::string> DuplicateViolations(const Json& snapshot) {
    std::vector<std::string> duplicates;
    for (const auto& [key, obj] : snapshot.items()) {
      if (!key.starts_with("OpaViolation ")) continue;
      const Json* entries = NestedField(obj, {"status", "statusViolations"});
      if (entries == nullptr || !entries->is_array()) continue;
      std::set<std::string> seen;
      for (const Json& e : *entries) {
        if (!seen.insert(e.dump()).second) duplicates.push_back(key + ": " + e.dump());
      }
    }
    return duplicates;
  }

  // Whether every intent in a snapshot reports its work complete.
  static bool IntentsComplete(const Json& snapshot) {
    for (const auto& [key, obj] : snapshot.items()) {
      if (!key.starts_with("OpaPolicy ") && !key.starts_with("NamespaceQuotaPolicy ")) continue;
      if (NestedStringOr(obj, {"status", "computedState"}) != "Complete") return false;
    }
    return true;
  }

  static std::string opaName(int i) { return fmt::format("churn-opa-{}", i); }
  static std::string templateName(int t) { return t == 0 ? "k8srequiredlabels" : fmt::format("k8srequiredlabels{}", char('a' + t - 1)); }
  static GroupVersionKind constraintKind(int t) {
    return {"constraints.gatekeeper.sh", "v1beta1",
            t == 0 ? "K8sRequiredLabels" : fmt::format("K8sRequiredLabels{}", char('A' + t - 1))};
  }

 private:
  // Drops what differs between two runs that did the same thing: identities and versions
  // the server assigns (uid, resourceVersion, generation, creationTimestamp, managedFields,
  // owner uids, and uids quoted in statuses, such as a template's in Gatekeeper's byPod),
  // and every time the agent or the server stamps (condition transition times, timestamps),
  // which say when, not what. A generation counts every write of an object's spec, and the
  // agent rewrites a managed object once more whenever its first write met a conflict or a
  // cut connection; observedGeneration follows it.
  static void normalise(Json& obj) {
    if (obj.contains("metadata")) {
      Json& m = obj["metadata"];
      for (const char* key : {"uid", "resourceVersion", "generation", "creationTimestamp", "managedFields", "selfLink"}) {
        m.erase(key);
      }
      if (m.contains("ownerReferences")) {
        for (Json& ref : m["ownerReferences"]) ref.erase("uid");
      }
      if (m.contains("annotations") && m["annotations"].is_object()) {
        m["annotations"].erase(kNudgeAnnotation);
        if (m["annotations"].empty()) m.erase("annotations");
      }
    }
    if (obj.contains("status")) dropTimes(obj["status"]);
  }

  static void dropTimes(Json& value) {
    if (value.is_array()) {
      for (Json& v : value) dropTimes(v);
      return;
    }
    if (!value.is_object()) return;
    for (auto it = value.begin(); it != value.end();) {
      const std::string& key = it.key();
      bool stamp = key == "observedGeneration" || key.ends_with("Time") || key.ends_with("Timestamp") ||
                   key.ends_with("timestamp") || key == "lastUpdated" || key == "uid" || key.ends_with("UID");
      if (stamp) {
        it = value.erase(it);
      } else {
        dropTimes(*it);
        ++it;
      }
    }
  }

  // Runs op until it lands, retrying everything a user's tool would retry.
  bool retry(const std::function<Status()>& op) {
    auto give_up = std::chrono::steady_clock::now() + patience_;
    for (;;) {
      auto done = op();
      if (done) return true;
      if (IsInvalid(done.error()) || std::chrono::steady_clock::now() >= give_up) {
        lastError_ = done.error().Message();
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  // Creates the object, or replaces labels, annotations and spec of the one there.
  bool apply(const Json& desired) {
    return retry([&]() -> Status {
      Json obj = desired;
      auto created = client_->Create(ctx_, obj);
      if (created || !IsAlreadyExists(created.error())) return created;
      Json current = Json::object();
      SetGVK(current, GetGVK(desired));
      KUBE_TRY_VOID(client_->Get(ctx_, {GetNamespace(desired), GetName(desired)}, current));
      for (const char* key : {"labels", "annotations"}) {
        current["metadata"].erase(key);
        if (desired["metadata"].contains(key)) current["metadata"][key] = desired["metadata"][key];
      }
      for (const char* key : {"spec", "data"}) {
        if (desired.contains(key)) current[key] = desired[key];
      }
      return client_->Update(ctx_, current);
    });
  }

  bool remove(const GroupVersionKind& gvk, const std::string& ns, const std::string& name) {
    return retry([&]() -> Status {
      Json obj = Json::object();
      SetGVK(obj, gvk);
      obj["metadata"] = {{"name", name}};
      if (!ns.empty()) obj["metadata"]["namespace"] = ns;
      auto deleted = client_->Delete(ctx_, obj);
      if (!deleted && IsNotFound(deleted.error())) return {};
      return deleted;
    });
  }

  bool relabel(int i, const std::string& quota) {
    Json ns = {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", fmt::format("churn-ns-{}", i)}}}};
    ns["metadata"]["labels"] = {{"owner", "churn"}};
    if (!quota.empty()) ns["metadata"]["labels"]["quota"] = quota;
    return apply(ns);
  }

  static Json policyDefinition(int t, int r) {
    Json pd = ReadSample("policydefinition-k8srequiredlabels.json");
    Json tmpl = *ParseJson(pd["spec"]["object"].get<std::string>());
    tmpl["metadata"]["name"] = templateName(t);
    tmpl["metadata"]["annotations"]["description"] = fmt::format("Required labels, as of round {}.", r);
    tmpl["spec"]["crd"]["spec"]["names"]["kind"] = constraintKind(t).kind;
    pd["metadata"]["name"] = templateName(t);
    pd["spec"]["object"] = tmpl.dump();
    return pd;
  }

  static Json opaPolicy(int i, int r) {
    Json policy = ReadSample("opapolicy-k8srequiredlabels.json");
    Json constraint = *ParseJson(policy["spec"]["policy"].get<std::string>());
    constraint["kind"] = constraintKind(i % (kTemplates - 1)).kind;
    constraint["metadata"]["name"] = opaName(i);
    constraint["spec"]["parameters"]["message"] = fmt::format("Every namespace needs an owner (round {}).", r);
    policy["metadata"]["name"] = opaName(i);
    policy["metadata"]["annotations"]["orrin.corvex.io/policy-uid"] = fmt::format("uid-{}", opaName(i));
    policy["spec"]["policy"] = constraint.dump();
    return policy;
  }

  static Json quotaPolicy(const std::string& tier, int pods) {
    Json policy = ReadSample("namespacequotapolicy-team-quota.json");
    policy["metadata"]["name"] = "quota-" + tier;
    policy["spec"]["namespaceSelector"]["matchLabels"]["quota"] = tier;
    policy["spec"]["policy"]["metadata"]["name"] = "quota-" + tier;
    policy["spec"]["policy"]["spec"]["hard"]["pods"] = std::to_string(pods);
    return policy;
  }

  // Gatekeeper's audit of one constraint: `count` violations, waiting for the constraint
  // unless told not to, when a missing one is left alone. A round's audit is stamped with
  // its round, a final pass with its own number.
  bool writeAudit(int i, int count, int r, bool wait = true, int pass = 0) {
    Json violations = Json::array();
    for (int j = 0; j < count; ++j) {
      violations.push_back({{"group", ""},
                            {"version", "v1"},
                            {"kind", "Pod"},
                            {"name", fmt::format("pod-{}-{}", i, j)},
                            {"namespace", fmt::format("churn-ns-{}", j % kNamespaces)},
                            {"message", fmt::format("you must provide labels (audit {})", r)},
                            {"enforcementAction", "deny"}});
    }
    return retry([&]() -> Status {
      Json constraint = Json::object();
      SetGVK(constraint, constraintKind(i % (kTemplates - 1)));
      auto got = client_->Get(ctx_, {"", opaName(i)}, constraint);
      if (!got && !wait && IsNotFound(got.error())) return {};
      KUBE_TRY_VOID(std::move(got));
      const std::string stamp = pass == 0 ? fmt::format("2024-05-01T10:{:02}:00Z", r % 60)
                                          : fmt::format("2024-05-02T{:02}:{:02}:{:02}Z", pass / 3600 % 24, pass / 60 % 60, pass % 60);
      constraint["status"] = {{"auditTimestamp", stamp},
                              {"totalViolations", count},
                              {"violations", violations}};
      return client_->UpdateStatus(ctx_, constraint);
    });
  }

 public:
  // The last error a request gave up on, for failure messages.
  const std::string& LastError() const { return lastError_; }

 private:
  std::shared_ptr<Client> client_;
  std::chrono::seconds patience_;
  Context ctx_ = Context::Background();
  std::string lastError_;
  int auditPasses_ = 0;
  int nudges_ = 0;
};

}  // namespace kube::testing
