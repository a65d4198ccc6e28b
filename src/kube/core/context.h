#pragma once

#include <any>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kube/core/error.h"

namespace kube {

using Clock = std::chrono::steady_clock;

namespace internal {
struct ContextNode;
}

// Carries a deadline, a cancellation signal and request-scoped values down a call chain.
// Copies share the same state. A context is done when it or any ancestor was cancelled,
// or when the earliest deadline along the chain has passed. Blocking calls take one and
// return promptly once it is done.
class Context {
 public:
  // The root: never done, no deadline, no values.
  static Context Background();

  bool Done() const;
  // Canceled or DeadlineExceeded once done; nothing before.
  std::optional<Error> Err() const;
  std::optional<Clock::time_point> Deadline() const;
  // Time left before the deadline; Clock::duration::max() without one, zero when past.
  Clock::duration Remaining() const;

  // Looks a value up along the chain; null when absent or of another type.
  template <class T>
  const T* Value(const std::string& key) const {
    const std::any* v = findValue(key);
    return v == nullptr ? nullptr : std::any_cast<T>(v);
  }

  // Sleeps for up to d; returns false when the context became done first.
  bool SleepFor(Clock::duration d) const;
  // Blocks until the context is done (for runnables that live as long as their context).
  void Wait() const;

  // Runs f once when the context is cancelled (its own cancel, an ancestor's, or its
  // deadline noticed by a waiter). Runs at once when already cancelled. The returned handle
  // unregisters on destruction; f must not outlive what it captures beyond that.
  class Registration;
  [[nodiscard]] Registration OnCancel(std::function<void()> f) const;

 private:
  friend class CancelFunc;
  friend Context WithValue(const Context&, std::string, std::any);
  friend std::pair<Context, class CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, class CancelFunc> WithDeadline(const Context&, Clock::time_point);

  explicit Context(std::shared_ptr<internal::ContextNode> node) : node_(std::move(node)) {}
  const std::any* findValue(const std::string& key) const;

  std::shared_ptr<internal::ContextNode> node_;
};

// Cancels the context it came with, and all contexts derived from it. Idempotent. The
// destructor does not cancel: like Go's CancelFunc it is an explicit act.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;

 private:
  friend std::pair<Context, CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&, Clock::time_point);
  explicit CancelFunc(std::weak_ptr<internal::ContextNode> node) : node_(std::move(node)) {}
  std::weak_ptr<internal::ContextNode> node_;
};

class Context::Registration {
 public:
  Registration() = default;
  Registration(Registration&&) noexcept = default;
  Registration& operator=(Registration&&) noexcept = default;
  ~Registration();

 private:
  friend class Context;
  Registration(std::weak_ptr<internal::ContextNode> node, std::uint64_t id) : node_(std::move(node)), id_(id) {}
  std::weak_ptr<internal::ContextNode> node_;
  std::uint64_t id_ = 0;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout);
Context WithValue(const Context& parent, std::string key, std::any value);

// Cancels on scope exit; for the common "derive, use, release" pattern.
class ScopedCancel {
 public:
  explicit ScopedCancel(CancelFunc cancel) : cancel_(std::move(cancel)) {}
  ScopedCancel(const ScopedCancel&) = delete;
  ScopedCancel& operator=(const ScopedCancel&) = delete;
  ~ScopedCancel() { cancel_(); }

 private:
  CancelFunc cancel_;
};

}  // namespace kube
