/*
 * Builds errors from API server answers, whether or not the body is a Status object.
 * ErrorFromResponse fills the HTTP code into a Status that lacks one and hands it to
 * ErrorFromStatus; other bodies get a text chosen by code alone. A retry delay in the Status takes
 * precedence over the header's.
 */
#include "kube/client/status_error.h"

#include <charconv>
#include <string>

#include <fmt/format.h>

namespace kube {

namespace {

// The body is quoted only for codes of 500 and above without a text of their own: 502 with body
// "bad gateway" yields an error on the server ("bad gateway"), while 503 and 504 ignore it. At
// most 256 bytes are quoted.
std::string genericMessage(int code, std::string_view body) {
  // Quoting a short non-Status body helps tell a proxy's answer from the API server's.
  std::string snippet(body.substr(0, 256));
  switch (code) {
    case 400:
      return "the server rejected our request for an unknown reason";
    case 401:
      return "the server has asked for the client to provide credentials";
    case 403:
      return "the server does not allow access to the requested resource";
    case 404:
      return "the server could not find the requested resource";
    case 405:
      return "the server does not allow this method on the requested resource";
    case 406:
      return "the server was unable to respond with a content type that the client supports";
    case 409:
      return "the server reported a conflict";
    case 410:
      return "the server has asked for the client to discard the requested resource version";
    case 413:
      return "the server has rejected the request because it is too large";
    case 415:
      return "the server was unable to accept the content type that the client sent";
    case 422:
      return "the server rejected our request due to an error in our request";
    case 429:
      return "the server has received too many requests and has asked us to try again later";
    case 503:
      return "the server is currently unable to handle the request";
    case 504:
      return "the server was unable to return a response in the time allotted, but may still be "
             "processing the request";
    default:
      if (code >= 500) {
        return fmt::format("an error on the server (\"{}\") has prevented the request from succeeding",
                           snippet.empty() ? "unknown" : snippet);
      }
      return fmt::format("the server responded with the status code {} but did not return more information", code);
  }
}

}  // namespace

// The number must fill the whole header: "120" gives 120, while "120s", " 5", an HTTP date, an
// empty header or a value too large for int gives nothing.
std::optional<int> ParseRetryAfter(std::string_view header) {
  int seconds = 0;
  auto [ptr, ec] = std::from_chars(header.data(), header.data() + header.size(), seconds);
  if (ec != std::errc() || ptr != header.data() + header.size() || seconds < 0) return std::nullopt;
  return seconds;
}

Error ErrorFromStatus(const Json& status) {
  std::string reason = NestedStringOr(status, {"reason"});
  auto code_field = NestedInt64(status, {"code"});
  // A Status without a code counts as 0, which genericMessage words with its last, catch-all text.
  int code = code_field && *code_field ? static_cast<int>(**code_field) : 0;
  std::string message = NestedStringOr(status, {"message"});
  if (message.empty()) message = genericMessage(code, "");
  Error error(message, ErrorKindFromStatus(reason, code));
  error.WithCode(code).WithReason(reason);
  auto retry = NestedInt64(status, {"details", "retryAfterSeconds"});
  // Zero or a negative delay counts as none, which leaves room for the header's value in
  // ErrorFromResponse.
  if (retry && *retry && **retry > 0) return std::move(error).WithRetryAfter(static_cast<int>(**retry));
  return error;
}

Error ErrorFromResponse(int code, std::string_view body, std::optional<int> retry_after) {
  auto parsed = ParseJson(body);
  // A JSON object of another kind is treated like plain text, so its fields are not taken for a
  // reason or message.
  if (parsed && parsed->is_object() && NestedStringOr(*parsed, {"kind"}) == "Status") {
    Json status = *parsed;
    // The HTTP code is the authority when the body leaves it out.
    if (!NestedField(status, {"code"})) status["code"] = code;
    Error error = ErrorFromStatus(status);
    // With retryAfterSeconds 5 and a header of 30 the error keeps 5; with 0 or no field in the
    // body it gets 30.
    if (retry_after && !error.RetryAfterSeconds()) return std::move(error).WithRetryAfter(*retry_after);
    return error;
  }
  // Without a Status there is no reason to go by, so the kind is derived from the code alone.
  Error error(genericMessage(code, body), ErrorKindFromStatus("", code));
  error.WithCode(code);
  if (retry_after) return std::move(error).WithRetryAfter(*retry_after);
  return error;
}

}  // namespace kube
