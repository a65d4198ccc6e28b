#pragma once

#include <string_view>
#include <vector>

#include "kube/core/json.h"
#include "kube/core/result.h"

namespace kube::sim {

// Every document of a YAML (or JSON) stream as JSON; plain scalars keep their YAML types,
// quoted ones stay strings, empty documents are skipped.
Result<std::vector<Json>> YamlDocumentsToJson(std::string_view text);

}  // namespace kube::sim
