#pragma once

#include <chrono>
#include <string>

#include "kube/core/json.h"

namespace kube::sim {

// The short age text the API server puts in table cells ("45s", "5m3s", "3h10m", "2d4h",
// "1y30d"): two or three significant figures, coarser the older the object is. More than a
// second in the future reads "<invalid>", as clock skew between machines allows no more.
std::string HumanDuration(std::chrono::nanoseconds d);

// The age of an object from its metadata.creationTimestamp at `now`; "<unknown>" when the
// timestamp is missing or unreadable.
std::string AgeCell(const Json& obj, std::chrono::system_clock::time_point now);

// The creationTimestamp as RFC 3339 in UTC, as the "Created At" columns show it; a missing
// one prints as the zero time of Go, as the real server prints it.
std::string CreatedAtCell(const Json& obj);

}  // namespace kube::sim
