#include "api_server.h"

// The admin API under /sim/: faults, latency, watch lag, counts, the request log, watch,
// history and listener control. Every fault it injects is counted by kind in /sim/state.
//
// Watch lag: POST /sim/watch-lag {"resource", "userAgent", "milliseconds", "maxMilliseconds",
// "probability", "seed"} holds back events of matching watches, open ones included (see
// WatchLagRule); a second rule for the same resource and userAgent replaces the first, and a
// zero delay removes it. DELETE /sim/watch-lag ends all lag, as DELETE /sim/faults does, and
// sends every event still held back at once, so a test that ends a storm need not wait out
// its longest delay. GET lists the rules.

#include <algorithm>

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
    store_.ReleaseHeldEvents();
    return SendJson(res, 200, Json::object());
  }
  if (p == "/sim/faults" && req.method == "POST") {
    Fault f;
    if (auto e = ParseFault(body(), f)) return SendError(res, BadRequest("fault: " + *e));
    admin_.AddFault(std::move(f));
    return SendJson(res, 201, admin_.Faults());
  }
  if (p == "/sim/latency" && req.method == "POST") {
    LatencyRule l;
    if (auto e = ParseLatency(body(), l)) return SendError(res, BadRequest("latency: " + *e));
    admin_.SetLatency(std::move(l));
    return SendJson(res, 200, Json::object());
  }
  if (p == "/sim/watch-lag" && req.method == "GET") return SendJson(res, 200, admin_.WatchLags());
  if (p == "/sim/watch-lag" && req.method == "POST") {
    WatchLagRule l;
    if (auto e = ParseWatchLag(body(), l)) return SendError(res, BadRequest("watch-lag: " + *e));
    admin_.SetWatchLag(std::move(l));
    return SendJson(res, 200, admin_.WatchLags());
  }
  if (p == "/sim/watch-lag" && req.method == "DELETE") {
    // Cleared before the release, so no event queued in between is held back after it.
    admin_.ClearWatchLag();
    store_.ReleaseHeldEvents();
    return SendJson(res, 200, Json::object());
  }
  if (p == "/sim/close-watches" && req.method == "POST") {
    store_.CloseAllWatches();
    admin_.CountInjected("close-watches");
    return SendJson(res, 200, Json::object());
  }
  if (p == "/sim/forget-history" && req.method == "POST") {
    store_.ForgetHistory();
    admin_.CountInjected("forget-history");
    return SendJson(res, 200, Json{{"resourceVersion", std::to_string(store_.CurrentRV())}});
  }
  if (p == "/sim/state" && req.method == "GET") {
    return SendJson(res, 200,
                    Json{{"resourceVersion", std::to_string(store_.CurrentRV())},
                         {"openWatches", store_.OpenWatchCount()},
                         {"listenerRestarts", listener_restarts_.load()},
                         {"faultsInjected", admin_.Injected()}});
  }
  if (p == "/sim/restart-listener" && req.method == "POST") {
    Json b = body();
    std::int64_t downMs = b.contains("downMilliseconds") && b["downMilliseconds"].is_number_integer()
                              ? b["downMilliseconds"].get<std::int64_t>()
                              : 0;
    auto down = std::chrono::milliseconds(std::clamp<std::int64_t>(downMs, 0, 60000));
    RequestListenerRestart(down);
    return SendJson(res, 202, Json::object());
  }
  SendError(res, PathNotFound());
}

}  // namespace kube::sim
