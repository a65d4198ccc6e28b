#pragma once

#include <compare>
#include <cstddef>
#include <functional>
#include <string>

namespace kube {

// Names one object: its namespace (empty for cluster-scoped kinds) and its name. The
// identity of a reconcile request, and the key controllers and caches agree on.
struct NamespacedName {
  std::string namespace_;
  std::string name;

  // "namespace/name"; a cluster-scoped object prints as "/name", as apimachinery does.
  std::string String() const { return namespace_ + "/" + name; }
  friend bool operator==(const NamespacedName&, const NamespacedName&) = default;
  friend auto operator<=>(const NamespacedName&, const NamespacedName&) = default;
};

}  // namespace kube

template <>
struct std::hash<kube::NamespacedName> {
  std::size_t operator()(const kube::NamespacedName& n) const noexcept {
    std::size_t h = std::hash<std::string>{}(n.namespace_);
    // Mixing as boost::hash_combine does keeps {"a","b"} and {"b","a"} apart.
    return h ^ (std::hash<std::string>{}(n.name) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  }
};
