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

}  // namespace kube::testing
