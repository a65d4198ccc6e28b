#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "api_error.h"
#include "kube/core/json.h"

namespace kube::sim {

// One step into an object, in the FieldsV1 encoding: "f:<field>" for a map key,
// "k:<json of the key fields>" for an item of an associative list, "v:<json value>" for an
// item of a set list.
using FieldPath = std::vector<std::string>;

// A set of fields of an object, the unit of ownership in managedFields. A node is a member
// when the field itself is owned (a leaf, an associative-list item, an empty map); a node
// that only leads to members is not one, as the FieldsV1 encoding ("." marks a member that
// has children) keeps them apart.
class FieldSet {
 public:
  void Insert(const FieldPath& path);
  void Erase(const FieldPath& path);
  bool Has(const FieldPath& path) const;
  // Whether the path or anything below it is a member.
  bool HasWithin(const FieldPath& path) const;
  bool Empty() const;

  FieldSet Union(const FieldSet& other) const;
  FieldSet Difference(const FieldSet& other) const;
  FieldSet Intersection(const FieldSet& other) const;

  // Every member, in the encoding's order.
  void ForEach(const std::function<void(const FieldPath&)>& visit) const;

  Json ToFieldsV1() const;
  // Refuses anything but the encoding above, and nesting deeper than the JSON bound.
  static ApiResult<FieldSet> FromFieldsV1(const Json& fields);

 private:
  bool member_ = false;
  std::map<std::string, FieldSet> children_;
};

// The path as the API server names a field in conflicts: `.spec.containers[name="a"].image`.
std::string FieldPathString(const FieldPath& path);

}  // namespace kube::sim
