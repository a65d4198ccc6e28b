#include "list_map_keys.h"

#include <array>

namespace kube::sim {

namespace {

constexpr std::array kPortKeys = {ListMapKey{"containerPort", {}}, ListMapKey{"protocol", "TCP"}};
constexpr std::array kServicePortKeys = {ListMapKey{"port", {}}, ListMapKey{"protocol", "TCP"}};
constexpr std::array kSpreadKeys = {ListMapKey{"topologyKey", {}}, ListMapKey{"whenUnsatisfiable", {}}};
constexpr std::array kTypeKey = {ListMapKey{"type", {}}};

struct Entry {
  std::string_view owner;  // the type name of the strategy table
  std::string_view field;
  std::span<const ListMapKey> keys;
};

// The +listType=map / +listMapKey markers of k8s.io/api and apiextensions at v1.30 where
// they key a list otherwise than its patch tags do (more keys, or no patchMergeKey at all),
// for the kinds kube-sim serves. Keys are in the schema's order;
// a "k:" element names them sorted, as JSON objects print here anyway.
constexpr std::array kTable = {
    Entry{"Container", "ports", kPortKeys},
    Entry{"ServiceSpec", "ports", kServicePortKeys},
    Entry{"PodSpec", "topologySpreadConstraints", kSpreadKeys},
    Entry{"CustomResourceDefinitionStatus", "conditions", kTypeKey},
};

}  // namespace

std::span<const ListMapKey> BuiltinListMapKeys(std::string_view type, std::string_view field) {
  for (const auto& e : kTable) {
    if (e.owner == type && e.field == field) return e.keys;
  }
  return {};
}

}  // namespace kube::sim
