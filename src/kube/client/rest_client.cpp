/*
 * Sends requests to one API server and turns answers outside 2xx into Errors. Do and Stream share
 * send, which fetches credentials, opens the transfer and loops over re-authentication and
 * Retry-After waits until a 2xx response has begun or it gives up. Do then reads the whole body
 * under the configured timeout, while Stream hands the open body to the caller with an idle limit
 * set. New normalizes the host before constructing, which URL and the metrics label rely on.
 */
#include "kube/client/rest_client.h"

#include <cerrno>  // program_invocation_short_name (glibc)
#include <charconv>

#include "kube/client/status_error.h"
#include "kube/core/linked_context.h"

namespace kube {

namespace {

std::string hostOf(const std::string& url) {
  std::string_view rest(url);
  if (auto scheme = rest.find("://"); scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
  return std::string(rest.substr(0, rest.find('/')));
}

// How long a watch may stay silent: the server ends it after the timeoutSeconds it asked
// for, so silence well beyond that means the server or the path to it is gone. Without
// one there is no limit on reads.
Clock::duration watchIdleLimit(const RestRequest& request, const ConnectionHealth& health) {
  for (const auto& [key, value] : request.query) {
    if (key != "timeoutSeconds") continue;
    std::int64_t seconds = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    // The whole value must be a positive number. "30s", "0" or an overflowing one ends the search
    // and means no limit; "300" with a grace of 30 seconds gives 330.
    if (ec != std::errc() || end != value.data() + value.size() || seconds <= 0) break;
    return std::chrono::seconds(seconds) + health.watch_idle_grace;
  }
  return Clock::duration::zero();
}

bool retryable(const std::string& method, int status) {
  if (status == 429) return true;  // the server refused the request before acting on it
  return status >= 500 && (method == "GET" || method == "HEAD");
}

}  // namespace

std::string EscapeURLComponent(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // A negative char would be undefined behaviour in isalnum and a bad index into kHex. As
    // unsigned, '/' is 0x2F and becomes "%2F"; UTF-8 text is escaped byte by byte.
    auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

Result<std::shared_ptr<RestClient>> RestClient::New(const RestConfig& config) {
  if (config.host.empty()) return Fail("host must be a URL or a host:port pair", ErrorKind::Invalid);
  if (config.insecure && !config.ca_data.empty()) {
    return Fail("specifying a root certificates file with the insecure flag is not allowed", ErrorKind::Invalid);
  }
  RestConfig normalized = config;
  if (normalized.host.find("://") == std::string::npos) normalized.host = "https://" + normalized.host;
  while (normalized.host.ends_with('/')) normalized.host.pop_back();
  // The constructor is private, so make_shared could not call it.
  return std::shared_ptr<RestClient>(new RestClient(normalized));
}

RestClient::RestClient(const RestConfig& config)
    : config_(config),
      metrics_host_(hostOf(config.host)),
      transport_(TransportSettings{
          config.ca_data, config.insecure, config.tls_server_name,
          config.user_agent.empty() ? DefaultUserAgent(program_invocation_short_name, "unknown") : config.user_agent,
          config.health, config.lifetime}),
      auth_(config) {}

std::string RestClient::URL(const RestRequest& request) const {
  // The path is appended as it stands, so callers must escape its segments themselves; only query
  // keys and values are escaped here.
  std::string url = config_.host + request.path;
  char separator = '?';
  for (const auto& [key, value] : request.query) {
    url += separator;
    url += EscapeURLComponent(key);
    url += '=';
    url += EscapeURLComponent(value);
    separator = '&';
  }
  return url;
}

Result<std::unique_ptr<HttpStream>> RestClient::send(const Context& ctx, const RestRequest& request) {
  int retries = 0;
  bool reauthenticated = false;
  while (true) {
    // Asked for again on each attempt, so that a retry after Unauthorized picks up renewed
    // credentials. The HttpRequest is rebuilt too, because Open consumes it.
    auto credentials = auth_.Get(ctx);
    if (!credentials) return Fail(Wrap(credentials.error(), request.method + " \"" + URL(request) + "\""));
    HttpRequest http;
    http.method = request.method;
    http.url = URL(request);
    http.headers.emplace_back("Accept", "application/json");
    if (!request.body.empty()) http.headers.emplace_back("Content-Type", request.content_type);
    if (!credentials->bearer_token.empty()) {
      http.headers.emplace_back("Authorization", "Bearer " + credentials->bearer_token);
    }
    http.cert_data = credentials->cert_data;
    http.key_data = credentials->key_data;
    http.body = request.body;

    auto stream = transport_.Open(ctx, std::move(http));
    // Counts attempts, not calls: a request that succeeds after two retries is reported three
    // times.
    if (config_.metrics) {
      config_.metrics->RequestDone(stream ? std::to_string((*stream)->Status()) : "<error>", request.method,
                                   metrics_host_);
    }
    if (!stream) return Fail(stream.error());
    int status = (*stream)->Status();
    if (status >= 200 && status < 300) return stream;

    // The flag allows one such retry per call, which does not use up kMaxRetries. A second 401
    // goes on to the error path below.
    if (status == 401 && !reauthenticated && auth_.CanRefresh()) {
      auth_.Unauthorized();
      reauthenticated = true;
      continue;
    }
    auto retry_after = ParseRetryAfter((*stream)->Header("retry-after"));
    // A response without a usable Retry-After is not retried, whatever its status.
    if (retry_after && retries < kMaxRetries && retryable(request.method, status)) {
      auto wait = std::chrono::seconds(*retry_after);
      // A wait that would outlast the context is not started; the caller gets the server's own
      // error instead of a deadline error.
      if (wait < ctx.Remaining()) {
        stream->reset();  // frees the connection for the retry
        ++retries;
        if (!ctx.SleepFor(wait)) return Fail(Wrap(*ctx.Err(), request.method + " \"" + URL(request) + "\""));
        continue;
      }
    }
    // The error body has to be read before the stream goes away, as ErrorFromResponse builds the
    // Error from it.
    auto body = (*stream)->ReadAll(ctx);
    if (!body) return Fail(body.error());
    return Fail(ErrorFromResponse(status, *body, retry_after));
  }
}

Result<HttpResponse> RestClient::Do(const Context& ctx, const RestRequest& request) {
  // The lifetime also ends what the client does between transfers: waiting out a
  // Retry-After, running a credential plugin.
  LinkedContext call(ctx, config_.lifetime);
  Context bounded = call.Get();
  CancelFunc cancel;
  // One budget for the whole call: credentials, all attempts, the waits between them and reading
  // the body.
  if (config_.timeout.count() > 0) std::tie(bounded, cancel) = WithTimeout(call.Get(), config_.timeout);
  ScopedCancel release(cancel);
  auto stream = KUBE_TRY(send(bounded, request));
  HttpResponse response;
  response.status = stream->Status();
  response.headers = stream->Headers();
  response.body = KUBE_TRY(stream->ReadAll(bounded));
  return response;
}

Result<Json> RestClient::DoJson(const Context& ctx, const RestRequest& request) {
  auto response = KUBE_TRY(Do(ctx, request));
  auto parsed = ParseJson(response.body);
  if (!parsed) {
    return Fail(Wrap(parsed.error(), "decoding the response to " + request.method + " " + request.path));
  }
  return parsed;
}

Result<std::unique_ptr<HttpStream>> RestClient::Stream(const Context& ctx, const RestRequest& request) {
  // Covers the opening alone, as it is destroyed on return. After that the stream is bounded by
  // the context given to each Read and by the transport's lifetime.
  LinkedContext call(ctx, config_.lifetime);
  auto stream = KUBE_TRY(send(call.Get(), request));
  // Replaces the transport's general idle limit, which applied until the response began and would
  // cut off a quiet watch.
  stream->SetIdleTimeout(watchIdleLimit(request, config_.health));
  return stream;
}

}  // namespace kube
