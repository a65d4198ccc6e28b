/*
 * Maps reported violations to OpaViolation objects and edits the entries inside them. An object's
 * key comes from the reported resource alone, so several policies can share one object, and each
 * finds its own entry by its identity strings. A stored object is first tested in unstructured
 * form by unchangedReport; mergeViolation does the full merge on the typed form. The two must
 * apply the same conditions, or a needed write would be skipped.
 */
#include "controller/opapolicy/violation.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "apis/domain.h"
#include "apis/insight/v1alpha1/register.h"

namespace rulewarden::opapolicy {

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values
  // other than EOF, which a plain char can hold for non-ASCII bytes.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A value of another type, such as a number or null, reads as "" just like a missing key, so
// callers can compare without checking types.
std::string stringAt(const kube::Json& obj, std::string_view key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The group of an owner reference's apiVersion; references to one owner may differ in
// version.
std::string groupOf(std::string_view api_version) {
  // "rbac.authorization.k8s.io/v1" gives "rbac.authorization.k8s.io"; "v1" has no slash and gives
  // "", the core group.
  auto slash = api_version.find('/');
  return slash == std::string_view::npos ? std::string() : std::string(api_version.substr(0, slash));
}

// Compares UIDs, not names, because only the UID tells a recreated policy from its predecessor of
// the same name.
bool namesOwner(const kube::Json& stored, std::string_view uid) {
  const kube::Json* references = kube::NestedField(stored, {"metadata", "ownerReferences"});
  if (references == nullptr || !references->is_array()) return false;
  return std::any_of(references->begin(), references->end(),
                     [&](const kube::Json& r) { return r.is_object() && stringAt(r, "uid") == uid; });
}

// The typed counterpart of the check above; both must give the same answer for the same object.
bool namesOwner(const OpaViolation& stored, std::string_view uid) {
  const auto& references = stored.metadata.ownerReferences;
  return std::any_of(references.begin(), references.end(), [&](const kube::OwnerReference& r) { return r.uid == uid; });
}

}  // namespace

std::vector<std::string> violationPolicyUIDs(const kube::Json& violation) {
  std::vector<std::string> uids;
  const kube::Json* entries = kube::NestedField(violation, {"status", "statusViolations"});
  if (entries == nullptr || !entries->is_array()) return uids;
  for (const kube::Json& entry : *entries) {
    // Duplicates are kept: two entries of one policy list its UID twice. An object without an
    // entry list yields no UIDs at all.
    if (entry.is_object()) uids.push_back(stringAt(entry, "policyUid"));
  }
  return uids;
}

// Group and version become part of the violation object's name, so adding a kind here changes the
// keys for that kind, and objects stored under the old names are no longer found by key.
const std::map<std::string, kube::GroupVersionKind, std::less<>>& knownGoodKinds() {
  static const std::map<std::string, kube::GroupVersionKind, std::less<>> kinds{
      {"Pod", {"", "v1", "Pod"}},
  };
  return kinds;
}

std::string getPolicyDefinitionName(const kube::Json& desired) { return lower(kube::GetGVK(desired).kind); }

ReportedViolation ReportedViolation::From(const kube::Json& violation) {
  return {stringAt(violation, "kind"), stringAt(violation, "name"), stringAt(violation, "namespace"),
          stringAt(violation, "enforcementAction"), stringAt(violation, "message")};
}

kube::Status setOwnerReference(const intents::v1alpha1::OpaPolicy& policy, OpaViolation& violation) {
  const std::string& owner_ns = policy.metadata.namespace_;
  // Kubernetes lets a namespaced owner own only objects of its own namespace, while a
  // cluster-scoped owner, with an empty namespace, passes. The check precedes any change, so a
  // failure leaves the violation untouched.
  if (!owner_ns.empty() && owner_ns != violation.metadata.namespace_) {
    return kube::Fail(fmt::format("cross-namespace owner references are disallowed, owner's namespace {}, "
                                  "obj's namespace {}",
                                  owner_ns, violation.metadata.namespace_),
                      kube::ErrorKind::Invalid);
  }
  kube::OwnerReference reference{.apiVersion = std::string(apis::kIntentsGroup) + "/v1alpha1",
                                 .kind = "OpaPolicy",
                                 .name = policy.metadata.name,
                                 .uid = policy.metadata.uid};
  const std::string group = groupOf(reference.apiVersion);
  auto& references = violation.metadata.ownerReferences;
  // Matches on group, kind and name but not on UID: when policy "p" is recreated, its new UID
  // replaces the old one in place instead of leaving a second reference to an owner that is gone.
  auto same = std::find_if(references.begin(), references.end(), [&](const kube::OwnerReference& r) {
    return groupOf(r.apiVersion) == group && r.kind == reference.kind && r.name == reference.name;
  });
  if (same != references.end()) {
    *same = std::move(reference);
  } else {
    references.push_back(std::move(reference));
  }
  return {};
}

namespace {

kube::GroupVersionKind reportedKind(const ReportedViolation& reported) {
  if (auto known = knownGoodKinds().find(reported.kind); known != knownGoodKinds().end()) return known->second;
  return {"", "", reported.kind};
}

// Nothing is shortened or escaped: a name the server refuses fails its write.
kube::NamespacedName keyOf(const ReportedViolation& reported, const kube::GroupVersionKind& gvk) {
  kube::NamespacedName key;
  // Empty parts keep their dashes: Pod "web" in "shop" becomes "web--v1-pod-shop", and Deployment
  // "web", whose group and version are not known here, becomes "web---deployment-shop". The
  // resource name itself is not lower-cased.
  key.name = fmt::format("{}-{}-{}-{}", reported.name, lower(gvk.group), lower(gvk.version), lower(gvk.kind));
  if (!reported.namespace_.empty()) key.name += "-" + lower(reported.namespace_);
  // A cluster-scoped resource gets the fixed namespace but no namespace suffix in its name.
  key.namespace_ = reported.namespace_.empty() ? kClusterScopedViolationNamespace : reported.namespace_;
  return key;
}

}  // namespace

// Takes the same two steps as buildOpaViolationCrd, so a lookup by this key finds the object that
// was built.
kube::NamespacedName violationKey(const ReportedViolation& reported) { return keyOf(reported, reportedKind(reported)); }

bool unchangedReport(const kube::Json& stored, const ReportedViolation& reported, const PolicyIdentity& identity,
                     std::string_view policy_uid) {
  // Without a reference to this UID the merge would add one, so the report cannot count as
  // unchanged.
  if (!namesOwner(stored, policy_uid)) return false;
  const kube::Json* entries = kube::NestedField(stored, {"status", "statusViolations"});
  if (entries == nullptr || !entries->is_array()) return false;
  for (const kube::Json& entry : *entries) {
    // A malformed entry ends the shortcut and leaves the object to the full merge.
    if (!entry.is_object()) return false;
    const std::string resource_uid = stringAt(entry, "resourceUid");
    // The negation of mergeMatch, read from JSON; a change to one needs the same change in the
    // other.
    if (stringAt(entry, "policyUid") != identity.policyUID ||
        stringAt(entry, "policyDefinitionName") != identity.policyDefinitionName ||
        (!resource_uid.empty() && resource_uid != identity.resourceUID)) {
      continue;
    }
    // The first matching entry decides, as in mergeViolation. An empty resource UID gives false
    // even when action and message agree, because the merge would write that entry anyway.
    return stringAt(entry, "enforcementAction") == reported.enforcementAction &&
           stringAt(entry, "message") == reported.message && !resource_uid.empty();
  }
  // The policy has no entry here yet, so the merge would append one.
  return false;
}

kube::Result<OpaViolation> buildOpaViolationCrd(const intents::v1alpha1::OpaPolicy& policy, const kube::Json& violation,
                                                const PolicyIdentity& identity,
                                                const std::optional<kube::Time>& auditTime) {
  const ReportedViolation reported = ReportedViolation::From(violation);
  const kube::GroupVersionKind gvk = reportedKind(reported);
  kube::NamespacedName key = keyOf(reported, gvk);

  OpaViolation built;
  built.apiVersion = insight::v1alpha1::SchemeGroupVersion.String();
  built.kind = "OpaViolation";
  built.metadata.name = std::move(key.name);
  built.metadata.namespace_ = std::move(key.namespace_);
  built.Spec.InvolvedObject = {gvk.group, gvk.version, gvk.kind, reported.name, reported.namespace_};
  built.Status.StatusViolations.push_back({.PolicyUID = identity.policyUID,
                                           .PolicyVersion = identity.policyVersion,
                                           .PolicyDefinitionName = identity.policyDefinitionName,
                                           .ResourceUID = identity.resourceUID,
                                           .EnforcementAction = reported.enforcementAction,
                                           .Message = reported.message,
                                           .AuditTimestamp = auditTime});
  // Must follow the assignment of the namespace, which the owner check compares with the policy's.
  KUBE_TRY_VOID(setOwnerReference(policy, built));
  return built;
}

// Looser than removalMatch: with the identity's resource UID "r1", an entry whose resource UID is
// empty is merged into and given "r1", but would not be removed.
bool mergeMatch(const StatusViolation& entry, const PolicyIdentity& identity) {
  return entry.PolicyUID == identity.policyUID && entry.PolicyDefinitionName == identity.policyDefinitionName &&
         (entry.ResourceUID.empty() || entry.ResourceUID == identity.resourceUID);
}

bool removalMatch(const StatusViolation& entry, const PolicyIdentity& identity) {
  return entry.PolicyUID == identity.policyUID && entry.PolicyDefinitionName == identity.policyDefinitionName &&
         entry.ResourceUID == identity.resourceUID;
}

kube::Result<bool> mergeViolation(const intents::v1alpha1::OpaPolicy& policy, const OpaViolation& built,
                                  const PolicyIdentity& identity, const std::optional<kube::Time>& auditTime,
                                  OpaViolation& stored) {
  auto& entries = stored.Status.StatusViolations;
  auto entry =
      std::find_if(entries.begin(), entries.end(), [&](const StatusViolation& e) { return mergeMatch(e, identity); });
  if (entry == entries.end()) {
    // The reference is set before the entry is added, so a refused owner leaves the stored object
    // as it was.
    KUBE_TRY_VOID(setOwnerReference(policy, stored));
    entries.push_back(built.Status.StatusViolations.front());
    return true;
  }
  // Relies on built holding at least one entry; buildOpaViolationCrd gives it exactly one.
  const StatusViolation& reported = built.Status.StatusViolations.front();
  bool changed = false;
  if (entry->EnforcementAction != reported.EnforcementAction) {
    entry->EnforcementAction = reported.EnforcementAction;
    changed = true;
  }
  if (entry->Message != reported.Message) {
    entry->Message = reported.Message;
    changed = true;
  }
  // An entry without a resource UID is always written (given the current one, which may be
  // empty too): a policy without the annotation rewrites each object it reports on every pass.
  if (entry->ResourceUID.empty()) {
    entry->ResourceUID = identity.resourceUID;
    changed = true;
  }
  // A policy deleted and created again under its name keeps its "policy-uid", so it finds its
  // predecessor's entries; left naming only the predecessor, the object would go with it to
  // the garbage collector, entries and all, while the live policy still reports them.
  if (!namesOwner(stored, policy.metadata.uid)) {
    // If this fails, the entry may already carry merged fields, so the caller should not write the
    // stored object after an error.
    KUBE_TRY_VOID(setOwnerReference(policy, stored));
    changed = true;
  }
  // The policy version stays that of the pass that added the entry.
  entry->AuditTimestamp = auditTime;
  return changed;
}

bool removeEntries(const PolicyIdentity& identity, OpaViolation& violation) {
  auto& entries = violation.Status.StatusViolations;
  const auto before = entries.size();
  // Drops every matching entry, whereas a merge refreshes only the first. Owner references stay,
  // and an object left without entries is for the caller to delete.
  std::erase_if(entries, [&](const StatusViolation& e) { return removalMatch(e, identity); });
  return entries.size() != before;
}

}  // namespace rulewarden::opapolicy
