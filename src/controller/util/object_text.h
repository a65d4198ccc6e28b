#pragma once

#include <string>

#include "kube/core/json.h"
#include "kube/core/result.h"

namespace rulewarden::util {

// An intent's object text as an unstructured object: one JSON object with a non-empty
// "kind", nested no deeper than the API server accepts. Errors are wrapped with context.
kube::Result<kube::Json> DecodeObjectText(const std::string& text, const std::string& context);

}  // namespace rulewarden::util
