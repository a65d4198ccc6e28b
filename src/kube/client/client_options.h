#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "kube/core/namespaced_name.h"

namespace kube {

// How connections to the API server notice a peer that is gone or stopped answering, in
// the spirit of client-go's HTTP/2 health checks (a ping after 30 s without reads, 15 s to
// answer it). TCP keep-alive finds a dead host or a black-holed network path on an idle
// connection; the idle limits find a server process that holds the connection open but
// sends nothing.
struct ConnectionHealth {
  // A connection without traffic is probed after keep_alive_idle, then every
  // keep_alive_interval, and dropped after keep_alive_probes unanswered probes.
  std::chrono::seconds keep_alive_idle{30};
  std::chrono::seconds keep_alive_interval{15};
  int keep_alive_probes = 3;
  // A request (a watch until its response begins) that receives nothing for this long
  // fails. The API server answers every request that is not a watch within its own 60 s
  // limit, so a healthy but slow server is not cut. Zero turns it off.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(60)};
  // A watch that asked for timeoutSeconds and receives nothing, not even a bookmark, for
  // that long plus this grace fails, so that its reader watches again or relists. The
  // server ends a healthy watch at its timeout, so a quiet one is never cut. A watch
  // without timeoutSeconds relies on keep-alive alone.
  std::chrono::milliseconds watch_idle_grace{std::chrono::seconds(30)};
};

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
