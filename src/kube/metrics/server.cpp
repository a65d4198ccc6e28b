/*
 * Gives the endpoint one route, /metrics, whose handler collects the registry anew for each GET;
 * listening and serving are the endpoint's.
 */
#include "kube/metrics/server.h"

#include <httplib.h>

#include "kube/metrics/registry.h"

namespace kube::metrics {

Server::Server(std::string bind_address)
    : endpoint_("metrics server", std::move(bind_address), [](httplib::Server& http) {
        http.Get("/metrics",
                 [](const httplib::Request&, httplib::Response& res) { res.set_content(Collect(), kTextContentType); });
      }) {}

}  // namespace kube::metrics
