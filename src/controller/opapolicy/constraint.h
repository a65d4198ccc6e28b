#pragma once

#include <array>
#include <functional>
#include <string>
#include <string_view>

#include "apis/intents/v1alpha1/opapolicy_types.h"
#include "kube/core/context.h"
#include "kube/core/json.h"
#include "kube/core/result.h"

namespace rulewarden::opapolicy {

inline constexpr char kConstraintsGroup[] = "constraints.gatekeeper.sh";
inline constexpr char kRBACGroup[] = "rbac.authorization.k8s.io";
inline constexpr char kMutationsGroup[] = "mutations.gatekeeper.sh";

// Namespaces every constraint and mutation object leaves alone: the platform's own and
// those of the cluster services the fleet installs. A trailing "*" is Gatekeeper's prefix
// wildcard.
// NOLINTNEXTLINE(readability-identifier-naming): the name the agent's design gives it
inline constexpr std::array<std::string_view, 14> excludedNamespaces{
    "kube-system",          "corvex-system-*",  "gatekeeper-system",
    "plume-system-*",       "quarry-system",    "mirelle-concierge",
    "credmint-controller",  "fenrik-system",    "cert-manager",
    "istio-system",         "stasher",          "stasher-oriel-plugin-backupdriver",
    "windows-gmsa-webhook", "rivulet-collector"};

// Constraint and mutation kinds are watched dynamically and get the enforcement defaults.
bool isWatchedGroup(std::string_view group);

// The intent's policy text as an unstructured object: one JSON object with a non-empty
// "kind", nested no deeper than the API server accepts, or an error wrapped as "failed to
// unmarshal desiredConstraint into unstructured".
kube::Result<kube::Json> decodePolicy(const std::string& text);

// Adds a dynamic watch on a kind for this controller (the registrar, in the reconciler).
using AddWatchFunc = std::function<kube::Status(const kube::Context&, const kube::GroupVersionKind&)>;

// The object to write for an intent: the decoded text, owned and marked by the intent,
// with "deny" and the excluded namespaces forced in where they apply.
kube::Result<kube::Json> desiredConstraint(const intents::v1alpha1::OpaPolicy& policy, const AddWatchFunc& watcher);

// Whether the live object already is the desired one: one owner reference each agreeing
// in all but UID, same name, namespace, kind and labels, and deeply equal specs.
bool equalConstraints(const kube::Json& desired, const kube::Json& actual);

}  // namespace rulewarden::opapolicy
