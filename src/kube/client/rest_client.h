#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kube/client/authenticator.h"
#include "kube/client/http_transport.h"
#include "kube/client/rest_config.h"
#include "kube/core/context.h"
#include "kube/core/json.h"
#include "kube/core/result.h"

namespace kube {

struct RestRequest {
  std::string method = "GET";
  std::string path;  // the API path, e.g. /api/v1/namespaces/default/pods
  std::vector<std::pair<std::string, std::string>> query;
  std::string body;
  std::string content_type = "application/json";
};

// Requests to one API server with the credentials of its RestConfig. Answers other than
// 2xx become Errors built from the server's Status. A 429, or a 5xx to a GET, that carries
// Retry-After is retried after the wait it asks for, up to 10 times, like client-go; other
// methods are not retried on 5xx since the server may have acted on them. A 401 retries
// once after re-reading rotating credentials. Nothing is throttled on the client side.
// Requests and streams end with Canceled once the config's lifetime is cancelled, and with
// a Transport error when the server stays silent beyond the config's health limits.
class RestClient {
 public:
  static constexpr int kMaxRetries = 10;

  static Result<std::shared_ptr<RestClient>> New(const RestConfig& config);

  Result<HttpResponse> Do(const Context& ctx, const RestRequest& request);
  // Do, with the body parsed as JSON.
  Result<Json> DoJson(const Context& ctx, const RestRequest& request);
  // Opens a long-running GET (a watch) and returns once a 2xx response has begun. Only
  // ctx bounds it, not the configured request timeout. Its body may stay silent for the
  // timeoutSeconds it asks the server for plus the configured grace; without
  // timeoutSeconds, for any length of time.
  Result<std::unique_ptr<HttpStream>> Stream(const Context& ctx, const RestRequest& request);

  const RestConfig& Config() const { return config_; }
  std::string URL(const RestRequest& request) const;

 private:
  explicit RestClient(const RestConfig& config);
  Result<std::unique_ptr<HttpStream>> send(const Context& ctx, const RestRequest& request);

  RestConfig config_;
  std::string metrics_host_;
  HttpTransport transport_;
  Authenticator auth_;
};

// Percent-encodes a query value or a path segment.
std::string EscapeURLComponent(std::string_view text);

}  // namespace kube
