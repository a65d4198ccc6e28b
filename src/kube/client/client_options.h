#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kube/core/namespaced_name.h"

namespace kube {

// Names an object for a client call; the same key as a reconcile request's.
using ObjectKey = NamespacedName;

struct ListOptions {
  std::string namespace_name;  // empty: all namespaces
  std::string label_selector;  // e.g. "app=web,tier!=db"
  std::string field_selector;  // e.g. "metadata.name=x"
  // Page size; every page is fetched unless single_page is set. Zero lets the server
  // answer in one response.
  std::int64_t limit = 0;
  std::string continue_token;
  // Return the first page only, leaving metadata.continue for the caller to follow.
  bool single_page = false;
  std::string resource_version;
  std::string resource_version_match;
};

struct WatchOptions {
  std::string namespace_name;
  std::string label_selector;
  std::string field_selector;
  std::string resource_version;
  bool allow_watch_bookmarks = false;
  std::optional<std::int64_t> timeout_seconds;
};

struct CreateOptions {
  bool dry_run = false;
  std::string field_manager;
};

struct UpdateOptions {
  bool dry_run = false;
  std::string field_manager;
};

enum class PatchType {
  Merge,           // application/merge-patch+json
  JSON,            // application/json-patch+json
  StrategicMerge,  // built-in kinds only
};

// A patch document as sent to the server.
struct RawPatch {
  PatchType type = PatchType::Merge;
  std::string data;
};

struct PatchOptions {
  bool dry_run = false;
  std::string field_manager;
};

struct Preconditions {
  std::optional<std::string> uid;
  std::optional<std::string> resource_version;
};

struct DeleteOptions {
  std::string propagation_policy;  // "Orphan", "Background", "Foreground" or empty
  std::optional<Preconditions> preconditions;
  std::optional<std::int64_t> grace_period_seconds;
  bool dry_run = false;
};

}  // namespace kube
