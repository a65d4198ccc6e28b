#pragma once

#include <optional>
#include <string_view>

namespace kube::metrics {

// Counts one request to the API server in rest_client_requests_total, by status code
// ("<error>" when no response arrived), HTTP method and host (host[:port], never a URL with
// credentials or a path).
void RecordRestClientRequest(std::optional<int> status_code, std::string_view method,
                             std::string_view host);

}  // namespace kube::metrics
