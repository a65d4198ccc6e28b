#include "kube/metrics/rest_client_metrics.h"

#include <string>

#include <prometheus/counter.h>

#include "kube/metrics/registry.h"

namespace kube::metrics {

void RecordRestClientRequest(std::optional<int> status_code, std::string_view method,
                             std::string_view host) {
  static prometheus::Family<prometheus::Counter>& requests =
      prometheus::BuildCounter()
          .Name("rest_client_requests_total")
          .Help("Requests made to the API server, by status code, method and host")
          .Register(Registry());
  std::string code = status_code ? std::to_string(*status_code) : "<error>";
  requests.Add({{"code", std::move(code)}, {"method", std::string(method)}, {"host", std::string(host)}})
      .Increment();
}

}  // namespace kube::metrics
