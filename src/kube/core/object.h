#pragma once

#include <concepts>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kube/core/json.h"
#include "kube/core/meta.h"

namespace kube {

// What the API client, the cache and the scheme require of a typed object: inlined type
// metadata, standard object metadata, value semantics (a copy is a deep copy), and a JSON
// encoding reachable through to_json/from_json.
template <class T>
concept TypedObject = std::copyable<T> && std::default_initializable<T> && requires(T obj, const Json& j) {
  { obj.apiVersion } -> std::convertible_to<std::string>;
  { obj.kind } -> std::convertible_to<std::string>;
  requires std::same_as<decltype(obj.metadata), ObjectMeta>;
  {Json(obj)};
  { j.get<T>() } -> std::same_as<T>;
};

// A list of typed objects: type metadata, list metadata and the items.
template <class T>
concept TypedList = std::copyable<T> && std::default_initializable<T> && requires(T list, const Json& j) {
  { list.apiVersion } -> std::convertible_to<std::string>;
  { list.kind } -> std::convertible_to<std::string>;
  requires std::same_as<decltype(list.metadata), ListMeta>;
  requires TypedObject<typename decltype(list.items)::value_type>;
  {Json(list)};
  { j.get<T>() } -> std::same_as<T>;
};

template <class T>
requires TypedObject<T> || TypedList<T> GroupVersionKind GetObjectKind(const T& obj) {
  auto gv = ParseGroupVersion(obj.apiVersion);
  if (!gv) return GroupVersionKind{"", "", obj.kind};
  return GroupVersionKind{gv->group, gv->version, obj.kind};
}

template <class T>
requires TypedObject<T> || TypedList<T>
void SetObjectKind(T& obj, const GroupVersionKind& gvk) {
  obj.apiVersion = gvk.APIVersion();
  obj.kind = gvk.kind;
}

}  // namespace kube
