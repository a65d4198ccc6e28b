#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kube/core/context.h"
#include "kube/core/thread_annotations.h"
#include "kube/core/time_source.h"

namespace kube {

// Decides how long an item waits before it is retried. Thread-safe.
template <class T>
class RateLimiter {
 public:
  virtual ~RateLimiter() = default;
  // The wait before the item's next retry; each call counts as one retry.
  virtual Clock::duration When(const T& item) = 0;
  // Stops tracking the item: its next failure starts again from the first wait.
  virtual void Forget(const T& item) = 0;
  // Retries counted for the item since it was last forgotten.
  virtual int NumRequeues(const T& item) = 0;
};

// base·2^failures per item, capped at max_delay.
template <class T>
class ItemExponentialFailureRateLimiter final : public RateLimiter<T> {
 public:
  ItemExponentialFailureRateLimiter(Clock::duration base_delay, Clock::duration max_delay)
      : base_(base_delay), max_(max_delay) {}

  Clock::duration When(const T& item) override {
    MutexLock lock(mu_);
    int exp = failures_[item]++;
    // In floating point first: 2^exp overflows any integer long before the cap is reached.
    double delay = static_cast<double>(base_.count()) * std::pow(2.0, exp);
    if (delay > static_cast<double>(max_.count())) return max_;
    return Clock::duration(static_cast<Clock::rep>(delay));
  }
  void Forget(const T& item) override {
    MutexLock lock(mu_);
    failures_.erase(item);
  }
  int NumRequeues(const T& item) override {
    MutexLock lock(mu_);
    auto it = failures_.find(item);
    return it == failures_.end() ? 0 : it->second;
  }

 private:
  const Clock::duration base_;
  const Clock::duration max_;
  Mutex mu_;
  std::unordered_map<T, int> failures_ KUBE_GUARDED_BY(mu_);
};

// One token bucket shared by all items: qps tokens per second, at most burst saved up.
// Every When takes a token; once the bucket is empty each call reserves the next free one,
// so waits grow by 1/qps per call.
template <class T>
class BucketRateLimiter final : public RateLimiter<T> {
 public:
  BucketRateLimiter(double qps, int burst, const TimeSource& time = RealTime())
      : qps_(qps), burst_(burst), tokens_(burst), time_(time), last_(time.Now()) {}

  Clock::duration When(const T&) override {
    MutexLock lock(mu_);
    Clock::time_point now = time_.Now();
    if (now > last_) {
      double elapsed = std::chrono::duration<double>(now - last_).count();
      tokens_ = std::min(static_cast<double>(burst_), tokens_ + elapsed * qps_);
      last_ = now;
    }
    tokens_ -= 1;
    if (tokens_ >= 0) return Clock::duration::zero();
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(-tokens_ / qps_));
  }
  void Forget(const T&) override {}
  int NumRequeues(const T&) override { return 0; }

 private:
  const double qps_;
  const int burst_;
  double tokens_ KUBE_GUARDED_BY(mu_);  // negative while calls have reserved tokens not yet refilled
  const TimeSource& time_;
  Clock::time_point last_ KUBE_GUARDED_BY(mu_);
  Mutex mu_;
};

// The longest wait of several limiters; every limiter sees every call.
template <class T>
class MaxOfRateLimiter final : public RateLimiter<T> {
 public:
  explicit MaxOfRateLimiter(std::vector<std::unique_ptr<RateLimiter<T>>> limiters) : limiters_(std::move(limiters)) {}

  Clock::duration When(const T& item) override {
    Clock::duration longest = Clock::duration::zero();
    for (auto& limiter : limiters_) longest = std::max(longest, limiter->When(item));
    return longest;
  }
  void Forget(const T& item) override {
    for (auto& limiter : limiters_) limiter->Forget(item);
  }
  int NumRequeues(const T& item) override {
    int most = 0;
    for (auto& limiter : limiters_) most = std::max(most, limiter->NumRequeues(item));
    return most;
  }

 private:
  std::vector<std::unique_ptr<RateLimiter<T>>> limiters_;
};

// client-go's default for controllers: per item 5 ms doubling to 1000 s, and overall at
// most 10 retries per second with bursts of 100.
template <class T>
std::unique_ptr<RateLimiter<T>> DefaultControllerRateLimiter(const TimeSource& time = RealTime()) {
  std::vector<std::unique_ptr<RateLimiter<T>>> limiters;
  limiters.push_back(
      std::make_unique<ItemExponentialFailureRateLimiter<T>>(std::chrono::milliseconds(5), std::chrono::seconds(1000)));
  limiters.push_back(std::make_unique<BucketRateLimiter<T>>(10.0, 100, time));
  return std::make_unique<MaxOfRateLimiter<T>>(std::move(limiters));
}

}  // namespace kube
