#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kube {

// What went wrong, in the sense a caller reacts to. API kinds follow the reasons of
// the Kubernetes Status object; the last few arise inside the process.
enum class ErrorKind {
  Unknown,
  NotFound,
  AlreadyExists,
  Conflict,
  Invalid,
  BadRequest,
  Unauthorized,
  Forbidden,
  MethodNotAllowed,
  Gone,  // also the "Expired" reason: a resource version or continue token too old
  TooManyRequests,
  Timeout,        // the server gave up waiting ("Timeout", 504)
  ServerTimeout,  // the server could not finish in time ("ServerTimeout", 500)
  ServiceUnavailable,
  InternalError,
  NotAcceptable,
  UnsupportedMediaType,
  RequestEntityTooLarge,
  Canceled,          // the caller's context was cancelled
  DeadlineExceeded,  // the caller's context ran out of time
  Transport,         // the request did not reach the server or its answer was cut
};

std::string_view ErrorKindName(ErrorKind kind);

// An error value: a message, a kind, and optionally the error it wraps. The text of a
// wrapping error is "context: cause"; kind tests look through the whole chain, so a
// NotFound stays recognisable however deeply it is wrapped.
class Error {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::Unknown);

  // The full text, with the texts of all wrapped causes.
  std::string Message() const;
  // This error's own part of the text, without its causes.
  const std::string& OwnMessage() const { return message_; }
  // The first kind other than Unknown along the chain.
  ErrorKind Kind() const;
  bool Is(ErrorKind kind) const { return Kind() == kind; }
  const Error* Cause() const { return cause_.get(); }

  // Facts of an API error (HTTP status code, Status reason, Retry-After), searched along
  // the chain like the kind. Zero, empty and absent for errors that are not API errors.
  int Code() const;
  std::string Reason() const;
  std::optional<int> RetryAfterSeconds() const;

  Error& WithCode(int code) & {
    code_ = code;
    return *this;
  }
  Error&& WithCode(int code) && {
    code_ = code;
    return std::move(*this);
  }
  Error& WithReason(std::string reason) & {
    reason_ = std::move(reason);
    return *this;
  }
  Error&& WithReason(std::string reason) && {
    reason_ = std::move(reason);
    return std::move(*this);
  }
  Error&& WithRetryAfter(int seconds) && {
    retry_after_ = seconds;
    return std::move(*this);
  }

  friend Error Wrap(Error cause, std::string context);

 private:
  std::string message_;
  ErrorKind kind_;
  int code_ = 0;
  std::string reason_;
  std::optional<int> retry_after_;
  std::shared_ptr<const Error> cause_;
};

// "context: cause", with the cause kept inspectable.
Error Wrap(Error cause, std::string context);

inline bool IsNotFound(const Error& e) { return e.Is(ErrorKind::NotFound); }
inline bool IsAlreadyExists(const Error& e) { return e.Is(ErrorKind::AlreadyExists); }
inline bool IsConflict(const Error& e) { return e.Is(ErrorKind::Conflict); }
inline bool IsInvalid(const Error& e) { return e.Is(ErrorKind::Invalid); }
inline bool IsGone(const Error& e) { return e.Is(ErrorKind::Gone); }
inline bool IsForbidden(const Error& e) { return e.Is(ErrorKind::Forbidden); }
inline bool IsUnauthorized(const Error& e) { return e.Is(ErrorKind::Unauthorized); }
inline bool IsCanceled(const Error& e) { return e.Is(ErrorKind::Canceled) || e.Is(ErrorKind::DeadlineExceeded); }

// Maps a Kubernetes Status reason (and, when the reason is unknown, the HTTP code) to a
// kind, as client-go's error tests do.
ErrorKind ErrorKindFromStatus(std::string_view reason, int code);

}  // namespace kube
