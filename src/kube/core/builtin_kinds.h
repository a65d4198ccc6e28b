#pragma once

#include <memory>

#include "kube/core/scheme.h"

namespace kube {

// Registers, in unstructured form, the built-in Kubernetes kinds that controllers of this
// platform commonly read and write (core v1 Namespace, ConfigMap, Secret, ResourceQuota,
// LimitRange, Pod; RBAC roles and bindings; ValidatingWebhookConfiguration;
// CustomResourceDefinition; policy/v1beta1 PodSecurityPolicy), each with its list kind.
Status AddBuiltInKinds(Scheme& scheme);

// A scheme that knows the built-in kinds above.
std::unique_ptr<Scheme> NewDefaultScheme();

}  // namespace kube
