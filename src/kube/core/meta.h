#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kube/core/json.h"
#include "kube/core/time.h"

// The standard metadata of Kubernetes objects in typed form. The JSON encoding follows
// apimachinery's struct tags: "omitempty" fields are left out when empty, and
// creationTimestamp, a non-pointer struct in Go, is written as null when unset.
// managedFields and selfLink are not modelled: the agent never reads them, a cache keeps
// objects smaller without them, and an update that leaves managedFields out keeps the
// server's copy.
namespace kube {

using StringMap = std::map<std::string, std::string>;

// The inlined "apiVersion" and "kind" of every object and list.
struct TypeMeta {
  std::string apiVersion{};
  std::string kind{};

  friend bool operator==(const TypeMeta&, const TypeMeta&) = default;
};

struct OwnerReference {
  std::string apiVersion{};
  std::string kind{};
  std::string name{};
  std::string uid{};
  std::optional<bool> controller{};
  std::optional<bool> blockOwnerDeletion{};

  friend bool operator==(const OwnerReference&, const OwnerReference&) = default;
};

struct ObjectMeta {
  std::string name{};
  std::string generateName{};
  std::string namespace_{};
  std::string uid{};
  std::string resourceVersion{};
  std::int64_t generation = 0;
  Time creationTimestamp{};
  std::optional<Time> deletionTimestamp{};
  std::optional<std::int64_t> deletionGracePeriodSeconds{};
  StringMap labels{};
  StringMap annotations{};
  std::vector<OwnerReference> ownerReferences{};
  std::vector<std::string> finalizers{};

  friend bool operator==(const ObjectMeta&, const ObjectMeta&) = default;
};

struct ListMeta {
  std::string resourceVersion{};
  std::string continue_{};
  std::optional<std::int64_t> remainingItemCount{};

  friend bool operator==(const ListMeta&, const ListMeta&) = default;
};

// One requirement of a label selector; operator_ is "In", "NotIn", "Exists" or
// "DoesNotExist". Matching lives with the selector logic, not here.
struct LabelSelectorRequirement {
  std::string key{};
  std::string operator_{};
  std::vector<std::string> values{};

  friend bool operator==(const LabelSelectorRequirement&, const LabelSelectorRequirement&) = default;
};

struct LabelSelector {
  StringMap matchLabels{};
  std::vector<LabelSelectorRequirement> matchExpressions{};

  friend bool operator==(const LabelSelector&, const LabelSelector&) = default;
};

// Label selector operators as the API spells them.
inline constexpr char kLabelSelectorOpIn[] = "In";
inline constexpr char kLabelSelectorOpNotIn[] = "NotIn";
inline constexpr char kLabelSelectorOpExists[] = "Exists";
inline constexpr char kLabelSelectorOpDoesNotExist[] = "DoesNotExist";

// "apiVersion" and "kind", each omitted when empty; objects inline these keys.
void to_json(nlohmann::json& j, const TypeMeta& m);
void from_json(const nlohmann::json& j, TypeMeta& m);
void to_json(nlohmann::json& j, const OwnerReference& r);
void from_json(const nlohmann::json& j, OwnerReference& r);
void to_json(nlohmann::json& j, const ObjectMeta& m);
void from_json(const nlohmann::json& j, ObjectMeta& m);
void to_json(nlohmann::json& j, const ListMeta& m);
void from_json(const nlohmann::json& j, ListMeta& m);
void to_json(nlohmann::json& j, const LabelSelectorRequirement& r);
void from_json(const nlohmann::json& j, LabelSelectorRequirement& r);
void to_json(nlohmann::json& j, const LabelSelector& s);
void from_json(const nlohmann::json& j, LabelSelector& s);

}  // namespace kube
