#pragma once

#include <string>

#include "kube/core/result.h"

namespace kube {

// Reads a whole file. The error names the path and the system's reason ("open <path>:
// <reason>"), never the content. A missing file is a NotFound-kind error so that callers
// can skip optional files.
Result<std::string> ReadWholeFile(const std::string& path);

}  // namespace kube
