#include "schema_pruning.h"

#include <vector>

namespace kube::sim {

namespace {

bool flag(const Json& schema, const char* key) {
  auto it = schema.find(key);
  return it != schema.end() && it->is_boolean() && it->get<bool>();
}

void prune(const Json& schema, Json& value, bool resource) {
  if (!schema.is_object()) return;
  if (value.is_array()) {
    if (auto items = schema.find("items"); items != schema.end() && items->is_object()) {
      for (auto& element : value) prune(*items, element, flag(*items, "x-kubernetes-embedded-resource"));
    }
    return;
  }
  if (!value.is_object()) return;
  const bool preserve = flag(schema, "x-kubernetes-preserve-unknown-fields");
  const Json* properties = nullptr;
  if (auto it = schema.find("properties"); it != schema.end() && it->is_object()) properties = &*it;
  const Json* additional = nullptr;
  bool any_additional = false;
  if (auto it = schema.find("additionalProperties"); it != schema.end()) {
    if (it->is_object()) additional = &*it;
    any_additional = it->is_boolean() && it->get<bool>();
  }
  std::vector<std::string> unknown;
  for (auto& [name, field] : value.items()) {
    if (resource && (name == "apiVersion" || name == "kind" || name == "metadata")) continue;
    if (properties != nullptr) {
      if (auto declared = properties->find(name); declared != properties->end()) {
        prune(*declared, field, flag(*declared, "x-kubernetes-embedded-resource"));
        continue;
      }
    }
    if (additional != nullptr) {
      prune(*additional, field, flag(*additional, "x-kubernetes-embedded-resource"));
    } else if (!preserve && !any_additional) {
      unknown.push_back(name);
    }
  }
  for (const auto& name : unknown) value.erase(name);
}

}  // namespace

void PruneUnknownFields(const Json& schema, Json& object) { prune(schema, object, true); }

}  // namespace kube::sim
