#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "api_error.h"

namespace kube::sim {

// A resourceVersion as the store counts them; empty when the text is no plain number.
std::optional<std::uint64_t> ParseRV(const std::string& s);
// The 504 the real server answers a read or watch at a version it has not reached.
ApiError TooLargeRVError(std::uint64_t want, std::uint64_t current);
ApiError BadRVError(const std::string& rv);

}  // namespace kube::sim
