/*
 * Answers questions about an error by walking its chain of causes, and maps kinds to names and
 * Status answers to kinds. Wrap puts a new outer error in front of a shared, immutable cause.
 * Kind, Code, Reason and RetryAfterSeconds start at the outermost error and return the first value
 * that is set, so an outer value hides an inner one. One table of names serves both ErrorKindName
 * and ErrorKindFromStatus.
 */
#include "kube/core/error.h"

#include <array>
#include <utility>

namespace kube {

namespace {

struct KindName {
  ErrorKind kind;
  std::string_view name;
};

// Names double as Status reasons where Kubernetes has one.
constexpr std::array kKindNames{
    KindName{ErrorKind::Unknown, "Unknown"},
    KindName{ErrorKind::NotFound, "NotFound"},
    KindName{ErrorKind::AlreadyExists, "AlreadyExists"},
    KindName{ErrorKind::Conflict, "Conflict"},
    KindName{ErrorKind::Invalid, "Invalid"},
    KindName{ErrorKind::BadRequest, "BadRequest"},
    KindName{ErrorKind::Unauthorized, "Unauthorized"},
    KindName{ErrorKind::Forbidden, "Forbidden"},
    KindName{ErrorKind::MethodNotAllowed, "MethodNotAllowed"},
    KindName{ErrorKind::Gone, "Gone"},
    KindName{ErrorKind::TooManyRequests, "TooManyRequests"},
    KindName{ErrorKind::Timeout, "Timeout"},
    KindName{ErrorKind::ServerTimeout, "ServerTimeout"},
    KindName{ErrorKind::ServiceUnavailable, "ServiceUnavailable"},
    KindName{ErrorKind::InternalError, "InternalError"},
    KindName{ErrorKind::NotAcceptable, "NotAcceptable"},
    KindName{ErrorKind::UnsupportedMediaType, "UnsupportedMediaType"},
    KindName{ErrorKind::RequestEntityTooLarge, "RequestEntityTooLarge"},
    KindName{ErrorKind::Canceled, "Canceled"},
    KindName{ErrorKind::DeadlineExceeded, "DeadlineExceeded"},
    KindName{ErrorKind::Transport, "Transport"},
};

}  // namespace

// A kind without a row in the table reads as "Unknown", so a new enumerator needs a row to print
// and to be matched as a reason.
std::string_view ErrorKindName(ErrorKind kind) {
  for (const auto& entry : kKindNames) {
    if (entry.kind == kind) return entry.name;
  }
  return "Unknown";
}

Error::Error(std::string message, ErrorKind kind) : message_(std::move(message)), kind_(kind) {}

std::string Error::Message() const {
  std::string text = message_;
  // Appends each cause's own message_, not its Message(), which would repeat the deeper texts: a
  // over b over c gives "a: b: c".
  for (const Error* e = cause_.get(); e != nullptr; e = e->cause_.get()) {
    text += ": ";
    text += e->message_;
  }
  return text;
}

ErrorKind Error::Kind() const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->kind_ != ErrorKind::Unknown) return e->kind_;
  }
  return ErrorKind::Unknown;
}

int Error::Code() const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->code_ != 0) return e->code_;
  }
  return 0;
}

std::string Error::Reason() const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (!e->reason_.empty()) return e->reason_;
  }
  return {};
}

std::optional<int> Error::RetryAfterSeconds() const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    // Tests presence, not value, so a stored 0 seconds ends the search too.
    if (e->retry_after_) return e->retry_after_;
  }
  return std::nullopt;
}

// The wrapper keeps the default kind, code, reason and retry delay, which is what lets the chain
// searches fall through to the cause.
Error Wrap(Error cause, std::string context) {
  Error wrapper(std::move(context));
  wrapper.cause_ = std::make_shared<const Error>(std::move(cause));
  return wrapper;
}

// The reason wins over the code: "AlreadyExists" with 409 gives AlreadyExists, while 409 with an
// empty reason gives Conflict.
ErrorKind ErrorKindFromStatus(std::string_view reason, int code) {
  // Needs its own test because the table knows this kind only as "Gone".
  if (reason == "Expired") return ErrorKind::Gone;
  if (!reason.empty() && reason != "Unknown") {
    for (const auto& entry : kKindNames) {
      // These three kinds arise inside the process, so a server's reason spelled like one is
      // ignored and the code decides: "Canceled" with 500 gives InternalError.
      if (entry.name == reason && entry.kind != ErrorKind::Canceled && entry.kind != ErrorKind::DeadlineExceeded &&
          entry.kind != ErrorKind::Transport) {
        return entry.kind;
      }
    }
  }
  switch (code) {
    case 400:
      return ErrorKind::BadRequest;
    case 401:
      return ErrorKind::Unauthorized;
    case 403:
      return ErrorKind::Forbidden;
    case 404:
      return ErrorKind::NotFound;
    case 405:
      return ErrorKind::MethodNotAllowed;
    case 406:
      return ErrorKind::NotAcceptable;
    case 409:
      return ErrorKind::Conflict;
    case 410:
      return ErrorKind::Gone;
    case 413:
      return ErrorKind::RequestEntityTooLarge;
    case 415:
      return ErrorKind::UnsupportedMediaType;
    case 422:
      return ErrorKind::Invalid;
    case 429:
      return ErrorKind::TooManyRequests;
    case 500:
      return ErrorKind::InternalError;
    case 503:
      return ErrorKind::ServiceUnavailable;
    case 504:
      return ErrorKind::Timeout;
    default:
      return ErrorKind::Unknown;
  }
}

}  // namespace kube
