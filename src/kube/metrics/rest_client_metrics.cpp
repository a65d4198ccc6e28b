/*
 * Counts API server requests in one counter family of the process registry; the free function and
 * the RequestMetrics recorder both end in the same helper, so a request reported through both
 * counts twice.
 */
#include "kube/metrics/rest_client_metrics.h"

#include <string>

#include <prometheus/counter.h>

#include "kube/metrics/registry.h"

namespace kube::metrics {

namespace {

void countRequest(std::string code, std::string_view method, std::string_view host) {
  // Registered on the first request; later ones reuse the reference, and Add returns the existing
  // counter for a label set already seen.
  static prometheus::Family<prometheus::Counter>& requests =
      prometheus::BuildCounter()
          .Name("rest_client_requests_total")
          .Help("Requests made to the API server, by status code, method and host")
          .Register(Registry());
  requests.Add({{"code", std::move(code)}, {"method", std::string(method)}, {"host", std::string(host)}}).Increment();
}

class RegistryRequestMetrics : public RequestMetrics {
 public:
  void RequestDone(const std::string& code, const std::string& method, const std::string& host) override {
    countRequest(code, method, host);
  }
};

}  // namespace

void RecordRestClientRequest(std::optional<int> status_code, std::string_view method, std::string_view host) {
  countRequest(status_code ? std::to_string(*status_code) : "<error>", method, host);
}

std::shared_ptr<RequestMetrics> RestClientRequestMetrics() {
  static const std::shared_ptr<RequestMetrics> recorder = std::make_shared<RegistryRequestMetrics>();
  return recorder;
}

}  // namespace kube::metrics
