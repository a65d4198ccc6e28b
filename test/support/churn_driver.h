#pragma once

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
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
  static constexpr char kConstraintGroup[] = "constraints.gatekeeper.sh";

  // `client` should carry a User-Agent of its own, so that faults aimed at the agent spare it.
  explicit ChurnDriver(std::shared_ptr<Client> client, std::chrono::seconds patience = std::chrono::seconds(120))
      : client_(std::move(client)), patience_(patience) {}

  // Microseconds on the steady clock, the clock kube-sim stamps its request log with
  // ("micros"): both read CLOCK_MONOTONIC on the same machine, so the two compare.
  static std::int64_t Micros(std::chrono::steady_clock::time_point t = std::chrono::steady_clock::now()) {
    return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  }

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
    // Gatekeeper audits the policy just applied, once its constraint is there. The wait is
    // short: an agent in a storm may take a minute to make the constraint (its watches back
    // off), and the final audit settles every constraint's status anyway.
    return ok && writeAudit(r % kOpaPolicies, r % 3 + 1, r, std::chrono::seconds(5));
  }

  // After the churn: every constraint there is gets one last audit, so that the statuses
  // (and the violations mirrored from them) do not depend on which audits of the rounds
  // met a constraint before a delete and recreate replaced it. Gatekeeper audits whatever
  // constraints exist, released ones included, so this does too. Each pass reports the
  // same violations under a new audit time, as Gatekeeper's periodic audit does: the
  // status changes, so the agent hears of it again (an identical write would be no change
  // and no event), while what it mirrors stays the same.
  bool FinalAudit() {
    ++audit_passes_;
    bool ok = true;
    for (int i = 0; i < kOpaPolicies; ++i)
      ok = ok && writeAudit(i, 2, 1000 + i, std::chrono::seconds(0), audit_passes_);
    return ok;
  }

  // Audits again, under a new audit time, each constraint whose status does not hold the
  // final audit: one the garbage collector replaced (its OpaPolicy deleted and created again
  // in the churn) lost the audit written before, in either cluster, and one created after
  // the final pass never had it. Gatekeeper's periodic audit would write them; the agent
  // cannot ask for it. A constraint that holds the final audit is left alone, so that a
  // report the agent failed to mirror still shows as a difference.
  bool ReauditLost() {
    ++audit_passes_;
    bool ok = true;
    for (int i = 0; i < kOpaPolicies; ++i) {
      Json constraint = Json::object();
      SetGVK(constraint, constraintKind(i % (kTemplates - 1)));
      auto got = client_->Get(ctx_, {"", opaName(i)}, constraint);
      if (!got) {
        if (!IsNotFound(got.error())) {
          last_error_ = got.error().Message();
          ok = false;
        }
        continue;
      }
      const bool audited = NestedField(constraint, {"status", "auditTimestamp"}) != nullptr;
      const Json* listed = NestedField(constraint, {"status", "violations"});
      if (audited && listed != nullptr && *listed == finalViolations(i)) continue;
      ok = writeAudit(i, 2, 1000 + i, std::chrono::seconds(0), audit_passes_) && ok;
    }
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
      last_error_ = "not current: " + std::move(why);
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

  // Whether every constraint holds the final audit and the OpaViolations hold an entry for
  // each violation the constraints of live OpaPolicies report and no other, read fresh from
  // the server. When not, LastError says what is pending.
  bool ViolationsMirrored() {
    const Json state = Snapshot();
    if (state.is_null()) return false;
    std::vector<std::string> pending = AuditsNotInPlace(state);
    for (const auto& more : {MissingViolationEntries(state), StrayViolationEntries(state)}) {
      pending.insert(pending.end(), more.begin(), more.end());
    }
    if (pending.empty()) return true;
    last_error_ = "not mirrored:";
    for (const std::string& p : pending) last_error_ += " " + p + ";";
    return false;
  }

  // Asks the agent to detach this cluster.
  bool Detach() {
    detach_at_ = Micros();
    return apply(
        {{"apiVersion", "intents.orrin.corvex.io/v1alpha1"},
         {"kind", "DetachConfig"},
         {"metadata", {{"name", "detach-churn"}}},
         {"spec", {{"clusterUID", kClusterUID}, {"extensions", Json::array({Json{{"name", "rulewarden"}}})}}}});
  }

  // The state the agent is responsible for, normalised (see normalise) and keyed by kind
  // and name; null when a list fails.
  Json Snapshot() {
    Json out = Json::object();
    std::vector<GroupVersionKind> kinds = {kOpaPolicy, kPolicyDefinition, kQuotaPolicy, kDetachConfig, kTemplate,
                                           kQuota,     kViolation};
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
      if (GetName(ns).starts_with("churn-"))
        out["Namespace /" + GetName(ns)]["labels"] = ns["metadata"].value("labels", Json::object());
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

  // Constraints in a snapshot whose status does not hold the final audit, described.
  static std::vector<std::string> AuditsNotInPlace(const Json& snapshot) {
    std::vector<std::string> lacking;
    for (int i = 0; i < kOpaPolicies; ++i) {
      const std::string key = constraintKind(i % (kTemplates - 1)).kind + " /" + opaName(i);
      if (!snapshot.contains(key)) continue;
      const Json* listed = NestedField(snapshot[key], {"status", "violations"});
      if (listed == nullptr || *listed != finalViolations(i)) lacking.push_back(key);
    }
    return lacking;
  }

  // The violations a constraint of a live OpaPolicy lists in a snapshot that have no entry
  // of that policy, with the audit's message, in their OpaViolation, described.
  static std::vector<std::string> MissingViolationEntries(const Json& snapshot) {
    std::vector<std::string> missing;
    for (const auto& [i, j, constraint, violation] : reported(snapshot)) {
      const Json* entries =
          snapshot.contains(violation) ? NestedField(snapshot[violation], {"status", "statusViolations"}) : nullptr;
      if (!holdsEntry(entries, i, j)) missing.push_back(constraint + " reports " + violation);
    }
    return missing;
  }

  // Entries of OpaViolations in a snapshot that no constraint of a live OpaPolicy reports,
  // described.
  static std::vector<std::string> StrayViolationEntries(const Json& snapshot) {
    std::set<std::string> reports;  // "<object key> <policy uid> <message>"
    for (const auto& [i, j, constraint, violation] : reported(snapshot)) {
      reports.insert(violation + " " + policyUID(i) + " " + auditMessage(1000 + i));
    }
    std::vector<std::string> stray;
    for (const auto& [key, obj] : snapshot.items()) {
      if (!key.starts_with("OpaViolation ")) continue;
      const Json* entries = NestedField(obj, {"status", "statusViolations"});
      if (entries == nullptr || !entries->is_array()) continue;
      for (const Json& e : *entries) {
        if (!reports.contains(key + " " + e.value("policyUid", "") + " " + e.value("message", ""))) {
          stray.push_back(key + ": " + e.dump());
        }
      }
    }
    return stray;
  }

  // The agent's deletes among `requests` (its creates and deletes, as kube-sim logged them)
  // that no change of the churn asked for: {"why", "namespace", "name"}, with `began`
  // (micros) as the zero of the times "why" names. What the agent may delete:
  // - a quota of a policy in a namespace whose labels no longer select it. The agent creates
  //   the quota on seeing them select it and deletes it on seeing them not, its view of a
  //   namespace only moves forward, and only it creates quotas; so each delete needs, after
  //   what the previous one saw, a relabel that selects and then one that deselects, both
  //   sent before the delete;
  // - an OpaViolation whose entries all went: in the same way, a state of the reporting
  //   constraint that lists the resource and then one that does not. A constraint's states
  //   are the audits written into it and, whenever the agent creates one (after its
  //   OpaPolicy was deleted and created again, or for an OpaPolicy it has not yet seen
  //   deleted, which the garbage collector then removes), one without any audit;
  // - the intents it releases, once the detach is ordered;
  // - at start-up, the webhook configuration and its secret that it no longer serves.
  // Templates, constraints, intents otherwise, namespaces and anything else are never the
  // agent's to delete; collections never.
  std::vector<Json> UnaskedDeletes(const std::vector<Json>& requests, std::int64_t began) const {
    std::vector<Json> unasked;
    auto flag = [&unasked](std::string why, const std::string& ns, const std::string& name) {
      unasked.push_back({{"why", std::move(why)}, {"namespace", ns}, {"name", name}});
    };
    std::map<std::string, std::vector<std::int64_t>> quotaDeletes;      // "namespace/name" -> when
    std::map<std::string, std::vector<std::int64_t>> violationDeletes;  // name -> when
    std::map<std::string, std::vector<std::int64_t>> constraintsMade;   // resource -> when
    auto describe = [began](const Json& e) {
      const std::string group = e.value("group", "");
      const std::string ns = e.value("namespace", "");
      return fmt::format("{} {}{} {}{} ({}) at {:.3f} s", e.value("verb", ""), e.value("resource", ""),
                         group.empty() ? "" : "." + group, ns.empty() ? "" : ns + "/", e.value("name", ""),
                         e.value("code", 0), static_cast<double>(e.value("micros", std::int64_t{0}) - began) / 1e6);
    };
    for (const Json& e : requests) {
      const std::string verb = e.value("verb", "");
      const std::string resource = e.value("resource", "");
      const std::string group = e.value("group", "");
      const std::string ns = e.value("namespace", "");
      const std::string name = e.value("name", "");
      const std::int64_t at = e.value("micros", std::int64_t{0});
      const int code = e.value("code", 0);
      const bool done = code >= 200 && code < 300;
      if (verb == "create") {
        if (done && group == kConstraintGroup) constraintsMade[resource].push_back(at);
      } else if (verb != "delete") {
        flag(describe(e) + ": a collection", ns, name);
      } else if (resource == "resourcequotas" && group.empty()) {
        if (done) quotaDeletes[ns + "/" + name].push_back(at);
      } else if (resource == "opaviolations" && group == kViolation.group) {
        if (done) violationDeletes[name].push_back(at);
      } else if (group == kOpaPolicy.group && (resource == "opapolicies" || resource == "policydefinitions" ||
                                               resource == "namespacequotapolicies")) {
        if (!detach_at_ || at < *detach_at_) flag(describe(e) + ": an intent, before any detach order", ns, name);
      } else if (!(resource == "validatingwebhookconfigurations" && name == "policy-webhook-config") &&
                 !(resource == "secrets" && name == "webhook-server-secret")) {
        flag(describe(e) + ": never the agent's to delete", ns, name);
      }
    }
    for (const auto& [key, times] : quotaDeletes) {
      const auto slash = key.find('/');
      const std::string ns = key.substr(0, slash);
      const std::string name = key.substr(slash + 1);
      std::vector<std::pair<std::int64_t, bool>> selected;
      if (auto tiers = tiers_.find(ns); tiers != tiers_.end() && name.starts_with("quota-")) {
        for (const auto& [when, tier] : tiers->second) selected.push_back({when, "quota-" + tier == name});
      }
      if (auto at = unexplained(selected, times)) {
        flag(fmt::format("delete resourcequotas {} at {:.3f} s: no relabel selected the namespace and then "
                         "deselected it since the last delete",
                         key, static_cast<double>(*at - began) / 1e6),
             ns, name);
      }
    }
    for (const auto& [name, times] : violationDeletes) {
      int i = -1, j = -1, n = -1, end = 0;
      std::sscanf(name.c_str(), "pod-%d-%d--v1-pod-churn-ns-%d%n", &i, &j, &n, &end);
      std::vector<std::pair<std::int64_t, bool>> listed;
      if (end == static_cast<int>(name.size()) && i >= 0 && i < kOpaPolicies && j >= 0) {
        const std::string resource = toLower(constraintKind(i % (kTemplates - 1)).kind);
        auto made = constraintsMade.find(resource);
        listed = constraintStates(i, j, made == constraintsMade.end() ? std::vector<std::int64_t>{} : made->second);
      }
      if (auto at = unexplained(listed, times)) {
        flag(fmt::format("delete opaviolations {} at {:.3f} s: no state of the constraint listed the resource "
                         "and then left it out since the last delete",
                         name, static_cast<double>(*at - began) / 1e6),
             "", name);
      }
    }
    return unasked;
  }

  static std::string opaName(int i) { return fmt::format("churn-opa-{}", i); }
  static std::string templateName(int t) {
    return t == 0 ? "k8srequiredlabels" : fmt::format("k8srequiredlabels{}", char('a' + t - 1));
  }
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
      for (const char* key :
           {"uid", "resourceVersion", "generation", "creationTimestamp", "managedFields", "selfLink"}) {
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

  // The first of `deletes` (times, in order) that what the agent saw cannot explain, given
  // the states of what it judges, in the order they came (each with a time no later than it
  // took effect, and whether the agent would keep the object in it). Between two deletes
  // the agent created the object again, on seeing a keeping state, and each view is no
  // older than the one before.
  static std::optional<std::int64_t> unexplained(const std::vector<std::pair<std::int64_t, bool>>& states,
                                                 const std::vector<std::int64_t>& deletes) {
    auto next = [&](std::size_t from, bool keeping, std::int64_t by) -> std::optional<std::size_t> {
      for (std::size_t k = from; k < states.size(); ++k) {
        if (states[k].first <= by && states[k].second == keeping) return k;
      }
      return std::nullopt;
    };
    std::size_t seen = 0;
    for (std::int64_t at : deletes) {
      auto kept = next(seen, true, at);
      auto dropped = kept ? next(*kept + 1, false, at) : std::nullopt;
      if (!dropped) return at;
      seen = *dropped;
    }
    return std::nullopt;
  }

  // The states of policy i's constraint, for UnaskedDeletes: whether each lists violation j.
  // A constraint the agent made (`made`: when kube-sim answered the create, which the same
  // worker's later reconciles follow) starts without an audit. An audit asked for before
  // and answered after such a create may have landed on either constraint, so it stands on
  // both sides of it.
  std::vector<std::pair<std::int64_t, bool>> constraintStates(int i, int j,
                                                              const std::vector<std::int64_t>& made) const {
    struct State {
      std::int64_t order;
      int tie;
      std::int64_t time;
      bool listed;
    };
    const auto found = audits_.find(i);
    const std::vector<Audit> audits = found == audits_.end() ? std::vector<Audit>{} : found->second;
    std::vector<State> states;
    for (const Audit& a : audits) states.push_back({a.asked, 0, a.asked, j < a.count});
    for (std::int64_t c : made) {
      states.push_back({c, 1, c, false});
      for (const Audit& a : audits) {
        if (a.asked < c && c < a.answered) states.push_back({c, 2, a.asked, j < a.count});
      }
    }
    std::stable_sort(states.begin(), states.end(), [](const State& x, const State& y) {
      return std::tie(x.order, x.tie) < std::tie(y.order, y.tie);
    });
    std::vector<std::pair<std::int64_t, bool>> out;
    for (const State& st : states) out.push_back({st.time, st.listed});
    return out;
  }

  static std::string toLower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }

  static std::string policyUID(int i) { return fmt::format("uid-{}", opaName(i)); }
  static std::string auditMessage(int r) { return fmt::format("you must provide labels (audit {})", r); }

  static Json auditViolations(int i, int count, int r) {
    Json violations = Json::array();
    for (int j = 0; j < count; ++j) {
      violations.push_back({{"group", ""},
                            {"version", "v1"},
                            {"kind", "Pod"},
                            {"name", fmt::format("pod-{}-{}", i, j)},
                            {"namespace", fmt::format("churn-ns-{}", j % kNamespaces)},
                            {"message", auditMessage(r)},
                            {"enforcementAction", "deny"}});
    }
    return violations;
  }

  static Json finalViolations(int i) { return auditViolations(i, 2, 1000 + i); }

  // Each (policy, violation index, constraint key, OpaViolation key) that a constraint of a
  // live OpaPolicy in the snapshot reports in its final audit.
  static std::vector<std::tuple<int, int, std::string, std::string>> reported(const Json& snapshot) {
    std::vector<std::tuple<int, int, std::string, std::string>> out;
    for (int i = 0; i < kOpaPolicies; ++i) {
      const std::string constraint = constraintKind(i % (kTemplates - 1)).kind + " /" + opaName(i);
      if (!snapshot.contains(constraint) || !snapshot.contains("OpaPolicy /" + opaName(i))) continue;
      const Json* listed = NestedField(snapshot[constraint], {"status", "violations"});
      if (listed == nullptr || *listed != finalViolations(i)) continue;
      for (int j = 0; j < static_cast<int>(listed->size()); ++j) {
        const std::string ns = fmt::format("churn-ns-{}", j % kNamespaces);
        out.emplace_back(i, j, constraint, fmt::format("OpaViolation {}/pod-{}-{}--v1-pod-{}", ns, i, j, ns));
      }
    }
    return out;
  }

  static bool holdsEntry(const Json* entries, int i, int j) {
    if (entries == nullptr || !entries->is_array()) return false;
    const Json audit = finalViolations(i);
    const Json& v = audit[j];
    for (const Json& e : *entries) {
      if (e.value("policyUid", "") == policyUID(i) && Json(e.value("message", "")) == v["message"] &&
          Json(e.value("enforcementAction", "")) == v["enforcementAction"]) {
        return true;
      }
    }
    return false;
  }

  // Runs op until it lands, retrying everything a user's tool would retry.
  bool retry(const std::function<Status()>& op) {
    auto give_up = std::chrono::steady_clock::now() + patience_;
    for (;;) {
      auto done = op();
      if (done) return true;
      if (IsInvalid(done.error()) || std::chrono::steady_clock::now() >= give_up) {
        last_error_ = done.error().Message();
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
    tiers_[GetName(ns)].push_back({Micros(), quota});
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

  // Gatekeeper's audit of one constraint: `count` violations, waiting up to `wait` for the
  // constraint, after which a missing one is left alone. A round's audit is stamped with
  // its round, a final pass with its own number.
  bool writeAudit(int i, int count, int r, std::chrono::seconds wait, int pass = 0) {
    const Json violations = auditViolations(i, count, r);
    const auto waitUntil = std::chrono::steady_clock::now() + wait;
    const std::int64_t asked = Micros();
    bool written = false;
    const bool ok = retry([&]() -> Status {
      Json constraint = Json::object();
      SetGVK(constraint, constraintKind(i % (kTemplates - 1)));
      auto got = client_->Get(ctx_, {"", opaName(i)}, constraint);
      if (!got && IsNotFound(got.error()) && std::chrono::steady_clock::now() >= waitUntil) return {};
      KUBE_TRY_VOID(std::move(got));
      const std::string stamp =
          pass == 0 ? fmt::format("2024-05-01T10:{:02}:00Z", r % 60)
                    : fmt::format("2024-05-02T{:02}:{:02}:{:02}Z", pass / 3600 % 24, pass / 60 % 60, pass % 60);
      constraint["status"] = {{"auditTimestamp", stamp}, {"totalViolations", count}, {"violations", violations}};
      KUBE_TRY_VOID(client_->UpdateStatus(ctx_, constraint));
      written = true;
      return {};
    });
    if (written) audits_[i].push_back({asked, Micros(), count});
    return ok;
  }

 public:
  // The last error a request gave up on, for failure messages.
  const std::string& LastError() const { return last_error_; }

 private:
  std::shared_ptr<Client> client_;
  std::chrono::seconds patience_;
  Context ctx_ = Context::Background();
  std::string last_error_;
  int audit_passes_ = 0;
  int nudges_ = 0;
  // What the agent may have seen, in the order it happened, for UnaskedDeletes: each
  // namespace's quota tier and each constraint's audits, stamped with the time they were
  // first asked for (no later than they took effect), audits also with the time they were
  // answered; and when the detach was ordered.
  struct Audit {
    std::int64_t asked;
    std::int64_t answered;
    int count;  // violations listed
  };
  std::map<std::string, std::vector<std::pair<std::int64_t, std::string>>> tiers_;
  std::map<int, std::vector<Audit>> audits_;
  std::optional<std::int64_t> detach_at_;
};

}  // namespace kube::testing
