/*
 * Walks a JSON object side by side with a FieldType, which says for each map and list how its
 * parts are named and owned. CollectFields turns the object into paths with pointers to their
 * values, CompareFields sets two such results against each other, and ListKeyErrors makes a
 * similar walk to find list items that cannot be told apart. The type is worked out on the way
 * down, one Field or Items step at a time, from built-in tables or a custom schema. Collected
 * values point into the walked object, which must outlive them unchanged.
 */
#include "object_fields.h"

#include <set>

#include "list_map_keys.h"
#include "strategic_merge_table.h"

namespace kube::sim {

namespace {

// "apps/v1" gives "apps"; "v1" has no slash and gives the empty core group.
std::string groupOfVersion(const std::string& apiVersion) {
  auto slash = apiVersion.find('/');
  return slash == std::string::npos ? std::string() : apiVersion.substr(0, slash);
}

// A leaf is owned as a whole and not walked further. An empty map is one, since it has no members
// to stand for it; an empty set or keyed list is not.
bool isLeaf(const Json& v, const FieldType& t) {
  if (v.is_null()) return true;
  if (v.is_object()) return v.empty() || t.AtomicMap();
  if (v.is_array()) return t.List() == FieldType::ListKind::Atomic;
  return true;
}

// Each entry is a value pointer and a member flag. Pointer and true is an owned value; null and
// true is an owned path whose content is compared only through the paths below it; pointer and
// false is a map noted only so that its first appearance can be seen. path is shared by the whole
// walk, so every push needs its pop.
void collect(const Json& v, const FieldType& t, FieldPath& path, FieldValues& out, int depth) {
  if (depth > kMaxJsonDepth) return;  // stored objects were parsed within this bound
  if (v.is_object()) {
    for (const auto& [key, child] : v.items()) {
      // The entries are bookkeeping nobody owns, and walking them would cost more than the object.
      if (depth == 1 && key == "managedFields" && path.size() == 1 && path[0] == "f:metadata") continue;
      FieldType ct = t.Field(key);
      path.push_back("f:" + key);
      if (isLeaf(child, ct)) {
        out[path] = {&child, true};
      } else {
        // A key the type does not declare is itself data, so it is owned along with its content.
        // For a custom object without a schema, {"spec": {"a": 1}} gives f:spec with no value and
        // f:spec, f:a with 1.
        if (!t.Declares(key)) {
          out[path] = {nullptr, true};
        } else if (child.is_object() && t.MayLack(key)) {
          out[path] = {&child, false};
        }
        collect(child, ct, path, out, depth + 1);
      }
      path.pop_back();
    }
  } else if (v.is_array()) {
    FieldType it = t.Items();
    for (const auto& item : v) {
      path.push_back(ListItemElement(item, t));
      if (t.List() == FieldType::ListKind::Set) {
        out[path] = {&item, true};
      } else {
        // No value is kept for a keyed item: changing one field of it then marks that field as
        // modified and not the item.
        out[path] = {nullptr, true};
        if (isLeaf(item, it)) {
          // An item that is not a map has no fields of its own below its key.
        } else {
          collect(item, it, path, out, depth + 1);
        }
      }
      path.pop_back();
    }
  }
}

}  // namespace

// A custom type without a schema keeps the default source. schema_ is a plain pointer into rt's
// schema, so the result must not outlive it. root_ is set only here; Field and Items start from a
// fresh FieldType, so the rules for top-level keys do not reach nested ones.
FieldType FieldType::ForObject(const ResourceType& rt) {
  FieldType t;
  t.root_ = true;
  if (rt.custom) {
    if (rt.schema && rt.schema->is_object()) {
      t.source_ = Source::Schema;
      t.schema_ = rt.schema.get();
    }
    return t;
  }
  t.source_ = Source::Builtin;
  t.builtin_type_ = StrategicRootType(groupOfVersion(rt.APIVersion()), rt.kind);
  return t;
}

FieldType FieldType::Field(std::string_view key) const {
  FieldType c;
  if (root_ && key == "metadata") {
    // Object metadata has the same fields whatever the kind.
    c.source_ = Source::Builtin;
    c.builtin_type_ = "ObjectMeta";
    return c;
  }
  switch (source_) {
    case Source::Builtin: {
      c.source_ = Source::Builtin;
      // A merge list with a key becomes a keyed list, one without a key a set.
      if (const FieldStrategy* s = builtin_type_.empty() ? nullptr : StrategicField(builtin_type_, key)) {
        c.builtin_type_ = s->type;
        if (s->mergeList) {
          c.list_ = s->mergeKey.empty() ? ListKind::Set : ListKind::Map;
          if (!s->mergeKey.empty()) c.map_keys_.push_back({std::string(s->mergeKey), nullptr});
        }
      }
      // Keys from this table replace the merge key found above. Without the clear, items would be
      // named by both.
      if (auto keys = BuiltinListMapKeys(builtin_type_, key); !keys.empty()) {
        c.list_ = ListKind::Map;
        c.map_keys_.clear();
        for (const auto& k : keys) {
          c.map_keys_.push_back({std::string(k.name), k.byDefault.empty() ? Json() : Json(std::string(k.byDefault))});
        }
      }
      return c;
    }
    case Source::Schema: {
      const Json* next = nullptr;
      // A named property wins over additionalProperties, which describes only the keys not listed.
      if (auto p = schema_->find("properties"); p != schema_->end() && p->is_object()) {
        if (auto f = p->find(std::string(key)); f != p->end() && f->is_object()) next = &*f;
      }
      if (!next) {
        if (auto a = schema_->find("additionalProperties"); a != schema_->end() && a->is_object()) next = &*a;
      }
      if (!next) return c;  // deduced below here
      c.source_ = Source::Schema;
      c.schema_ = next;
      // Any other list type, or none, leaves list_ at its default.
      const std::string listType = next->value("x-kubernetes-list-type", "");
      if (listType == "map") {
        c.list_ = ListKind::Map;
        // A key field's default in the item schema keys an item that leaves it out.
        const Json* itemFields = nullptr;
        if (auto i = next->find("items"); i != next->end() && i->is_object()) {
          if (auto p = i->find("properties"); p != i->end() && p->is_object()) itemFields = &*p;
        }
        if (auto k = next->find("x-kubernetes-list-map-keys"); k != next->end() && k->is_array()) {
          for (const auto& name : *k) {
            if (!name.is_string()) continue;
            Json byDefault;
            if (itemFields) {
              if (auto f = itemFields->find(name.get<std::string>()); f != itemFields->end() && f->is_object()) {
                // Null stands for no default, which is how ListItemElement and checkListKeys read
                // it.
                byDefault = f->value("default", Json());
              }
            }
            c.map_keys_.push_back({name.get<std::string>(), std::move(byDefault)});
          }
        }
      } else if (listType == "set") {
        c.list_ = ListKind::Set;
      }
      return c;
    }
    case Source::Deduced:
      return c;
  }
  return c;
}

FieldType FieldType::Items() const {
  FieldType c;
  switch (source_) {
    // A built-in list field already carries the type of its elements, so the name passes on
    // unchanged. The list kind does not, as it belongs to the outer list.
    case Source::Builtin:
      c.source_ = Source::Builtin;
      c.builtin_type_ = builtin_type_;
      return c;
    case Source::Schema:
      if (auto i = schema_->find("items"); i != schema_->end() && i->is_object()) {
        c.source_ = Source::Schema;
        c.schema_ = &*i;
      }
      return c;
    case Source::Deduced:
      return c;
  }
  return c;
}

FieldType::ListKind FieldType::List() const { return list_; }

// Tells collect which maps to note with a false member flag, so that CompareFields can count their
// appearance as an addition. Top-level metadata, and spec and status of built-in kinds, are left
// out, as are built-in fields with a named type.
bool FieldType::MayLack(std::string_view key) const {
  if (root_ && key == "metadata") return false;
  if (source_ != Source::Builtin) return true;
  if (root_ && (key == "spec" || key == "status")) return false;
  return Field(key).builtin_type_.empty();
}

bool FieldType::AtomicMap() const {
  return source_ == Source::Schema && schema_->value("x-kubernetes-map-type", "") == "atomic";
}

// Only properties counts here: a key matched by additionalProperties has a type but is not
// declared, so collect makes the key itself owned.
bool FieldType::Declares(std::string_view key) const {
  switch (source_) {
    case Source::Builtin:
      // Built-in types are fully described by the server; their free-form maps (labels,
      // data, selectors) hold scalars, where the difference never shows.
      return true;
    case Source::Schema: {
      auto p = schema_->find("properties");
      return p != schema_->end() && p->is_object() && p->contains(std::string(key));
    }
    case Source::Deduced:
      return root_ && (key == "apiVersion" || key == "kind");
  }
  return false;
}

// With keys port and protocol, the latter defaulting to "TCP", {"port": 80} is named by port 80
// and protocol "TCP", the same as an item that spells the protocol out. An item that is not a map
// gets "k:{}".
std::string ListItemElement(const Json& item, const FieldType& list) {
  if (list.List() == FieldType::ListKind::Set) return "v:" + DumpJson(item);
  Json keys = Json::object();
  if (item.is_object()) {
    for (const auto& k : list.MapKeys()) {
      if (auto f = item.find(k.name); f != item.end()) {
        keys[k.name] = *f;
      } else if (!k.byDefault.is_null()) {
        keys[k.name] = k.byDefault;
      }
    }
  }
  return "k:" + DumpJson(keys);
}

namespace {

// Items of an atomic list go by index, as in "i:0", and are not compared; they are still walked,
// because lists inside them may have keys. Messages are added in the order of the walk.
void checkListKeys(const Json& v, const FieldType& t, FieldPath& path, std::vector<std::string>& out, int depth) {
  if (depth > kMaxJsonDepth) return;  // the decoder bounds nesting before this walk
  if (v.is_object()) {
    if (t.AtomicMap()) return;
    for (const auto& [key, child] : v.items()) {
      path.push_back("f:" + key);
      checkListKeys(child, t.Field(key), path, out, depth + 1);
      path.pop_back();
    }
    return;
  }
  if (!v.is_array()) return;
  const FieldType items = t.Items();
  std::set<std::string> seen;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const Json& item = v[i];
    std::string element = "i:" + std::to_string(i);
    // An item that is not a map has no key fields to look up, so it is passed over.
    if (t.List() == FieldType::ListKind::Map && !item.is_object()) continue;
    if (t.List() != FieldType::ListKind::Atomic) {
      if (t.List() == FieldType::ListKind::Map) {
        for (const auto& k : t.MapKeys()) {
          if (!item.contains(k.name) && k.byDefault.is_null()) {
            // The item cannot be named, so nothing after it in this list is looked at.
            out.push_back(FieldPathString(path) + ": element " + std::to_string(i) +
                          ": associative list with keys has an element that omits key field \"" + k.name +
                          "\" (and doesn't have default value)");
            return;
          }
        }
      }
      element = ListItemElement(item, t);
      // Every repeat adds a message, so three equal keys give two. The repeated item is still
      // walked for errors of its own.
      if (!seen.insert(element).second) {
        out.push_back(FieldPathString(path) + ": duplicate entries for key " + FieldPathString(FieldPath{element}));
      }
    }
    path.push_back(std::move(element));
    checkListKeys(item, items, path, out, depth + 1);
    path.pop_back();
  }
}

}  // namespace

