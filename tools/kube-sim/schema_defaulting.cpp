/*
 * Walks a schema and a value together and fills in the value in place. A declared property is
 * first settled if it is null, then created from its default if it is missing, and only then
 * descended into, so the order of these steps matters. Array elements and additional properties go
 * through the same recursion.
 */
#include "schema_defaulting.h"

namespace kube::sim {

namespace {

bool nullable(const Json& schema) {
  auto it = schema.find("nullable");
  return it != schema.end() && it->is_boolean() && it->get<bool>();
}

// A null where the schema does not allow one is replaced by the default, or dropped when
// there is none, as the real server does before it validates.
void settleNull(const Json& schema, Json& object, const std::string& name) {
  if (!schema.is_object() || nullable(schema)) return;
  if (auto d = schema.find("default"); d != schema.end()) {
    object[name] = *d;
  } else {
    object.erase(name);
  }
}

}  // namespace

void ApplySchemaDefaults(const Json& schema, Json& value) {
  if (!schema.is_object()) return;
  if (value.is_object()) {
    if (auto props = schema.find("properties"); props != schema.end() && props->is_object()) {
      for (const auto& [name, sub] : props->items()) {
        if (name == "metadata" || name == "apiVersion" || name == "kind") continue;
        auto it = value.find(name);
        if (it != value.end() && it->is_null()) {
          settleNull(sub, value, name);
          // settleNull may have erased the member, which invalidates the iterator, so it is looked
          // up again.
          it = value.find(name);
        }
        if (it == value.end()) {
          if (sub.is_object() && sub.contains("default")) value[name] = sub["default"];
          it = value.find(name);
          if (it == value.end()) continue;
        }
        // A default just inserted is descended into as well: {} for a property whose schema
        // defaults b to 1 ends up as {"b": 1}.
        ApplySchemaDefaults(sub, *it);
      }
    }
    if (auto extra = schema.find("additionalProperties"); extra != schema.end() && extra->is_object()) {
      std::vector<std::string> nulls;
      for (auto& [name, v] : value.items()) {
        if (v.is_null()) {
          nulls.push_back(name);
        } else {
          ApplySchemaDefaults(*extra, v);
        }
      }
      // Erasing during the loop above would invalidate its iterator, so nulls are settled
      // afterwards.
      for (const auto& name : nulls) settleNull(*extra, value, name);
    }
  } else if (value.is_array()) {
    if (auto items = schema.find("items"); items != schema.end() && items->is_object()) {
      for (auto& v : value) ApplySchemaDefaults(*items, v);
    }
  }
}

}  // namespace kube::sim
