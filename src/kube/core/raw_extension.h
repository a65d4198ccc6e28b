#pragma once

#include <nlohmann/json.hpp>

#include "kube/core/json.h"

namespace kube {

// An embedded object kept in its decoded JSON form, to be decoded into a concrete type by
// whoever reads it (apimachinery's RawExtension). Null means it holds nothing, and is
// written as JSON null, as an empty RawExtension is.
struct RawExtension {
  Json object{};

  bool Empty() const { return object.is_null(); }
  // Structural: 1 and 1.0 differ, as they do in the raw bytes.
  friend bool operator==(const RawExtension& a, const RawExtension& b) { return DeepEqual(a.object, b.object); }
};

inline void to_json(nlohmann::json& j, const RawExtension& r) { j = r.object; }
inline void from_json(const nlohmann::json& j, RawExtension& r) { r.object = j; }

}  // namespace kube
