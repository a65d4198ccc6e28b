#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kube/core/json.h"

namespace rulewarden::opsmetrics {

// What the operator series read from one kind: intents feed rulewarden_intents, OpaViolations
// rulewarden_violation_entries, and objects of every kind may be managed ones.
enum class KindRole { Other, Intent, Violation };

KindRole RoleOf(const kube::GroupVersionKind& gvk);

// The intent kinds, as the "kind" label of rulewarden_intents names them.
const std::vector<std::string>& IntentKinds();
// The computed states of rulewarden_intents, "Pending" included: every kind x state series
// exists from the start.
const std::vector<std::string>& IntentStates();

// Entries of OpaViolations that name the same policy definition and enforcement action.
struct EntryCount {
  std::string policy_definition;
  std::string enforcement_action;
  std::int64_t count = 0;

  friend bool operator==(const EntryCount&, const EntryCount&) = default;
};

// What one cached object adds to the series.
struct Contribution {
  // The intent's state label; unset for an object that is not an intent.
  std::optional<std::string> intent_state;
  bool managed = false;
  // Sorted by (policy_definition, enforcement_action), each pair once.
  std::vector<EntryCount> entries;

  bool Empty() const { return !intent_state && !managed && entries.empty(); }
  friend bool operator==(const Contribution&, const Contribution&) = default;
};

// The object's contribution as an object of a kind with the given role.
//
// An object counts as managed when an intent controls it: its controller reference names
// one of the intent kinds. Every controller sets that reference on what it writes (the
// quota controller also on a quota it adopts, which keeps its own labels and so may lack
// the marker label), and release on detach removes it, so it is the one rule that holds
// for all of them. OpaViolations are only owned, not controlled, by their OpaPolicy: they
// show in rulewarden_violation_entries instead.
Contribution ContributionOf(KindRole role, const kube::Json& object);

}  // namespace rulewarden::opsmetrics
