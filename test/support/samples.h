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

}  // namespace kube::testing
