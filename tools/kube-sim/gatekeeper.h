#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "kube/core/json.h"

namespace kube::sim {

// The CRDs Gatekeeper installs: ConstraintTemplate and the mutation kinds, as JSON text.
std::vector<std::string_view> EmbeddedGatekeeperCRDs();

// The constraint CRD Gatekeeper's template controller generates for a ConstraintTemplate:
// group constraints.gatekeeper.sh, versions v1beta1 (storage) and v1alpha1, cluster scope,
// status subresource, plural = singular = the lower-cased kind, owned by the template.
// Fails with Gatekeeper's reason when the template cannot yield one.
std::expected<Json, std::string> ConstraintCRDForTemplate(const Json& constraintTemplate);

}  // namespace kube::sim
