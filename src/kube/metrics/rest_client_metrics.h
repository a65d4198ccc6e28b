#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "kube/client/rest_config.h"

namespace kube::metrics {

// Counts one request to the API server in rest_client_requests_total, by status code
// ("<error>" when no response arrived), HTTP method and host (host[:port], never a URL with
// credentials or a path).
void RecordRestClientRequest(std::optional<int> status_code, std::string_view method, std::string_view host);

// The process-wide recorder to put into a RestConfig's `metrics`, so that every client
// built from it counts its requests in rest_client_requests_total.
std::shared_ptr<RequestMetrics> RestClientRequestMetrics();

}  // namespace kube::metrics
