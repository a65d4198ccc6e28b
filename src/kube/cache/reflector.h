#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <string_view>

#include "kube/cache/list_watcher.h"
#include "kube/core/context.h"
#include "kube/core/thread_annotations.h"
#include "kube/log/logger.h"

namespace kube {

// Receives what a reflector learns, in order, from its one thread: the items of a (re)list
// (ListConsumer), then Replace to make them the complete state, then watch events.
class ReflectorSink : public ListConsumer {
 public:
  // The items taken since the last Restart are the complete state.
  virtual void Replace(const std::string& resource_version) = 0;
  // One ADDED, MODIFIED or DELETED event of the watch.
  virtual void Apply(WatchEvent event) = 0;
  // The first list is stored and HasSynced now holds.
  virtual void Synced() {}
};

struct ReflectorOptions {
  std::int64_t page_size = 500;
  // Watches end after a random time in [min, 2*min) so that all reflectors do not re-watch
  // at once.
  std::chrono::seconds min_watch_timeout{300};
  std::chrono::milliseconds initial_backoff{800};
  std::chrono::milliseconds max_backoff{30000};
  // Healthy for this long, the back-off starts again from its first step.
  std::chrono::seconds backoff_reset{120};
};

// Keeps a sink equal to the server's state of one kind: list, then watch from the list's
// resource version; re-watch from the last seen version when a watch ends; relist when the
// version is too old (410); back off with jitter on errors, forever, until cancelled.
class Reflector {
 public:
  Reflector(std::string description, ListerWatcher& lister_watcher, ReflectorSink& sink, log::Logger logger,
            ReflectorOptions options = {});

  // Blocks until ctx is done.
  void Run(const Context& ctx);

  bool HasSynced() const { return synced_.load(); }
  std::string LastSyncResourceVersion() const;

 private:
  bool listAndReplace(const Context& ctx);
  // Runs one watch to its end; returns true when a relist is needed.
  bool watchOnce(const Context& ctx);
  bool backOff(const Context& ctx);
  // An error record for a failure, unless it repeats the last one with no success between:
  // a kind whose type was deleted fails the same way at every attempt until its informer
  // stops, and one record says all there is to say (the repeats go to V(1)).
  void logFailure(const Error& error, std::string_view message);
  void setResourceVersion(std::string rv);

  std::string description_;
  ListerWatcher& lister_watcher_;
  ReflectorSink& sink_;
  log::Logger logger_;
  ReflectorOptions options_;
  std::atomic<bool> synced_{false};
  mutable Mutex rv_mu_;
  std::string resource_version_ KUBE_GUARDED_BY(rv_mu_);
  std::string failing_;  // the last failure logged as an error, until a success
  std::chrono::milliseconds backoff_{0};
  Clock::time_point healthy_since_ = Clock::now();
  std::mt19937_64 rng_{std::random_device{}()};
};

}  // namespace kube
