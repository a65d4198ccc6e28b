#pragma once

#include <functional>
#include <string>

#include <prometheus/registry.h>

namespace kube::metrics {

// The process-wide registry every component records into and the metrics endpoint serves,
// as controller-runtime's metrics.Registry.
prometheus::Registry& Registry();

// Runs a function before every collection, for values that change without an event
// (time spent on work still in progress). Unregisters on destruction, waiting for a run in
// progress; the function must not create or drop collection hooks itself.
class CollectHook {
 public:
  CollectHook() = default;
  explicit CollectHook(std::function<void()> fn);
  CollectHook(CollectHook&& other) noexcept;
  CollectHook& operator=(CollectHook&& other) noexcept;
  ~CollectHook();

 private:
  std::uint64_t id_ = 0;
};

// Every series of the registry in the Prometheus text exposition format (version 0.0.4),
// after running the collection hooks.
std::string Collect();

// The content type of Collect's output.
inline constexpr char kTextContentType[] = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace kube::metrics