std::vector<std::string> ListKeyErrors(const Json& object, const FieldType& type) {
  std::vector<std::string> out;
  FieldPath path;
  checkListKeys(object, type, path, out, 0);
  return out;
}

FieldValues CollectFields(const Json& object, const FieldType& type) {
  FieldValues out;
  FieldPath path;
  collect(object, type, path, out, 0);
  return out;
}

// Leaves out the maps that were noted only for their first appearance.
FieldSet SetOf(const FieldValues& values) {
  FieldSet set;
  for (const auto& [path, v] : values) {
    if (v.member) set.Insert(path);
  }
  return set;
}

FieldComparison CompareFields(const FieldValues& before, const FieldValues& after) {
  FieldComparison c;
  for (const auto& [path, v] : after) {
    auto it = before.find(path);
    if (it == before.end()) {
      // Goes by presence alone, so a map without the member flag counts as added when it is new.
      c.added.Insert(path);
    } else if (!v.member || !it->second.member) {
      // A map that only leads to members is compared through them.
    } else if ((v.value == nullptr) != (it->second.value == nullptr) ||
               (v.value && !DeepEqual(*v.value, *it->second.value))) {
      c.modified.Insert(path);
    }
  }
  for (const auto& [path, v] : before) {
    // Such maps do not count when they go; the loss of their members says it. An owned path does,
    // even one with no value of its own.
    if (v.member && !after.contains(path)) c.removed.Insert(path);
  }
  return c;
}

}  // namespace kube::sim
