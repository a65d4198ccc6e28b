/*
 * Holds each pushed line in a queue with a due time and hands lines out from the front once due.
 * push, release and Close change state under the mutex, then signal the condition variable that
 * Take sleeps on.
 */
#include "watcher.h"

#include <algorithm>

namespace kube::sim {

Watcher::Watcher(std::string storageKey, std::string apiVersion, std::string kind, Selectors selectors, bool bookmarks,
                 WatchLagHook lag)
    : storage_key_(std::move(storageKey)),
      api_version_(std::move(apiVersion)),
      kind_(std::move(kind)),
      selectors_(std::move(selectors)),
      bookmarks_(bookmarks),
      lag_(std::move(lag)) {}

std::vector<std::string> Watcher::Take(std::chrono::milliseconds wait) {
  const auto deadline = Clock::now() + wait;
  kube::MutexLock lock(mu_);
  while (!closed_) {
    const auto now = Clock::now();
    if ((!lines_.empty() && lines_.front().due <= now) || now >= deadline) break;
    // With a 500 ms wait and a front line due in 200 ms, this sleeps at most 200 ms; the loop
    // rechecks after every wakeup, spurious ones included.
    cv_.wait_until(lock.native(), lines_.empty() ? deadline : std::min(deadline, lines_.front().due));
  }
  // Also reached after Close, so lines already due still go out; the result may be empty.
  const auto now = Clock::now();
  std::vector<std::string> out;
  while (!lines_.empty() && lines_.front().due <= now) {
    out.push_back(std::move(lines_.front().line));
    lines_.pop_front();
  }
  return out;
}

bool Watcher::Closed() const {
  kube::MutexLock lock(mu_);
  return closed_;
}

void Watcher::Close() {
  {
    kube::MutexLock lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

void Watcher::push(std::string line) {
  {
    // Drawn under the lock, so that a release cannot slip between the draw and the queueing;
    // the delay function takes no lock that is held while calling back here.
    kube::MutexLock lock(mu_);
    if (closed_) return;
    const auto lag = lag_.delay ? lag_.delay(lag_.resource, lag_.userAgent) : std::chrono::milliseconds(0);
    // Lags of 300 ms then 0 release both lines at 300 ms, since Take tests the front first.
    lines_.push_back({Clock::now() + lag, std::move(line)});
  }
  cv_.notify_one();
}

void Watcher::release() {
  {
    kube::MutexLock lock(mu_);
    const auto now = Clock::now();
    for (auto& p : lines_) p.due = std::min(p.due, now);
  }
  cv_.notify_all();
}

}  // namespace kube::sim
