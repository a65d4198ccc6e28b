#pragma once

#include "kube/core/json.h"

namespace kube::sim {

// The defaults core/v1 gives a PodSpec wherever one is embedded (a Pod, a Deployment's
// template): pod-level settings, every container's, volume sources' modes and the
// downward API's apiVersion. Fields already set are never touched; parts of the wrong
// JSON type are left for validation to name.
void DefaultPodSpec(Json& podSpec);

// What a Pod gets beyond its spec's defaults: enableServiceLinks, requests copied from
// limits, host ports on the host network, and the status of a new Pod (Pending, its QoS class).
void DefaultPod(Json& pod);
void SetNewPodStatus(Json& pod);

// The pull policy a container without one gets: Always for an image whose tag is latest
// (also when it names no tag nor digest), IfNotPresent otherwise, including an image
// reference that does not parse.
std::string DefaultPullPolicy(std::string_view image);

}  // namespace kube::sim
