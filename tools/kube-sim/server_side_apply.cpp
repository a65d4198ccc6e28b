/*
 * Merges an applied configuration into a live object and works out who owns which field
 * afterwards. ServerSideApply checks the configuration, merges it, drops fields the applier set
 * before and no longer names, then compares the result with the starting object to find conflicts
 * with other managers. The merge recurses between merged for maps and mergeList for lists, both
 * guided by the FieldType of the place they are at. Nothing is stored here: the caller receives
 * the new object with its managedFields, or an error.
 */
#include "server_side_apply.h"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "sim_util.h"

namespace kube::sim {

namespace {

// Declared ahead because mergeList and merged call each other.
Json merged(const Json& live, const Json& config, const FieldType& t, int depth);

// What config brings where live has nothing: a null in an applied object only ever
// removes, so none is stored.
Json withoutNulls(const Json& config, int depth) {
  // Past the depth limit the value is taken as it stands, nulls included, which bounds the
  // recursion.
  if (depth > kMaxJsonDepth) return config;
  if (config.is_object()) {
    Json out = Json::object();
    for (const auto& [key, value] : config.items()) {
      if (!value.is_null()) out[key] = withoutNulls(value, depth + 1);
    }
    return out;
  }
  if (config.is_array()) {
    Json out = Json::array();
    // Only null members of objects are dropped; a null list item stays, so the list keeps its
    // length.
    for (const auto& item : config) out.push_back(withoutNulls(item, depth + 1));
    return out;
  }
  return config;
}

// Items of an associative list merge by key, in the order the server's merge gives: live
// items that config does not name keep their places; config's items come in config's
// order, each new one just before the next item config shares with live.
Json mergeList(const Json& live, const Json& config, const FieldType& t, int depth) {
  // An atomic list is replaced as a whole, and live items that config lacks are lost.
  if (t.List() == FieldType::ListKind::Atomic) return withoutNulls(config, depth);
  std::vector<std::string> liveKeys;
  std::vector<std::string> configKeys;
  std::map<std::string, std::size_t> inLive;
  std::map<std::string, std::size_t> inConfig;
  for (const auto& item : live) {
    liveKeys.push_back(ListItemElement(item, t));
    // emplace keeps the first index when a key repeats.
    inLive.emplace(liveKeys.back(), liveKeys.size() - 1);
  }
  for (const auto& item : config) {
    configKeys.push_back(ListItemElement(item, t));
    inConfig.emplace(configKeys.back(), configKeys.size() - 1);
  }
  std::vector<std::string> shared;  // config's items that live has, in config's order
  for (const auto& k : configKeys) {
    if (inLive.contains(k)) shared.push_back(k);
  }
  std::size_t nextShared = 0;
  std::set<std::string> taken;
  // Emits config's item j, merged with its live counterpart wherever that sits in the live list,
  // and moves nextShared on once the awaited shared item is out.
  auto takeConfig = [&](std::size_t j, Json& out) {
    const std::string& k = configKeys[j];
    taken.insert(k);
    auto l = inLive.find(k);
    if (l == inLive.end()) {
      out.push_back(withoutNulls(config[j], depth + 1));
    } else if (t.List() == FieldType::ListKind::Map) {
      out.push_back(merged(live[l->second], config[j], t.Items(), depth + 1));
    } else {
      out.push_back(config[j]);
    }
    if (nextShared < shared.size() && shared[nextShared] == k) ++nextShared;
  };
  Json out = Json::array();
  std::size_t i = 0;
  std::size_t j = 0;
  // Live [a, b] with config [x, b] gives [a, x, b]: a is live only, b waits while x is taken, then
  // both sides meet at b. Live [a, b, c] with config [c, x, a] gives [b, c, x, a]: a is passed
  // over at first because c is the next shared item, and comes out later from config.
  while (i < liveKeys.size() || j < configKeys.size()) {
    if (i < liveKeys.size() && j < configKeys.size() && liveKeys[i] == configKeys[j]) {
      takeConfig(j, out);
      ++i;
      ++j;
      continue;
    }
    if (i < liveKeys.size()) {
      const std::string& k = liveKeys[i];
      if (!inConfig.contains(k)) {
        out.push_back(live[i]);
        ++i;
        continue;
      }
      // A shared item config names later than the next one it shares waits for config.
      if (taken.contains(k) || (nextShared < shared.size() && shared[nextShared] != k)) {
        ++i;
        continue;
      }
    }
    if (j < configKeys.size()) {
      takeConfig(j, out);
      ++j;
    } else {
      ++i;
    }
  }
  return out;
}

// Live members that config does not name survive, and a null in config erases the live one. Atomic
// maps and values of differing kinds are replaced by config; lists go to mergeList.
Json merged(const Json& live, const Json& config, const FieldType& t, int depth) {
  if (depth > kMaxJsonDepth) return config;
  if (live.is_object() && config.is_object() && !t.AtomicMap()) {
    Json out = live;
    for (const auto& [key, value] : config.items()) {
      if (value.is_null()) {
        out.erase(key);
      } else if (auto it = live.find(key); it != live.end()) {
        out[key] = merged(*it, value, t.Field(key), depth + 1);
      } else {
        out[key] = withoutNulls(value, depth + 1);
      }
    }
    return out;
  }
  if (live.is_array() && config.is_array()) return mergeList(live, config, t, depth);
  return withoutNulls(config, depth);
}

// Removes one member from the object, and the maps and lists that removing it empties.
void removeField(Json& object, const FieldType& root, const FieldPath& path) {
  // way[i] is the node reached after i path steps and types[i] its type. The first loop changes
  // nothing, so the pointers stay valid until the removal below, and a path that does not exist
  // returns with the object untouched.
  std::vector<Json*> way{&object};
  std::vector<FieldType> types{root};
  for (const auto& e : path) {
    Json& node = *way.back();
    const FieldType& t = types.back();
    Json* next = nullptr;
    if (e.starts_with("f:") && node.is_object()) {
      auto it = node.find(e.substr(2));
      if (it != node.end()) next = &*it;
      types.push_back(t.Field(e.substr(2)));
    } else if (node.is_array()) {
      for (auto& item : node) {
        if (ListItemElement(item, t) == e) next = &item;
      }
      types.push_back(t.Items());
    }
    if (!next) return;
    way.push_back(next);
  }
  // Works from the deepest step upwards. The addressed member goes unconditionally, each container
  // above it only if it is now empty: removing the sole label drops labels too, but metadata stays
  // while it still has a name. The root object itself is never removed.
  for (std::size_t i = path.size(); i > 0; --i) {
    Json& parent = *way[i - 1];
    const std::string& e = path[i - 1];
    if (i < path.size() && !(way[i]->empty() && (way[i]->is_object() || way[i]->is_array()))) break;
    if (parent.is_object()) {
      parent.erase(e.substr(2));
    } else {
      const FieldType& t = types[i - 1];
      for (std::size_t j = 0; j < parent.size(); ++j) {
        if (ListItemElement(parent[j], t) == e) {
          parent.erase(j);
          break;
        }
      }
    }
  }
}

// How the server names a manager in a conflict.
std::string managerName(const ManagedFieldsEntry& e) {
  // An Update by kubectl through scale at apps/v1 reads: "kubectl" with subresource "scale" using
  // apps/v1.
  std::string out = "\"" + e.manager + "\"";
  if (!e.subresource.empty()) out += " with subresource \"" + e.subresource + "\"";
  if (e.operation == "Update") out += " using " + e.apiVersion;
  return out;
}

ApiError conflictError(const std::vector<std::pair<std::string, std::string>>& conflicts) {
  Json causes = Json::array();
  for (const auto& [manager, field] : conflicts) {
    causes.push_back({{"reason", "FieldManagerConflict"}, {"message", "conflict with " + manager}, {"field", field}});
  }
  std::string message;
  if (conflicts.size() == 1) {
    message =
        fmt::format("Apply failed with 1 conflict: conflict with {}: {}", conflicts[0].first, conflicts[0].second);
  } else {
    // A heading is written whenever the manager changes, so conflicts must arrive grouped by
    // manager; ServerSideApply sorts them for this.
    std::vector<std::string> lines;
    std::string current;
    for (const auto& [manager, field] : conflicts) {
      if (manager != current || lines.empty()) lines.push_back("conflicts with " + manager + ":");
      current = manager;
      lines.push_back("- " + field);
    }
    std::string joined;
    for (const auto& l : lines) joined += (joined.empty() ? "" : "\n") + l;
    message = fmt::format("Apply failed with {} conflicts: {}", conflicts.size(), joined);
  }
  return MakeStatusError(409, "Conflict", message, Json{{"causes", causes}});
}

}  // namespace

// live is null when the object does not exist yet, and the merge then starts from an empty object.
// force lets the applier take fields from other managers instead of failing with a 409.
ApiResult<Json> ServerSideApply(const ResourceType& rt, const Json* live, const Json& config,
                                const FieldManagerRequest& request, bool force) {
  if (!config.is_object()) return Refuse(BadRequest("the apply patch must be a map"));
  if (const std::string v = config.value("apiVersion", ""); v != request.apiVersion) {
    return Refuse(
        BadRequest(fmt::format("Incorrect version specified in apply patch. Specified patch version: {}, expected: {}",
                               v, request.apiVersion)));
  }
  if (const Json* mf = NestedField(config, {"metadata", "managedFields"}); mf && !mf->is_null()) {
    return Refuse(BadRequest("metadata.managedFields must be nil"));
  }
  const FieldType type = FieldType::ForObject(rt);
  if (auto faults = ListKeyErrors(config, type); !faults.empty()) {
    // The server's typed conversion of the patch fails with a plain error, which it serves
    // as a 500 without a reason.
    std::string joined = faults[0];
    if (faults.size() > 1) {
      joined = "errors:";
      for (const auto& f : faults) joined += "\n  " + f;
    }
    const std::string& v = request.apiVersion;
    // A version without a group is printed with a leading slash, so v1 becomes /v1.
    const std::string gv = v.find('/') == std::string::npos ? "/" + v : v;
    return Refuse(MakeStatusError(
        500, "",
        fmt::format("failed to create typed patch object ({}, Kind={}): {}", gv, config.value("kind", ""), joined)));
  }
  Json before = live ? *live : Json::object();
  ManagedFields managed;
  if (const Json* stored = NestedField(before, {"metadata", "managedFields"})) {
    auto decoded = DecodeManagedFields(*stored);
    if (!decoded)
      return Refuse(Internal("failed to decode managed fields: " + decoded.error().status.value("message", "")));
    managed = std::move(*decoded);
  }
  // Ownership records must not take part in the merge or the comparisons. They can go only now, as
  // stored pointed into this object while it was decoded.
  if (before.contains("metadata")) before["metadata"].erase("managedFields");

  Json next = merged(before, config, type, 0);

  // The applier's fields are now exactly what it applied.
  ManagedFieldsEntry mine{request.manager, "Apply", request.apiVersion, "", request.subresource, {}};
  // Ownership comes from config rather than the merged result, so live fields the applier did not
  // name are not claimed.
  mine.fields = SetOf(TrackedFields(config, rt, request.subresource));
  FieldSet lastApplied;
  auto own = std::find_if(managed.begin(), managed.end(), [&](const auto& e) { return e.SameManager(mine); });
  if (own != managed.end()) {
    lastApplied = std::move(own->fields);
    mine.time = own->time;
    // The old entry has to leave managed before the union below, or its former fields would still
    // count as owned and never be removed.
    managed.erase(own);
  }

  // What it applied before and applies no more goes, unless someone else still owns it.
  FieldSet owned = mine.fields;
  for (const auto& e : managed) owned = owned.Union(e.fields);
  lastApplied.Difference(owned).ForEach([&](const FieldPath& p) {
    // A path with owned fields beneath it is kept as well, since removeField would take the whole
    // subtree.
    if (!owned.HasWithin(p)) removeField(next, type, p);
  });

  // Compared after the removals, so that dropped fields show up in diff.removed.
  FieldComparison diff =
      CompareFields(TrackedFields(before, rt, request.subresource), TrackedFields(next, rt, request.subresource));
  // Only changed values can conflict. If another manager owns replicas at 3, applying 3 makes both
  // owners, while applying 5 is a conflict.
  FieldSet changed = diff.modified.Union(diff.added);
  std::vector<std::pair<std::string, std::string>> conflicts;
  // Sorts names paired with indexes, leaving the order of managed itself alone.
  std::vector<std::pair<std::string, std::size_t>> byManager;
  for (std::size_t i = 0; i < managed.size(); ++i) byManager.emplace_back(managerName(managed[i]), i);
  std::sort(byManager.begin(), byManager.end());
  for (const auto& [name, i] : byManager) {
    managed[i].fields.Intersection(changed).ForEach(
        [&](const FieldPath& p) { conflicts.emplace_back(name, FieldPathString(p)); });
  }
  if (!conflicts.empty() && !force) return Refuse(conflictError(conflicts));
  // Reached without conflicts or with force. Forced fields leave their previous owners, and
  // removed fields leave every other entry.
  for (auto& e : managed) e.fields = e.fields.Difference(changed).Difference(diff.removed);

  // Must run before managedFields is written into next, which would make the two differ. An apply
  // that changes no content keeps its earlier time.
  if (!DeepEqual(before, next)) mine.time = NowTime();
  managed.push_back(std::move(mine));
  // An entry left without fields disappears, including the applier's own when config tracks
  // nothing.
  std::erase_if(managed, [](const auto& e) { return e.fields.Empty(); });
  CapUpdateManagers(managed);
  // Metadata that is missing or not an object becomes an empty one, so that managedFields can be
  // set or erased below.
  if (!next.contains("metadata") || !next["metadata"].is_object()) next["metadata"] = Json::object();
  if (managed.empty()) {
    next["metadata"].erase("managedFields");
  } else {
    next["metadata"]["managedFields"] = EncodeManagedFields(std::move(managed));
  }
  return next;
}

}  // namespace kube::sim
