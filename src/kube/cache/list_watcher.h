#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kube/core/context.h"
#include "kube/core/json.h"
#include "kube/core/result.h"

namespace kube {

// Options of a list or watch request, as the API server's query parameters name them.
struct ListWatchOptions {
  std::string namespace_;  // empty: all namespaces
  std::string labelSelector;
  std::string fieldSelector;
  std::string resourceVersion;
  std::int64_t limit = 0;
  std::string continueToken;
  bool allowWatchBookmarks = false;
  std::optional<std::int64_t> timeoutSeconds;
};

struct ListResult {
  std::vector<Json> items;
  std::string resourceVersion;
};

enum class WatchEventType { Added, Modified, Deleted, Bookmark, Error };

struct WatchEvent {
  WatchEventType type;
  Json object;
};

// One open watch. Next blocks for the next event; std::nullopt means the server closed the
// stream cleanly (a timeout or a restart), an error that it broke. ERROR events from the
// server come back as errors built from their Status (a 410 as kind Gone).
class WatchStream {
 public:
  virtual ~WatchStream() = default;
  virtual Result<std::optional<WatchEvent>> Next(const Context& ctx) = 0;
};

// List and watch of one kind; what a reflector needs from the API client.
class ListerWatcher {
 public:
  virtual ~ListerWatcher() = default;
  // Lists every object, following continue tokens.
  virtual Result<ListResult> List(const Context& ctx, const ListWatchOptions& opts) = 0;
  virtual Result<std::unique_ptr<WatchStream>> Watch(const Context& ctx,
                                                     const ListWatchOptions& opts) = 0;
};

}  // namespace kube
