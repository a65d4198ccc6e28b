/*
 * Applies a strategic merge patch by walking the patch and the original together. MergeMap carries
 * out a map's own directives first, then merges the remaining keys as the field table says. It
 * hands lists to MergeList and values with no counterpart to Fresh, and both come back to MergeMap
 * for nested maps. The first refusal ends the whole merge, and the caller's documents stay as they
 * were, since the work is done on copies.
 */
#include "strategic_merge.h"

#include <string>

#include <fmt/format.h>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "go_format.h"
#include "strategic_merge_order.h"
#include "strategic_merge_table.h"

namespace kube::sim {

namespace {

constexpr std::string_view kPatchDirective = "$patch";
constexpr std::string_view kRetainKeys = "$retainKeys";
// This prefix and the next are followed by the name of the list they act on, as in
// $deleteFromPrimitiveList/finalizers.
constexpr std::string_view kDeleteFromPrimitiveList = "$deleteFromPrimitiveList/";
constexpr std::string_view kSetElementOrder = "$setElementOrder/";

// The server's refusals: the errors the patcher maps to 400 and 422, and the plain errors it
// answers with a 500 carrying the text alone.
ApiError badRequest(std::string text) { return BadRequest(std::move(text)); }
ApiError unprocessable(std::string text) {
  return MakeStatusError(422, "Invalid", "the server rejected our request due to an error in our request",
                         Json{{"causes", Json::array({{{"reason", "UnexpectedServerResponse"}, {"message", text}}})}});
}
ApiError plain(std::string text) { return MakeStatusError(500, "", std::move(text)); }
ApiError noMergeKey(const Json& item, std::string_view key) {
  return plain("map: " + GoValue(item) + " does not contain declared merge key: " + std::string(key));
}
ApiError badPatchType(const Json& directive, const Json& map) {
  return plain("unknown patch type: " + GoValue(directive) + " in map: " + GoValue(map));
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Go decodes every JSON number to float64, so integers and floats are one type there.
int goKind(const Json& v) {
  // A patch of 1.5 over 1 thus counts as the same type, and a list may mix the two.
  if (v.is_number()) return 100;
  return static_cast<int>(v.type());
}

std::vector<Json> items(const Json& list) {
  return list.is_array() ? list.get<std::vector<Json>>() : std::vector<Json>{};
}

class Merger {
 public:
  // Both maps come by value because they are used up: directives are erased from patch, and
  // original is changed into the result. type and a key together pick the rule for a field.
  ApiResult<Json> MergeMap(Json original, Json patch, std::string_view type, int depth) {
    // The patch's nesting drives the recursion, so its depth is bounded. A map inside a list
    // counts two levels, one for the list and one for the item.
    if (depth > kMaxStrategicPatchDepth) {
      return Refuse(
          badRequest(fmt::format("error decoding patch: JSON nested deeper than {} levels", kMaxStrategicPatchDepth)));
    }
    if (auto d = patch.find(kPatchDirective); d != patch.end()) {
      // Starts over with nothing to merge into: {a: 1} patched with {$patch: replace, b: 2} gives
      // {b: 2}. The directive is erased first, or the call would repeat without end.
      if (*d == "replace") {
        patch.erase(d);
        return MergeMap(Json::object(), std::move(patch), type, depth);
      }
      // The result is an empty map, so in a parent map the key stays, with {} as its value.
      if (*d == "delete") return Json::object();
      return Refuse(badPatchType(*d, patch));
    }
    if (!original.is_object()) original = Json::object();
    if (auto r = retainKeys(original, patch); !r) return Refuse(r.error());
    // Takes the lists it orders out of patch, so the loop below does not merge them a second time.
    if (auto r = mergeOrderedLists(original, patch, type, depth); !r) return Refuse(r.error());

    for (auto& [rawKey, patchValue] : patch.items()) {
      std::string key = rawKey;
      const bool deleteList = startsWith(key, kDeleteFromPrimitiveList);
      if (deleteList) key.erase(0, kDeleteFromPrimitiveList.size());
      // null deletes, and is not kept when there was nothing to delete.
      if (patchValue.is_null()) {
        original.erase(key);
        continue;
      }
      // Null for a field the table does not list: its maps then merge key by key, and an ordinary
      // list is replaced whole.
      const FieldStrategy* field = StrategicField(type, key);
      const std::string_view childType = field ? field->type : std::string_view();
      auto have = original.find(key);
      // With no value of the same type to merge into, the patch's value is taken as new. A
      // deletion is skipped, as there is no list to take items from.
      if (have == original.end() || goKind(*have) != goKind(patchValue)) {
        if (deleteList) continue;
        auto fresh = Fresh(patchValue, field, depth + 1);
        if (!fresh) return fresh;
        original[key] = std::move(*fresh);
        continue;
      }
      ApiResult<Json> merged;
      if (patchValue.is_object()) {
        merged = field && field->replaceMap ? Fresh(patchValue, field, depth + 1)
                                            : MergeMap(std::move(*have), patchValue, childType, depth + 1);
      } else if (patchValue.is_array()) {
        // Over [1, 2], a patch of [3] keeps 1 and 2 beside the 3 with the merge strategy, and
        // leaves [3] without it.
        merged = (field && field->mergeList) || deleteList ? MergeList(*have, patchValue, field, deleteList, depth + 1)
                                                           : Fresh(patchValue, field, depth + 1);
      } else {
        merged = patchValue;
      }
      if (!merged) return merged;
      original[key] = std::move(*merged);
    }
    return original;
  }

 private:
  // The value a patch gives a field the object lacks (or holds as another type): the patch's
  // own value with its directives carried out against nothing, so none is stored.
  ApiResult<Json> Fresh(const Json& value, const FieldStrategy* field, int depth) {
    const std::string_view type = field ? field->type : std::string_view();
    // Merging into an empty map drops nested nulls and directives: {a: null, b: 1} becomes {b: 1}.
    if (value.is_object()) return MergeMap(Json::object(), value, type, depth);
    if (!value.is_array()) return value;
    Json out = Json::array();
    for (const auto& item : value) {
      if (!item.is_object()) {
        out.push_back(item);
        continue;
      }
      if (item.contains(kPatchDirective)) continue;  // a directive element, not an item
      auto m = MergeMap(Json::object(), item, type, depth + 1);
      if (!m) return m;
      out.push_back(std::move(*m));
    }
    return out;
  }

  // $retainKeys: the map keeps only the keys listed, and the patch may set no others.
  static ApiStatus retainKeys(Json& original, Json& patch) {
    auto it = patch.find(kRetainKeys);
    if (it == patch.end()) return {};
    Json keep = std::move(*it);
    patch.erase(it);
    if (!keep.is_array()) return Refuse(badRequest("invalid patch format of retainKeys"));
    std::unordered_set<std::string> kept;
    for (const auto& k : keep) {
      if (k.is_string()) kept.insert(k.get<std::string>());
    }
    for (const auto& [k, v] : patch.items()) {
      // Nulls and list directives may name unlisted keys, because they add no key of their own.
      if (v.is_null() || startsWith(k, kDeleteFromPrimitiveList) || startsWith(k, kSetElementOrder)) continue;
      if (!kept.contains(k)) return Refuse(badRequest("invalid patch format of retainKeys"));
    }
    for (auto o = original.begin(); o != original.end();) {
      // With type as the one key listed, a stored {type: A, x: 1} loses x before the patch sets
      // type to B.
      o = kept.contains(o.key()) ? std::next(o) : original.erase(o);
    }
    return {};
  }

  // Lists with a $setElementOrder/<list> directive: merged with the patch's list (if any)
  // and put in the directive's order; both leave the patch.
  ApiStatus mergeOrderedLists(Json& original, Json& patch, std::string_view type, int depth) {
    // The names are gathered first because the loop below erases from patch, which must not happen
    // while iterating over it.
    std::vector<std::string> directives;
    for (const auto& [k, v] : patch.items()) {
      if (startsWith(k, kSetElementOrder)) directives.push_back(k);
    }
    for (const auto& directive : directives) {
      const std::string key = directive.substr(kSetElementOrder.size());
      const Json order = patch[directive];
      patch.erase(directive);
      const FieldStrategy* field = StrategicField(type, key);
      const std::string_view mergeKey = field ? field->mergeKey : std::string_view();
      auto have = original.find(key);
      auto given = patch.find(key);
      const bool inOriginal = have != original.end();
      const bool inPatch = given != patch.end();
      if (!order.is_array() || (inPatch && !given->is_array())) {
        return Refuse(badRequest("invalid patch format of setElementOrder list"));
      }
      if (inOriginal && !have->is_array()) return Refuse(badRequest("invalid JSON document"));
      // An order for a list that neither side has is ignored.
      if (!inOriginal && !inPatch) continue;
      if (auto ok = orderAgrees(inPatch ? *given : Json::array(), order, mergeKey); !ok) return ok;

      ApiResult<Json> merged;
      if (!inPatch) {
        merged = *have;
      } else if (!inOriginal) {
        merged = Fresh(*given, field, depth + 1);
      } else {
        merged = field && field->mergeList ? MergeList(*have, *given, field, false, depth + 1)
                                           : Fresh(*given, field, depth + 1);
      }
      if (!merged) return Refuse(merged.error());
      // Copied before original[key] is overwritten; OrderMergedList takes the live list as well as
      // the merged items and the directive's order.
      std::vector<Json> live = inOriginal ? items(*have) : std::vector<Json>{};
      if (!mergeKey.empty()) {
        for (const auto* list : {&merged->get_ref<const Json::array_t&>(), &order.get_ref<const Json::array_t&>()}) {
          for (const auto& item : *list) {
            if (!item.is_object() || !item.contains(std::string(mergeKey))) return Refuse(noMergeKey(item, mergeKey));
          }
        }
      }
      original[key] = OrderMergedList(items(*merged), items(order), live, mergeKey);
      if (inPatch) patch.erase(key);
    }
    return {};
  }

  // The patch's list (its directive elements aside) must name its items in the order the
  // $setElementOrder list does, and no item that list lacks.
  static ApiStatus orderAgrees(const Json& list, const Json& order, std::string_view mergeKey) {
    if (list.empty() || order.empty()) return {};
    std::vector<Json> kept;  // items a $patch: delete element names are not ordered
    for (const auto& item : list) {
      const bool deletes = !mergeKey.empty() && item.is_object() && item.contains(kPatchDirective) &&
                           item.at(std::string(kPatchDirective)) == "delete";
      if (!deletes) kept.push_back(item);
    }
    std::size_t p = 0;
    std::size_t o = 0;
    // Walks both lists once: order advances each turn and the patch on a match, so the patch's
    // items must form a subsequence of order. The items a, c pass against a, b, c; c, a do not, as
    // a is still unmatched when order ends.
    while (p < kept.size() && o < order.size()) {
      // Other directive elements, such as replace, name no item and have no place in the order.
      if (kept[p].is_object() && kept[p].contains(kPatchDirective)) {
        ++p;
        continue;
      }
      if (ItemIdentity(kept[p], mergeKey) == ItemIdentity(order[o], mergeKey)) ++p;
      ++o;
    }
    if (p < kept.size()) {
      return Refuse(plain("The order in patch list:\n" + GoValue(list) + "\n doesn't match " +
                          std::string(kSetElementOrder) + " list:\n" + GoValue(order) + "\n"));
    }
    return {};
  }

  // A list with the merge strategy (or a $deleteFromPrimitiveList): primitives as a set,
  // maps by merge key with $patch elements deleting items or replacing the whole list.
  ApiResult<Json> MergeList(const Json& originalList, const Json& patchList, const FieldStrategy* field,
                            bool deleteList, int depth) {
    std::vector<Json> original = items(originalList);
    std::vector<Json> patch = items(patchList);
    // Also makes sure that first is set after the loop below.
    if (original.empty() && patch.empty()) return Json::array();
    const std::string mergeKey(field ? field->mergeKey : std::string_view());
    const std::string_view type = field ? field->type : std::string_view();

    // Items of both lists must share one kind, so testing first alone decides between the set
    // branch and the merge key branch.
    const Json* first = nullptr;
    for (const auto* list : {&original, &patch}) {
      for (const auto& v : *list) {
        if (!first) {
          first = &v;
          if (v.is_array()) return Refuse(unprocessable("lists of lists are not supported"));
        } else if (goKind(v) != goKind(*first)) {
          const Json both = Json::array({originalList, patchList});
          return Refuse(plain("list element types are not identical: " + GoValue(both)));
        }
      }
    }

    std::vector<Json> merged;
    if (!first->is_object()) {
      std::unordered_set<std::string> seen;
      if (deleteList) {
        std::unordered_set<std::string> drop;
        // Primitives are compared by their encoding. Dropping a from a, b, a leaves b, as each
        // copy goes.
        for (const auto& v : patch) drop.insert(DumpJson(v));
        for (auto& v : original) {
          if (!drop.contains(DumpJson(v))) merged.push_back(std::move(v));
        }
        return Json(std::move(merged));
      }
      for (const auto* list : {&original, &patch}) {
        for (const auto& v : *list) {
          // Keeps the first of equal values, also within one list: a, b and b, c make a, b, c.
          if (seen.insert(DumpJson(v)).second) merged.push_back(v);
        }
      }
    } else {
      if (mergeKey.empty()) return Refuse(plain("cannot merge lists without merge key for " + std::string(type)));
      // Runs before the merge, so a deleted live item is gone when the patch's items are added.
      // Deleting a key and naming it again in one patch gives a new item, not a merge with the old
      // one.
      auto special = directiveElements(original, patch, mergeKey);
      if (!special) return Refuse(special.error());
      if (*special) {  // $patch: replace — the patch's items are the list
        auto fresh = Fresh(Json(patch), field, depth);
        if (!fresh) return fresh;
        // The patch's items become the base and patch is emptied, so the loop below has nothing
        // left to merge.
        original = items(*fresh);
        patch.clear();
      }
      merged = original;
      std::unordered_map<std::string, std::size_t> at;
      for (std::size_t i = 0; i < merged.size(); ++i) {
        // try_emplace keeps the first index, so of several live items with the same key the first
        // receives the patch.
        at.try_emplace(ItemIdentity(merged[i], mergeKey), i);
      }
      for (const auto& item : patch) {
        if (!item.contains(mergeKey)) return Refuse(noMergeKey(item, mergeKey));
        const std::string id = ItemIdentity(item, mergeKey);
        if (auto found = at.find(id); found != at.end()) {
          auto m = MergeMap(std::move(merged[found->second]), item, type, depth + 1);
          if (!m) return m;
          merged[found->second] = std::move(*m);
        } else {
          auto m = MergeMap(Json::object(), item, type, depth + 1);
          if (!m) return m;
          // Registered so that a later patch item with the same key merges into this one instead
          // of adding a second.
          at.emplace(id, merged.size());
          merged.push_back(std::move(*m));
        }
      }
      // The loop above checked the patch's items; this catches live items that lack the key.
      for (const auto& v : merged) {
        if (!v.contains(mergeKey)) return Refuse(noMergeKey(v, mergeKey));
      }
    }
    return Json(OrderMergedList(merged, patch, original, mergeKey));
  }

  // Takes the $patch elements out of a patch list: delete removes the live items with the
  // element's merge key value, replace (returned true) makes the remaining patch items the
  // whole list. merge is refused as the server refuses it.
  static ApiResult<bool> directiveElements(std::vector<Json>& original, std::vector<Json>& patch,
                                           const std::string& mergeKey) {
    bool replace = false;
    std::vector<Json> rest;
    for (auto& item : patch) {
      auto d = item.find(kPatchDirective);
      if (d == item.end()) {
        rest.push_back(std::move(item));
        continue;
      }
      if (*d == "delete") {
        auto value = item.find(mergeKey);
        if (value == item.end()) return Refuse(noMergeKey(item, mergeKey));
        // With a and b live, an element that names a leaves b. A value with no live match changes
        // nothing.
        std::erase_if(original, [&](const Json& o) {
          auto ov = o.find(mergeKey);
          return ov != o.end() && *ov == *value;
        });
      } else if (*d == "replace") {
        // There is no early exit, so a later element with a bad directive is still refused.
        replace = true;
      } else if (*d == "merge") {
        return Refuse(plain("merging lists cannot yet be specified in the patch"));
      } else {
        return Refuse(badPatchType(*d, item));
      }
    }
    patch = std::move(rest);
    return replace;
  }
};

}  // namespace

ApiResult<Json> StrategicMergePatch(const Json& original, const Json& patch, std::string_view rootType) {
  return Merger().MergeMap(original, patch, rootType, 0);
}

}  // namespace kube::sim
