#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kube/client/client_options.h"
#include "kube/client/rest_mapper.h"
#include "kube/core/context.h"
#include "kube/core/json.h"
#include "kube/core/result.h"

namespace kube {

// Objects are unstructured JSON trees; each call takes the kind from the object's
// "apiVersion" and "kind" and, on success, replaces the object with the server's answer.
// Typed records of a scheme go through TypedClient (typed_client.h), which encodes to and
// decodes from this form, so every implementation serves both.

// The kind of a list's items: "PodList" names "Pod"; an item kind is returned as it is.
inline GroupVersionKind ItemKindOfList(GroupVersionKind gvk) {
  constexpr std::string_view kSuffix = "List";
  if (gvk.kind.size() > kSuffix.size() && gvk.kind.ends_with(kSuffix)) {
    gvk.kind.resize(gvk.kind.size() - kSuffix.size());
  }
  return gvk;
}

// The list kind of an item kind: "Pod" names "PodList".
inline GroupVersionKind ListKindOf(GroupVersionKind gvk) {
  gvk.kind += "List";
  return gvk;
}

// Reads. Implemented by the direct client and, later, by the cache-backed client.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual Status Get(const Context& ctx, const ObjectKey& key, Json& obj) = 0;
  // As Get, for a reader that only looks: a cache-backed reader shares its object instead
  // of copying it.
  virtual Result<ObjectPtr> GetShared(const Context& ctx, const GroupVersionKind& gvk, const ObjectKey& key) {
    Json obj = Json::object();
    SetGVK(obj, gvk);
    KUBE_TRY_VOID(Get(ctx, key, obj));
    return std::make_shared<const Json>(std::move(obj));
  }
  // list names the list kind ("PodList", or the item kind); on success it holds all
  // items, each with its apiVersion and kind, and the list's resourceVersion.
  virtual Status List(const Context& ctx, Json& list, const ListOptions& options = {}) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  virtual Status Create(const Context& ctx, Json& obj, const CreateOptions& options = {}) = 0;
  virtual Status Update(const Context& ctx, Json& obj, const UpdateOptions& options = {}) = 0;
  virtual Status Patch(const Context& ctx, Json& obj, const RawPatch& patch, const PatchOptions& options = {}) = 0;
  virtual Status Delete(const Context& ctx, const Json& obj, const DeleteOptions& options = {}) = 0;
};

// Writes to the status subresource.
class StatusWriter {
 public:
  virtual ~StatusWriter() = default;
  virtual Status UpdateStatus(const Context& ctx, Json& obj, const UpdateOptions& options = {}) = 0;
  virtual Status PatchStatus(const Context& ctx, Json& obj, const RawPatch& patch,
                             const PatchOptions& options = {}) = 0;
};

struct WatchEvent {
  std::string type;  // ADDED, MODIFIED, DELETED or BOOKMARK
  Json object;
};

// One watch request's events, in order. Not for two threads at once.
class WatchStream {
 public:
  virtual ~WatchStream() = default;
  // The next event; std::nullopt once the server ended the stream (normal at its
  // timeout: watch again from the last resourceVersion seen). An ERROR event arrives as
  // the error its Status describes (Gone for an expired resourceVersion) and ends the
  // stream. Returns promptly when ctx is done.
  virtual Result<std::optional<WatchEvent>> Next(const Context& ctx) = 0;
};

class Watcher {
 public:
  virtual ~Watcher() = default;
  // gvk names the watched kind (a list kind is accepted too).
  virtual Result<std::unique_ptr<WatchStream>> Watch(const Context& ctx, const GroupVersionKind& gvk,
                                                     const WatchOptions& options = {}) = 0;
};

// Everything a controller needs of the API server.
class Client : public Reader, public Writer, public StatusWriter, public Watcher {
 public:
  virtual RESTMapper& Mapper() = 0;
  // A client whose reads see the API server's current state. A cache may trail the server
  // by seconds, so a conclusion that something is absent, or a choice of what to release,
  // is taken on this view; a client that reads the server itself is its own.
  virtual Client& APIReader() { return *this; }
};

}  // namespace kube
