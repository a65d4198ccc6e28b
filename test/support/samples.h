#pragma once

#include <fstream>
#include <sstream>
#include <string>

#include "kube/core/json.h"

namespace kube::testing {

// One of the sample manifests under deploy/samples, decoded; null when it cannot be read.
inline Json ReadSample(const std::string& name) {
  std::ifstream in(std::string(RULEWARDEN_SOURCE_DIR) + "/deploy/samples/" + name);
  std::stringstream text;
  text << in.rdbuf();
  auto parsed = ParseJson(text.str());
  return parsed ? *parsed : Json();
}

// The status Gatekeeper's audit writes into the sample K8sRequiredLabels constraint when
// one pod, default/web-1, lacks the labels.
inline Json SampleConstraintAudit() {
  return {{"auditTimestamp", "2024-05-01T10:00:00Z"},
          {"totalViolations", 1},
          {"violations", Json::array({Json{{"group", ""},
                                           {"version", "v1"},
                                           {"kind", "Pod"},
                                           {"name", "web-1"},
                                           {"namespace", "default"},
                                           {"message", "you must provide labels"},
                                           {"enforcementAction", "deny"}}})}};
}

// The namespaces every constraint and mutation object the agent writes leaves alone, in
// the order it writes them. Spelled out here, apart from the agent's own list, so that a
// pattern missing or changed there is caught.
inline Json ExpectedExcludedNamespaces() {
  return Json::array({"kube-system", "corvex-system-*", "gatekeeper-system", "plume-system-*", "quarry-system",
                      "mirelle-concierge", "credmint-controller", "fenrik-system", "cert-manager", "istio-system",
                      "stasher", "stasher-oriel-plugin-backupdriver", "windows-gmsa-webhook", "rivulet-collector"});
}

}  // namespace kube::testing
