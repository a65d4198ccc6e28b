/*
 * Keeps a set of field paths as a tree, one map level per path element, and converts it to and
 * from the FieldsV1 JSON. Union, Difference and Intersection are built on ForEach together with
 * Insert, Erase and Has, so they compare exact paths: owning a field says nothing about the fields
 * below it. Since the maps are sorted, visits and encoded output come in a stable order, a parent
 * before its children.
 */
#include "field_set.h"

namespace kube::sim {

namespace {

// Guarantees the two-character prefix that FieldPathString cuts off without checking.
bool validElement(const std::string& e) {
  return e.size() >= 2 && e[1] == ':' && (e[0] == 'f' || e[0] == 'k' || e[0] == 'v' || e[0] == 'i');
}

// One path is shared by the whole recursion: each level pushes its element and pops it afterwards.
// After a refusal it is left as it was, since the caller then discards both path and set.
ApiStatus decodeInto(FieldSet& set, FieldPath& path, const Json& node, int depth) {
  if (depth > kMaxJsonDepth) return Refuse(BadRequest("managed fields are nested too deeply"));
  if (!node.is_object()) return Refuse(BadRequest("managed fields must be a map of field names"));
  for (const auto& [key, child] : node.items()) {
    if (key == ".") {
      set.Insert(path);
      continue;
    }
    if (!validElement(key)) return Refuse(BadRequest("invalid path element \"" + key + "\" in managed fields"));
    path.push_back(key);
    // A leaf is an empty map; one with children is a member only when it also holds ".".
    if (child.is_object() && child.empty()) set.Insert(path);
    // Also runs for an empty leaf, where it adds nothing, and is what refuses a child that is not
    // an object.
    if (auto s = decodeInto(set, path, child, depth + 1); !s) return s;
    path.pop_back();
  }
  return {};
}

}  // namespace

void FieldSet::Insert(const FieldPath& path) {
  FieldSet* node = this;
  // Missing nodes are created on the way but not marked, so inserting f:spec, f:replicas does not
  // make f:spec a member.
  for (const auto& e : path) node = &node->children_[e];
  node->member_ = true;
}

void FieldSet::Erase(const FieldPath& path) {
  // Walks down remembering the way, so that nodes left with nothing are dropped on the way up.
  std::vector<std::pair<FieldSet*, std::map<std::string, FieldSet>::iterator>> way;
  FieldSet* node = this;
  for (const auto& e : path) {
    auto it = node->children_.find(e);
    if (it == node->children_.end()) return;
    way.emplace_back(node, it);
    node = &it->second;
  }
  node->member_ = false;
  // Going from the deepest node upwards keeps the remaining iterators valid, as a map erase
  // invalidates only the erased one. It stops at the first node still in use, so members below the
  // erased path stay.
  for (auto w = way.rbegin(); w != way.rend(); ++w) {
    FieldSet& child = w->second->second;
    if (child.member_ || !child.children_.empty()) break;
    w->first->children_.erase(w->second);
  }
}

bool FieldSet::Has(const FieldPath& path) const {
  const FieldSet* node = this;
  for (const auto& e : path) {
    auto it = node->children_.find(e);
    if (it == node->children_.end()) return false;
    node = &it->second;
  }
  return node->member_;
}

bool FieldSet::HasWithin(const FieldPath& path) const {
  const FieldSet* node = this;
  for (const auto& e : path) {
    auto it = node->children_.find(e);
    if (it == node->children_.end()) return false;
    node = &it->second;
  }
  return !node->Empty();
}

// Looks for a member at any depth; nodes that merely lead somewhere do not count.
bool FieldSet::Empty() const {
  if (member_) return false;
  for (const auto& [_, c] : children_) {
    if (!c.Empty()) return false;
  }
  return true;
}

FieldSet FieldSet::Union(const FieldSet& other) const {
  FieldSet out = *this;
  other.ForEach([&](const FieldPath& p) { out.Insert(p); });
  return out;
}

FieldSet FieldSet::Difference(const FieldSet& other) const {
  FieldSet out = *this;
  // Removing f:spec leaves f:spec, f:replicas in place.
  other.ForEach([&](const FieldPath& p) { out.Erase(p); });
  return out;
}

FieldSet FieldSet::Intersection(const FieldSet& other) const {
  FieldSet out;
  ForEach([&](const FieldPath& p) {
    if (other.Has(p)) out.Insert(p);
  });
  return out;
}

void FieldSet::ForEach(const std::function<void(const FieldPath&)>& visit) const {
  // Iterative, so that a deep set costs heap rather than stack.
  struct Frame {
    const FieldSet* node;
    std::map<std::string, FieldSet>::const_iterator next;
  };
  FieldPath path;
  if (member_) visit(path);
  std::vector<Frame> stack{{this, children_.begin()}};
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.node->children_.end()) {
      stack.pop_back();
      // The path holds one element fewer than the stack has frames, because the root has none; it
      // is already empty when the root's frame goes.
      if (!path.empty()) path.pop_back();
      continue;
    }
    // The iterator advances before the push below, which may reallocate the stack and leave top
    // dangling.
    const auto& [element, child] = *top.next++;
    path.push_back(element);
    if (child.member_) visit(path);
    stack.push_back({&child, child.children_.begin()});
  }
}

Json FieldSet::ToFieldsV1() const {
  Json out = Json::object();
  // A member with children says so with "."; a leaf is just its empty map.
  if (member_ && !children_.empty()) out["."] = Json::object();
  for (const auto& [element, child] : children_) {
    if (!child.Empty()) out[element] = child.ToFieldsV1();
  }
  return out;
}

ApiResult<FieldSet> FieldSet::FromFieldsV1(const Json& fields) {
  FieldSet set;
  FieldPath path;
  if (auto s = decodeInto(set, path, fields, 0); !s) return Refuse(s.error());
  return set;
}

std::string FieldPathString(const FieldPath& path) {
  std::string out;
  for (const auto& e : path) {
    // Requires elements of at least two characters; substr throws on a shorter one.
    std::string_view body = std::string_view(e).substr(2);
    switch (e[0]) {
      case 'f':
        out += '.';
        out += body;
        break;
      case 'k': {
        // The key fields as name=value pairs, values in JSON.
        out += '[';
        // The element k:{"name":"a"} becomes [name="a"]; a body that is not a JSON object leaves
        // empty brackets.
        auto keys = ParseJson(body);
        bool first = true;
        if (keys && keys->is_object()) {
          for (const auto& [k, v] : keys->items()) {
            if (!first) out += ',';
            first = false;
            out += k + "=" + DumpJson(v);
          }
        }
        out += ']';
        break;
      }
      case 'v':
        out += "[=";
        out += body;
        out += ']';
        break;
      // Index elements land here, so i:0 is shown as [0].
      default:
        out += '[';
        out += body;
        out += ']';
    }
  }
  return out;
}

}  // namespace kube::sim
