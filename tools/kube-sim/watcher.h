#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kube/core/thread_annotations.h"
#include "stored_object.h"

namespace kube::sim {

// How a watch's events are held back before they may be sent, as a slow watch cache or a
// congested connection holds them. The delay is asked for as each event is queued, with the
// watch's own resource (plural) and its client's User-Agent, so a rule set after the watch
// opened still reaches it. No delay function: every event may go at once.
struct WatchLagHook {
  std::string resource;
  std::string userAgent;
  std::function<std::chrono::milliseconds(const std::string& resource, const std::string& userAgent)> delay;
};

// One open watch: the store pushes encoded event lines, the HTTP handler drains them.
// Lines leave in the order they were pushed: one held back holds back every later one.
class Watcher {
 public:
  Watcher(std::string storageKey, std::string apiVersion, std::string kind, Selectors selectors, bool bookmarks,
          WatchLagHook lag = {});

  // Takes the lines that are due, waiting up to `wait` when there are none; the wait ends
  // early when the first held-back line falls due. Once closed, lines not yet due are never
  // returned: a client resumes from the last resourceVersion it saw.
  std::vector<std::string> Take(std::chrono::milliseconds wait);
  bool Closed() const;
  void Close();

  const std::string& StorageKey() const { return storage_key_; }
  const std::string& APIVersion() const { return api_version_; }
  const std::string& Kind() const { return kind_; }
  const Selectors& Filter() const { return selectors_; }
  bool Bookmarks() const { return bookmarks_; }

 private:
  using Clock = std::chrono::steady_clock;
  struct Pending {
    Clock::time_point due;
    std::string line;
  };

  friend class Store;
  void push(std::string line);
  // Makes every line held back due now, keeping their order.
  void release();

  std::string storage_key_;
  std::string api_version_;
  std::string kind_;
  Selectors selectors_;
  bool bookmarks_;
  WatchLagHook lag_;
  mutable kube::Mutex mu_;
  std::condition_variable cv_;
  std::deque<Pending> lines_
      KUBE_GUARDED_BY(mu_);  // lines leave from the front only, so one held back holds back the rest
  bool closed_ KUBE_GUARDED_BY(mu_) = false;
};
using WatcherPtr = std::shared_ptr<Watcher>;

}  // namespace kube::sim
