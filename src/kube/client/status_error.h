#pragma once

#include <optional>
#include <string_view>

#include "kube/core/error.h"
#include "kube/core/json.h"

namespace kube {

// The error a Kubernetes Status object stands for: kind from its reason (or code), text
// from its message, code, reason and retryAfterSeconds kept on the error.
Error ErrorFromStatus(const Json& status);

// The error for a non-2xx response: a Status body when the server sent one, else a
// generic text for the code, as client-go words them. retry_after is the header's value.
Error ErrorFromResponse(int code, std::string_view body, std::optional<int> retry_after);

// The seconds of a Retry-After header, when it is a non-negative integer.
std::optional<int> ParseRetryAfter(std::string_view header);

}  // namespace kube
