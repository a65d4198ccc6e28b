/*
 * Answers health and readiness probes over HTTP, either for all checks of a kind or for a single
 * named one. The constructor gives the endpoint a function that installs two GET routes per kind.
 * A request copies the list of checks under the mutex and runs the copy, so a check added while
 * serving takes part from the next request on.
 */
#include "kube/metrics/probe_server.h"

#include <fmt/format.h>
#include <httplib.h>

#include <algorithm>

namespace kube::healthz {

namespace {

constexpr const char* kPlainText = "text/plain; charset=utf-8";

void reply(httplib::Response& res, int status, std::string body) {
  res.status = status;
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(body, kPlainText);
}

// The reasons of failed checks stay out of the body: probes may reach it unauthenticated.
template <class Checks>
void serveAll(const Checks& checks, std::string_view kind, const httplib::Request& req, httplib::Response& res) {
  std::string lines;
  bool failed = false;
  // The loop goes on after a failure so that the body covers every check, in the order they were
  // added. If ping passes and db fails, the lines are "[+]ping ok" and "[-]db failed: reason
  // withheld", sent with status 500.
  for (const auto& [name, check] : checks) {
    if (check()) {
      lines += fmt::format("[+]{} ok\n", name);
    } else {
      failed = true;
      lines += fmt::format("[-]{} failed: reason withheld\n", name);
    }
  }
  if (failed) return reply(res, 500, fmt::format("{}{} check failed\n", lines, kind));
  if (req.has_param("verbose")) return reply(res, 200, fmt::format("{}{} check passed\n", lines, kind));
  reply(res, 200, "ok");
}

// Runs only the check asked for; an unknown name gives 404, which a prober can tell from the 500
// of a failing check.
template <class Checks>
void serveOne(const Checks& checks, const std::string& wanted, httplib::Response& res) {
  auto it = std::find_if(checks.begin(), checks.end(), [&](const auto& entry) { return entry.first == wanted; });
  if (it == checks.end()) return reply(res, 404, "404 page not found\n");
  if (auto result = it->second(); !result) {
    return reply(res, 500, fmt::format("internal server error: {}\n", result.error().Message()));
  }
  reply(res, 200, "ok");
}

}  // namespace

Status Ping() { return {}; }

// An empty address becomes "0", the value the endpoint treats as turned off.
ProbeServer::ProbeServer(std::string bind_address)
    : endpoint_("health probe server", bind_address.empty() ? "0" : std::move(bind_address),
                [this](httplib::Server& http) {
                  // The handlers keep pointers to the two member lists, not copies, so they depend
                  // on this object staying where it is.
                  for (auto [kind, checks] : {std::pair{"healthz", &healthz_}, std::pair{"readyz", &readyz_}}) {
                    http.Get(fmt::format("/{}", kind),
                             [this, kind, checks](const httplib::Request& req, httplib::Response& res) {
                               serveAll(snapshot(*checks), kind, req, res);
                             });
                    // The pattern takes one non-empty path segment: "/healthz/ping" runs ping,
                    // while "/healthz/a/b" matches neither route.
                    http.Get(fmt::format("/{}/([^/]+)", kind),
                             [this, checks](const httplib::Request& req, httplib::Response& res) {
                               serveOne(snapshot(*checks), req.matches[1].str(), res);
                             });
                  }
                }) {}

// The caller must hold mu_. A duplicate name leaves the list as it was.
Status ProbeServer::add(Checks& checks, std::string name, Checker check) {
  for (const auto& entry : checks) {
    if (entry.first == name) {
      return Fail(fmt::format("check {} already exists", name), ErrorKind::AlreadyExists);
    }
  }
  checks.emplace_back(std::move(name), std::move(check));
  return {};
}

Status ProbeServer::AddHealthzCheck(std::string name, Checker check) {
  MutexLock lock(mu_);
  return add(healthz_, std::move(name), std::move(check));
}

Status ProbeServer::AddReadyzCheck(std::string name, Checker check) {
  MutexLock lock(mu_);
  return add(readyz_, std::move(name), std::move(check));
}

// Checks run outside the lock: one may be slow, and adding a check must not wait for it.
ProbeServer::Checks ProbeServer::snapshot(const Checks& checks) const {
  MutexLock lock(mu_);
  return checks;
}

}  // namespace kube::healthz
