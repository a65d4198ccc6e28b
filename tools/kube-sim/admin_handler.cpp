#include "api_server.h"

// The admin API under /sim/: faults, latency, counts, the request log, watch and
// history control.

#include <httplib.h>

#include "http_exchange.h"

namespace kube::sim {

void ApiServer::handleAdmin(const httplib::Request& req, httplib::Response& res) {
  const std::string& p = req.path;
  auto body = [&]() -> Json {
    if (req.body.empty()) return Json::object();
    auto j = ParseJson(req.body);
    return j && j->is_object() ? *j : Json::object();
  };
  if (p == "/sim/counts" && req.method == "GET") return SendJson(res, 200, admin_.Counts());
  if (p == "/sim/requests" && req.method == "GET") return SendJson(res, 200, admin_.Log());
  if ((p == "/sim/counts" || p == "/sim/requests") && req.method == "DELETE") {
    admin_.Reset();
    return SendJson(res, 200, Json::object());
  }
  if (p == "/sim/faults" && req.method == "GET") return SendJson(res, 200, admin_.Faults());
  if (p == "/sim/faults" && req.method == "DELETE") {
    admin_.ClearFaults();
    return SendJson(res, 200, Json::object());
  }
  if (p == "/sim/faults" && req.method == "POST") {
    Json b = body();
    Fault f;
    f.verb = b.value("verb", "");
    f.group = b.value("group", "");
    f.resource = b.value("resource", "");
    f.ns = b.value("namespace", "");
    f.name = b.value("name", "");
    f.subresource = b.value("subresource", "");
    f.count = b.value("count", 1);
    f.code = b.value("code", 500);
    f.message = b.value("message", "");
    if (b.contains("retryAfterSeconds") && b["retryAfterSeconds"].is_number_integer()) {
      f.retryAfterSeconds = b["retryAfterSeconds"].get<int>();
    }
    if (f.count <= 0 || f.code < 100 || f.code > 599) {
      return SendError(res, BadRequest("a fault needs count > 0 and an HTTP status code"));
    }
    admin_.AddFault(f);
    return SendJson(res, 201, admin_.Faults());
  }
  if (p == "/sim/latency" && req.method == "POST") {
    Json b = body();
    admin_.SetLatency(std::chrono::milliseconds(b.value("milliseconds", 0)), b.value("verb", ""),
                      b.value("resource", ""));
    return SendJson(res, 200, Json::object());
  }
  if (p == "/sim/close-watches" && req.method == "POST") {
    store_.CloseAllWatches();
    return SendJson(res, 200, Json::object());
  }
  if (p == "/sim/forget-history" && req.method == "POST") {
    store_.ForgetHistory();
    return SendJson(res, 200, Json{{"resourceVersion", std::to_string(store_.CurrentRV())}});
  }
  if (p == "/sim/state" && req.method == "GET") {
    return SendJson(res, 200, Json{{"resourceVersion", std::to_string(store_.CurrentRV())},
                                   {"openWatches", store_.OpenWatchCount()}});
  }
  SendError(res, PathNotFound());
}

}  // namespace kube::sim
