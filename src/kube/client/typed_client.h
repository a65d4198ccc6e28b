#pragma once

#include <utility>

#include "kube/client/client.h"
#include "kube/core/codec.h"
#include "kube/core/object.h"
#include "kube/core/scheme.h"

namespace kube {

// Typed records of a scheme over any Client (direct or cached): each call encodes the
// record to its unstructured form, with the kind the scheme registered for its type when
// the record does not state one, makes the unstructured call, and decodes the answer back
// into the record. A record is left unchanged when the call fails.
class TypedClient {
 public:
  TypedClient(Client& client, const Scheme& scheme) : client_(client), scheme_(scheme) {}

  template <TypedObject T>
  Status Get(const Context& ctx, const ObjectKey& key, T& obj) {
    GroupVersionKind gvk = GetObjectKind(obj);
    if (gvk.kind.empty() || gvk.version.empty()) gvk = KUBE_TRY(scheme_.template ObjectKind<T>());
    // Decoded straight from the reader's object: a cached one is not copied first.
    auto found = KUBE_TRY(client_.GetShared(ctx, gvk, key));
    return decodeInto(*found, obj);
  }

  template <TypedList L>
  Status List(const Context& ctx, L& list, const ListOptions& options = {}) {
    Json j = KUBE_TRY(encode(list));
    KUBE_TRY_VOID(client_.List(ctx, j, options));
    return decodeInto(j, list);
  }

  template <TypedObject T>
  Status Create(const Context& ctx, T& obj, const CreateOptions& options = {}) {
    Json j = KUBE_TRY(encode(obj));
    KUBE_TRY_VOID(client_.Create(ctx, j, options));
    return decodeInto(j, obj);
  }

  template <TypedObject T>
  Status Update(const Context& ctx, T& obj, const UpdateOptions& options = {}) {
    Json j = KUBE_TRY(encode(obj));
    KUBE_TRY_VOID(client_.Update(ctx, j, options));
    return decodeInto(j, obj);
  }

  template <TypedObject T>
  Status UpdateStatus(const Context& ctx, T& obj, const UpdateOptions& options = {}) {
    Json j = KUBE_TRY(encode(obj));
    KUBE_TRY_VOID(client_.UpdateStatus(ctx, j, options));
    return decodeInto(j, obj);
  }

  template <TypedObject T>
  Status Patch(const Context& ctx, T& obj, const RawPatch& patch, const PatchOptions& options = {}) {
    Json j = KUBE_TRY(encode(obj));
    KUBE_TRY_VOID(client_.Patch(ctx, j, patch, options));
    return decodeInto(j, obj);
  }

  template <TypedObject T>
  Status PatchStatus(const Context& ctx, T& obj, const RawPatch& patch, const PatchOptions& options = {}) {
    Json j = KUBE_TRY(encode(obj));
    KUBE_TRY_VOID(client_.PatchStatus(ctx, j, patch, options));
    return decodeInto(j, obj);
  }

  template <TypedObject T>
  Status Delete(const Context& ctx, const T& obj, const DeleteOptions& options = {}) {
    Json j = KUBE_TRY(encode(obj));
    return client_.Delete(ctx, j, options);
  }

  Client& Unstructured() { return client_; }
  const Scheme& GetScheme() const { return scheme_; }

 private:
  template <class T>
  Result<Json> encode(const T& obj) {
    GroupVersionKind gvk = GetObjectKind(obj);
    if (gvk.kind.empty() || gvk.version.empty()) gvk = KUBE_TRY(scheme_.template ObjectKind<T>());
    Json j = Encode(obj);
    SetGVK(j, gvk);
    return j;
  }

  template <class T>
  static Status decodeInto(const Json& j, T& obj) {
    obj = KUBE_TRY(Decode<T>(j));
    return {};
  }

  Client& client_;
  const Scheme& scheme_;
};

}  // namespace kube
