#pragma once

#include <cstddef>
#include <string>

#include "kube/core/result.h"

namespace kube {

// Reads a whole file. The error names the path and the system's reason ("open <path>:
// <reason>"), never the content. A missing file is a NotFound-kind error so that callers
// can skip optional files. A file longer than max_bytes (a kubeconfig or a token path
// naming /dev/zero, say) is refused rather than read until memory runs out.
inline constexpr std::size_t kMaxConfigFileBytes = 16 * 1024 * 1024;
Result<std::string> ReadWholeFile(const std::string& path, std::size_t max_bytes = kMaxConfigFileBytes);

}  // namespace kube
