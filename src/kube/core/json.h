#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kube/core/result.h"

namespace kube {

// The unstructured form of Kubernetes objects: string-keyed maps, lists and JSON scalars.
using Json = nlohmann::json;
// An immutable object shared between readers (the cache hands these out); copy before
// changing one.
using ObjectPtr = std::shared_ptr<const Json>;
using FieldPath = std::initializer_list<std::string_view>;

// The deepest nesting of maps and lists that ParseJson accepts, as the Kubernetes API
// server does. Every walk over a decoded tree (copy, compare, encode) recurses once per
// level, so this bound is what keeps outside input from exhausting a thread's stack.
inline constexpr int kMaxJsonDepth = 10000;

// Parses JSON text; integers that fit 64 bits stay integers. Text nested deeper than
// max_depth is refused (Invalid) before anything is built. Never throws.
Result<Json> ParseJson(std::string_view text, int max_depth = kMaxJsonDepth);
// Compact JSON text; invalid UTF-8 in strings is replaced rather than thrown on.
std::string DumpJson(const Json& value);

// Deep equality of decoded trees where, unlike Json's operator==, an integer and a float
// of the same value differ (1 is not 1.0), as do null and an empty map or list. Signed and
// unsigned integers of the same value are equal: the parser picks the signedness.
bool DeepEqual(const Json& a, const Json& b);

// Nested access in the manner of apimachinery's unstructured helpers. A missing field is
// std::nullopt; a field of another type than asked is an error naming the path.
const Json* NestedField(const Json& obj, FieldPath path);
Json* NestedField(Json& obj, FieldPath path);
Result<std::optional<std::string>> NestedString(const Json& obj, FieldPath path);
Result<std::optional<std::int64_t>> NestedInt64(const Json& obj, FieldPath path);
Result<std::optional<bool>> NestedBool(const Json& obj, FieldPath path);
Result<std::optional<std::map<std::string, std::string>>> NestedStringMap(const Json& obj, FieldPath path);
Result<std::optional<std::vector<std::string>>> NestedStringSlice(const Json& obj, FieldPath path);
// The string at path, or "" when missing or not a string.
std::string NestedStringOr(const Json& obj, FieldPath path, std::string_view fallback = "");

// Sets value at path, creating intermediate maps. Fails when an intermediate field exists
// and is not a map.
Status SetNestedField(Json& obj, Json value, FieldPath path);
// Removes the field at path when present; intermediate non-maps end the walk quietly.
void RemoveNestedField(Json& obj, FieldPath path);

struct GroupVersion {
  std::string group;
  std::string version;

  // "group/version", or "version" for the core group.
  std::string String() const;
  bool Empty() const { return group.empty() && version.empty(); }
  friend bool operator==(const GroupVersion&, const GroupVersion&) = default;
  friend auto operator<=>(const GroupVersion&, const GroupVersion&) = default;
};

struct GroupVersionKind {
  std::string group;
  std::string version;
  std::string kind;

  GroupVersion GV() const { return {group, version}; }
  std::string APIVersion() const { return GV().String(); }
  // "group/version, Kind=kind" as apimachinery prints it.
  std::string String() const;
  bool Empty() const { return group.empty() && version.empty() && kind.empty(); }
  friend bool operator==(const GroupVersionKind&, const GroupVersionKind&) = default;
  friend auto operator<=>(const GroupVersionKind&, const GroupVersionKind&) = default;
};

struct GroupVersionResource {
  std::string group;
  std::string version;
  std::string resource;

  GroupVersion GV() const { return {group, version}; }
  std::string String() const;
  friend bool operator==(const GroupVersionResource&, const GroupVersionResource&) = default;
  friend auto operator<=>(const GroupVersionResource&, const GroupVersionResource&) = default;
};

// Splits "apps/v1" or "v1"; more than one slash is an error.
Result<GroupVersion> ParseGroupVersion(std::string_view api_version);
// Group, version and kind from "apiVersion" and "kind"; missing fields read as empty.
// An unparseable apiVersion gives an empty group and version, as apimachinery does.
GroupVersionKind GetGVK(const Json& obj);
void SetGVK(Json& obj, const GroupVersionKind& gvk);

// Common metadata reads on unstructured objects; missing fields read as empty.
std::string GetName(const Json& obj);
std::string GetNamespace(const Json& obj);
std::string GetUID(const Json& obj);
std::string GetResourceVersion(const Json& obj);
std::int64_t GetGeneration(const Json& obj);
std::map<std::string, std::string> GetLabels(const Json& obj);
std::map<std::string, std::string> GetAnnotations(const Json& obj);

}  // namespace kube
