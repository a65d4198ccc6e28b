#include "kube/cache/reflector.h"

#include <algorithm>

#include <fmt/format.h>

namespace kube {

Reflector::Reflector(std::string description, ListerWatcher& lister_watcher, ReflectorSink& sink, log::Logger logger,
                     ReflectorOptions options)
    : description_(std::move(description)),
      lister_watcher_(lister_watcher),
      sink_(sink),
      logger_(std::move(logger)),
      options_(options) {}

std::string Reflector::LastSyncResourceVersion() const {
  MutexLock lock(rv_mu_);
  return resource_version_;
}

void Reflector::setResourceVersion(std::string rv) {
  MutexLock lock(rv_mu_);
  resource_version_ = std::move(rv);
}

bool Reflector::backOff(const Context& ctx) {
  auto now = Clock::now();
  if (now - healthy_since_ >= options_.backoff_reset) backoff_ = {};
  backoff_ = backoff_.count() == 0 ? options_.initial_backoff : std::min(backoff_ * 2, options_.max_backoff);
  // Jitter of up to +100% as wait.Jitter(d, 1.0).
  std::uniform_real_distribution<double> jitter(0.0, 1.0);
  auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(backoff_ * (1.0 + jitter(rng_)));
  healthy_since_ = now + wait;
  return ctx.SleepFor(wait);
}

void Reflector::logFailure(const Error& error, std::string_view message) {
  std::string failure = fmt::format("{}: {}", message, error.Message());
  if (failure == failing_) {
    logger_.V(1).Info(message, "reflector", description_, "error", error);
    return;
  }
  failing_ = std::move(failure);
  logger_.Error(error, message, "reflector", description_);
}

bool Reflector::listAndReplace(const Context& ctx) {
  ListOptions opts;
  opts.limit = options_.page_size;
  // An empty resource version asks for the most recent state, so a relist after a 410
  // never goes back in time.
  sink_.Restart();
  auto listed = lister_watcher_.List(ctx, opts, sink_);
  if (!listed) {
    sink_.Restart();  // let go of a partial list
    if (!ctx.Done()) logFailure(listed.error(), "failed to list");
    return false;
  }
  // The sink first: whoever sees the version finds what the list brought (a cached
  // client tells from it whether the store is past its own create).
  sink_.Replace(listed->resourceVersion);
  setResourceVersion(listed->resourceVersion);
  failing_.clear();
  if (!synced_.exchange(true)) sink_.Synced();
  return true;
}

bool Reflector::watchOnce(const Context& ctx) {
  WatchOptions opts;
  opts.resource_version = LastSyncResourceVersion();
  opts.allow_watch_bookmarks = true;
  std::uniform_int_distribution<std::int64_t> spread(0, options_.min_watch_timeout.count());
  opts.timeout_seconds = options_.min_watch_timeout.count() + spread(rng_);

  auto started = Clock::now();
  auto stream = lister_watcher_.Watch(ctx, opts);
  if (!stream) {
    if (IsGone(stream.error())) return true;
    if (!ctx.Done()) {
      logFailure(stream.error(), "failed to watch");
      backOff(ctx);
    }
    return false;
  }
  int events = 0;
  while (!ctx.Done()) {
    auto next = (*stream)->Next(ctx);
    if (!next) {
      if (IsGone(next.error())) {
        logger_.V(1).Info("watch closed with too old resource version, relisting", "reflector", description_, "error",
                          next.error());
        return true;
      }
      if (!ctx.Done()) {
        logFailure(next.error(), "watch ended with an error");
        backOff(ctx);
      }
      return false;
    }
    if (!next->has_value()) {
      // A clean end: a watch that ends at once without events points at a server problem,
      // so it is paced like an error.
      if (events == 0 && Clock::now() - started < std::chrono::seconds(1)) backOff(ctx);
      return false;
    }
    WatchEvent& event = **next;
    if (events++ == 0) failing_.clear();
    std::string rv = NestedStringOr(event.object, {"metadata", "resourceVersion"});
    if (event.type == "BOOKMARK") {
      if (!rv.empty()) setResourceVersion(std::move(rv));
      continue;
    }
    if (event.type != "ADDED" && event.type != "MODIFIED" && event.type != "DELETED") continue;
    sink_.Apply(std::move(event));
    if (!rv.empty()) setResourceVersion(std::move(rv));
  }
  return false;
}

void Reflector::Run(const Context& ctx) {
  bool need_list = true;
  while (!ctx.Done()) {
    if (need_list) {
      if (!listAndReplace(ctx)) {
        // watchOnce paces its own failures, so Run backs off only for a failed list.
        backOff(ctx);
        continue;
      }
      need_list = false;
    }
    need_list = watchOnce(ctx);
  }
}

}  // namespace kube
