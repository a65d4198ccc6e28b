#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "field_set.h"
#include "kube/core/json.h"
#include "resource_type.h"

namespace kube::sim {

// A key field of an associative list, with the value an item that leaves it out is keyed
// by (null: none, and such an item is refused where the server types an applied object).
struct MapKeyField {
  std::string name;
  Json byDefault;
};

// How one node of an object is tracked, as the server's structured schema says: built-in
// kinds from their list-map keys where the schema names its own, else from the strategy
// table (a list with a merge key is associative, a merged list of primitives a set, any
// other list atomic), custom resources from their CRD schema
// (x-kubernetes-list-type, -list-map-keys, -map-type), and what neither describes as the
// server's deduced type (every list atomic). A cheap value: it points into static tables or
// into the resource type's schema, which outlives the write.
class FieldType {
 public:
  enum class ListKind { Atomic, Map, Set };

  static FieldType ForObject(const ResourceType& rt);

  FieldType Field(std::string_view key) const;
  FieldType Items() const;
  ListKind List() const;
  const std::vector<MapKeyField>& MapKeys() const { return map_keys_; }
  bool AtomicMap() const;
  // Whether a map key is a declared field rather than an entry of a free-form map: an entry
  // that has fields below it is a member of its own, a declared field is not.
  bool Declares(std::string_view key) const;
  // Whether the server's object may lack the map under key, so that writing one adds it. A
  // built-in kind's typed structs (spec, its template) are always there, even when empty.
  bool MayLack(std::string_view key) const;

 private:
  enum class Source { Builtin, Schema, Deduced };
  Source source_ = Source::Deduced;
  bool root_ = false;
  std::string_view builtin_type_;
  ListKind list_ = ListKind::Atomic;
  std::vector<MapKeyField> map_keys_;
  const Json* schema_ = nullptr;
};

// One node of an object's field set: its value when it is a leaf (a scalar, an atomic list
// or map, an empty map), null for an associative-list item. Maps that only lead to members
// are kept too (not as members) where the server's typed objects may lack them: an update
// that brings one into being adds the map itself, as comparing live and new objects does.
struct FieldValue {
  const Json* value = nullptr;
  bool member = true;
};
using FieldValues = std::map<FieldPath, FieldValue>;
FieldValues CollectFields(const Json& object, const FieldType& type);
FieldSet SetOf(const FieldValues& values);

// What changed between two states of an object, as the field managers see it.
struct FieldComparison {
  FieldSet added;
  FieldSet removed;
  FieldSet modified;
};
FieldComparison CompareFields(const FieldValues& before, const FieldValues& after);

// The element naming a list item: "k:{...}" by its key fields (a missing one by its
// default), "v:<json>" for a set.
std::string ListItemElement(const Json& item, const FieldType& list);

// What the server's typed conversion refuses in an applied object's associative lists: an
// item lacking a key field that has no default, and two items of one key. Each message is
// "<path of the list>: <fault>", in the server's words; empty when there is none.
std::vector<std::string> ListKeyErrors(const Json& object, const FieldType& type);

}  // namespace kube::sim
