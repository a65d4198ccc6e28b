#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apis/insight/v1alpha1/types.h"
#include "apis/intents/v1alpha1/opapolicy_types.h"
#include "kube/core/json.h"
#include "kube/core/namespaced_name.h"
#include "kube/core/result.h"
#include "kube/core/time.h"

// The violation resources as one policy's audit results shape them: how a reported
// violation becomes an OpaViolation, and how a policy's entry is found, merged and removed.
// Nothing here talks to the API server.
namespace rulewarden::opapolicy {

using insight::v1alpha1::OpaViolation;
using insight::v1alpha1::StatusViolation;

// Where the violation object of a cluster-scoped resource lives.
inline constexpr char kClusterScopedViolationNamespace[] = "corvex-system-orrin";

// The name of the cache's field index that files each OpaViolation under the policy UIDs
// of its entries.
inline constexpr char kViolationPolicyIndex[] = "status.statusViolations.policyUid";

// The index function of kViolationPolicyIndex, on an OpaViolation in unstructured form. An
// entry without a policy UID is filed under the empty one, as it reads in typed form.
std::vector<std::string> violationPolicyUIDs(const kube::Json& violation);

// The kinds whose group and version are known; every other kind is reported with both
// empty.
const std::map<std::string, kube::GroupVersionKind, std::less<>>& knownGoodKinds();

// The lower-cased kind of the desired constraint: the name of its ConstraintTemplate.
std::string getPolicyDefinitionName(const kube::Json& desired);

// Who reports a violation: the policy's identity annotations, read as "" when missing.
struct PolicyIdentity {
  std::string policyUID;
  std::string policyVersion;
  std::string policyDefinitionName;
  std::string resourceUID;
};

// The five strings read of one reported violation, each "" when missing or not a string.
struct ReportedViolation {
  std::string kind;
  std::string name;
  std::string namespace_;
  std::string enforcementAction;
  std::string message;

  static ReportedViolation From(const kube::Json& violation);
};

// Where the OpaViolation of a reported violation lives: its namespace and name.
kube::NamespacedName violationKey(const ReportedViolation& reported);

// Whether merging the report of the policy with object UID `policy_uid` into the stored
// object (in unstructured form) would change nothing but the audit time, so that the object
// need not be decoded, merged or written.
bool unchangedReport(const kube::Json& stored, const ReportedViolation& reported, const PolicyIdentity& identity,
                     std::string_view policy_uid);

// A new OpaViolation for one reported violation, with this policy's entry as its only
// entry and the policy as a non-controlling owner. The name is not shortened: a name the
// server refuses fails when it is written.
kube::Result<OpaViolation> buildOpaViolationCrd(const intents::v1alpha1::OpaPolicy& policy, const kube::Json& violation,
                                                const PolicyIdentity& identity,
                                                const std::optional<kube::Time>& auditTime);

// Adds a non-controlling owner reference to the policy, replacing one to the same policy
// rather than adding a second. Fails for an owner in another namespace than the object.
kube::Status setOwnerReference(const intents::v1alpha1::OpaPolicy& policy, OpaViolation& violation);

// The entry a new report of the policy merges into: same policy UID and definition name,
// and a resource UID that is empty or the same.
bool mergeMatch(const StatusViolation& entry, const PolicyIdentity& identity);
// The entry a policy removes when it no longer reports the resource: all three the same.
bool removalMatch(const StatusViolation& entry, const PolicyIdentity& identity);

// Merges one report into a stored object: refreshes this policy's entry, or appends the
// built object's entry and the policy's owner reference. A refreshed entry whose object does
// not name this very policy (by UID) as an owner gets its reference too. True when the object must be
// written; a new audit time alone is kept in the object but never asks for a write.
kube::Result<bool> mergeViolation(const intents::v1alpha1::OpaPolicy& policy, const OpaViolation& built,
                                  const PolicyIdentity& identity, const std::optional<kube::Time>& auditTime,
                                  OpaViolation& stored);

// Drops the entries that pass the removal match, keeping the others in their order; true
// when any was dropped.
bool removeEntries(const PolicyIdentity& identity, OpaViolation& violation);

}  // namespace rulewarden::opapolicy
