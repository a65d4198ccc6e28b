/*
 * Walks a value along its schema, removes undeclared object members in place and collects their
 * paths. One Pruner serves a whole call, so the recursion appends to a single list.
 */
#include "schema_pruning.h"

#include <fmt/format.h>

namespace kube::sim {

namespace {

bool flag(const Json& schema, const char* key) {
  auto it = schema.find(key);
  return it != schema.end() && it->is_boolean() && it->get<bool>();
}

class Pruner {
 public:
  std::vector<std::string> dropped;

  void Prune(const Json& schema, Json& value, bool resource, const std::string& path) {
    if (!schema.is_object()) return;
    if (value.is_array()) {
      // Without an "items" schema the elements are left as they are.
      if (auto items = schema.find("items"); items != schema.end() && items->is_object()) {
        const bool embedded = flag(*items, "x-kubernetes-embedded-resource");
        for (std::size_t i = 0; i < value.size(); ++i) {
          Prune(*items, value[i], embedded, fmt::format("{}[{}]", path, i));
        }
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
    // Names are gathered first because erasing inside the loop would invalidate its iterator.
    std::vector<std::string> unknown;
    for (auto& [name, field] : value.items()) {
      if (resource && (name == "apiVersion" || name == "kind" || name == "metadata")) continue;
      const std::string child = path.empty() ? name : path + "." + name;
      if (properties != nullptr) {
        // A declaration under "properties" wins over "additionalProperties", and the field is
        // pruned by that schema alone.
        if (auto declared = properties->find(name); declared != properties->end()) {
          Prune(*declared, field, flag(*declared, "x-kubernetes-embedded-resource"), child);
          continue;
        }
      }
      if (additional != nullptr) {
        // An undeclared field kept by the preserve flag or by additionalProperties: true has no
        // schema to descend with, so its content stays whole; declared siblings are still pruned.
        Prune(*additional, field, flag(*additional, "x-kubernetes-embedded-resource"), child);
      } else if (!preserve && !any_additional) {
        unknown.push_back(name);
        // A dropped object is listed once, by its own path, and not by its members.
        dropped.push_back(child);
      }
    }
    for (const auto& name : unknown) value.erase(name);
  }
};

}  // namespace

std::vector<std::string> PruneUnknownFields(const Json& schema, Json& object, bool resourceRoot) {
  Pruner pruner;
  pruner.Prune(schema, object, resourceRoot, "");
  return std::move(pruner.dropped);
}

}  // namespace kube::sim
