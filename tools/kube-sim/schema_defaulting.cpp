#include "schema_defaulting.h"

namespace kube::sim {

void ApplySchemaDefaults(const Json& schema, Json& value) {
  if (!schema.is_object()) return;
  if (value.is_object()) {
    if (auto props = schema.find("properties"); props != schema.end() && props->is_object()) {
      for (const auto& [name, sub] : props->items()) {
        if (name == "metadata" || name == "apiVersion" || name == "kind") continue;
        auto it = value.find(name);
        if (it == value.end()) {
          if (sub.is_object() && sub.contains("default")) value[name] = sub["default"];
          it = value.find(name);
          if (it == value.end()) continue;
        }
        ApplySchemaDefaults(sub, *it);
      }
    }
    if (auto extra = schema.find("additionalProperties"); extra != schema.end() && extra->is_object()) {
      for (auto& [name, v] : value.items()) ApplySchemaDefaults(*extra, v);
    }
  } else if (value.is_array()) {
    if (auto items = schema.find("items"); items != schema.end() && items->is_object()) {
      for (auto& v : value) ApplySchemaDefaults(*items, v);
    }
  }
}

}  // namespace kube::sim
