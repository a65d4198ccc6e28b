#pragma once

#include <expected>
#include <utility>

#include "kube/core/error.h"

namespace kube {

// A std::expected that the compiler will not let a caller drop: a call whose Result is
// neither used nor cast to void fails the -Werror build, so a lost error cannot hide.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  Result() = default;
  // Inherited constructors skip the base's own copy and move, so a plain std::expected
  // needs these to become a Result.
  Result(const Base& other) : Base(other) {}
  Result(Base&& other) : Base(std::move(other)) {}
};

using Status = Result<void>;

inline std::unexpected<Error> Fail(Error error) { return std::unexpected<Error>(std::move(error)); }

inline std::unexpected<Error> Fail(std::string message, ErrorKind kind = ErrorKind::Unknown) {
  return std::unexpected<Error>(Error(std::move(message), kind));
}

// Wraps the error of a failed result with a context, passing success through.
template <class T>
Result<T> WrapResult(Result<T> result, std::string context) {
  if (result) return result;
  return Fail(Wrap(std::move(result).error(), std::move(context)));
}

}  // namespace kube

// Evaluates a Result; on failure returns its error from the enclosing function, else yields
// the value. g++ 12's std::expected has no and_then, so this carries the plumbing.
#define KUBE_TRY(expr)                                                               \
  ({                                                                                 \
    auto&& kube_try_result_ = (expr);                                                \
    if (!kube_try_result_) return ::kube::Fail(std::move(kube_try_result_).error()); \
    std::move(kube_try_result_).value();                                             \
  })

// As KUBE_TRY for results without a value.
#define KUBE_TRY_VOID(expr)                                                          \
  do {                                                                               \
    auto&& kube_try_result_ = (expr);                                                \
    if (!kube_try_result_) return ::kube::Fail(std::move(kube_try_result_).error()); \
  } while (false)

// As KUBE_TRY (for results with or without a value), with the error wrapped on its way out:
// "context: cause". The context, anything a std::string can be made from, is built only on
// failure, so a formatted one costs nothing on the path that succeeds.
#define KUBE_TRY_WRAP(expr, context)                                                                \
  ({                                                                                                \
    auto&& kube_try_result_ = (expr);                                                               \
    if (!kube_try_result_)                                                                          \
      return ::kube::Fail(::kube::Wrap(std::move(kube_try_result_).error(), std::string(context))); \
    std::move(kube_try_result_).value();                                                            \
  })
