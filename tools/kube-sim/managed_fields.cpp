/*
 * Works out which manager owns which fields of an object after an update and writes the answer to
 * metadata.managedFields. RecordUpdate drives it: it decodes the entries sent by the client or
 * stored on the old object, compares the tracked fields before and after, moves the changed paths
 * to the writer's entry, then prunes, caps and encodes the result. The functions work on their
 * arguments alone and keep nothing between calls.
 */
#include "managed_fields.h"

#include <algorithm>
#include <map>

#include "sim_util.h"

namespace kube::sim {

namespace {

// True for [] and [{}], the two ways to ask for a clear; null, [{}, {}] and a list with a filled
// entry are not resets.
bool isReset(const Json& sent) {
  if (!sent.is_array()) return false;
  if (sent.empty()) return true;
  return sent.size() == 1 && sent[0].is_object() && sent[0].empty();
}

// The name list applies only to paths of exactly two elements under f:metadata: f:metadata, f:name
// goes, while f:metadata, f:labels, f:app and f:spec, f:name stay. Longer paths go only when they
// lie below f:managedFields. The empty path goes too, which lets a caller read p[0] afterwards.
bool strippedMeta(const FieldPath& p) {
  if (p.empty()) return true;
  if (p.size() == 1) return p[0] == "f:apiVersion" || p[0] == "f:kind" || p[0] == "f:metadata";
  if (p.size() == 2 && p[0] == "f:metadata") {
    static const char* kStripped[] = {"f:name",       "f:namespace",     "f:creationTimestamp",
                                      "f:selfLink",   "f:uid",           "f:clusterName",
                                      "f:generation", "f:managedFields", "f:resourceVersion"};
    return std::any_of(std::begin(kStripped), std::end(kStripped), [&](const char* s) { return p[1] == s; });
  }
  return p[0] == "f:metadata" && p[1] == "f:managedFields";
}

const Json* managedFieldsOf(const Json& object) { return NestedField(object, {"metadata", "managedFields"}); }

}  // namespace

// Both operations are known to be equal when the last line runs, so testing one is enough. An
// applier moving from v1beta1 to v1 keeps its entry; an updater doing so gets a second one.
bool ManagedFieldsEntry::SameManager(const ManagedFieldsEntry& other) const {
  return manager == other.manager && operation == other.operation && subresource == other.subresource &&
         (operation == "Apply" || apiVersion == other.apiVersion);
}

// All or nothing: one bad entry refuses the whole list, while null counts as an empty list.
ApiResult<ManagedFields> DecodeManagedFields(const Json& list) {
  ManagedFields out;
  if (list.is_null()) return out;
  if (!list.is_array()) return Refuse(BadRequest("managedFields must be a list"));
  for (const auto& e : list) {
    if (!e.is_object()) return Refuse(BadRequest("a managedFields entry must be a map"));
    ManagedFieldsEntry entry;
    // A key that is absent or not a string reads as empty text. For operation and fieldsType that
    // fails the checks below; for the others it is accepted.
    auto str = [&](const char* key) {
      auto it = e.find(key);
      return it != e.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    entry.manager = str("manager");
    entry.operation = str("operation");
    entry.apiVersion = str("apiVersion");
    entry.time = str("time");
    entry.subresource = str("subresource");
    if (entry.operation != "Apply" && entry.operation != "Update") {
      return Refuse(BadRequest("invalid managedFields operation \"" + entry.operation + "\""));
    }
    if (str("fieldsType") != "FieldsV1") return Refuse(BadRequest("invalid fieldsType \"" + str("fieldsType") + "\""));
    auto set = FieldSet::FromFieldsV1(e.contains("fieldsV1") ? e["fieldsV1"] : Json::object());
    if (!set) return Refuse(set.error());
    entry.fields = std::move(*set);
    out.push_back(std::move(entry));
  }
  return out;
}

// Takes its argument by value, so sorting leaves the caller's order alone. Appliers come first
// because "Apply" sorts before "Update" as text.
Json EncodeManagedFields(ManagedFields fields) {
  std::stable_sort(fields.begin(), fields.end(), [](const ManagedFieldsEntry& p, const ManagedFieldsEntry& q) {
    if (p.operation != q.operation) return p.operation < q.operation;
    // RFC 3339 times at one precision in UTC sort as text; an entry without one counts as 0.
    if (p.time != q.time) return p.time < q.time;
    if (p.manager != q.manager) return p.manager < q.manager;
    if (p.apiVersion != q.apiVersion) return p.apiVersion < q.apiVersion;
    return p.subresource < q.subresource;
  });
  Json out = Json::array();
  for (const auto& f : fields) {
    Json e = {{"manager", f.manager},
              {"operation", f.operation},
              {"apiVersion", f.apiVersion},
              {"fieldsType", "FieldsV1"},
              {"fieldsV1", f.fields.ToFieldsV1()}};
    // Left out when empty; DecodeManagedFields reads a missing key back as empty text.
    if (!f.time.empty()) e["time"] = f.time;
    if (!f.subresource.empty()) e["subresource"] = f.subresource;
    out.push_back(std::move(e));
  }
  return out;
}

FieldValues TrackedFields(const Json& object, const ResourceType& rt, const std::string& subresource) {
  FieldValues all = CollectFields(object, FieldType::ForObject(rt));
  // strippedMeta has to run first, as it also drops the empty path, on which p[0] could not be
  // read. For a type with status, a write through "status" keeps only f:status paths, so a label
  // changed there is not tracked; other writes keep everything but those.
  std::erase_if(all, [&](const auto& kv) {
    const FieldPath& p = kv.first;
    if (strippedMeta(p)) return true;
    if (!rt.hasStatus) return false;
    bool underStatus = p[0] == "f:status";
    return subresource == "status" ? !underStatus : underStatus;
  });
  return all;
}

void RecordUpdate(const ResourceType& rt, const Json* old, Json& next, const Json* sent,
                  const FieldManagerRequest& request) {
  Json& meta = next["metadata"];
  // A reset ends here: the list goes, and this write is not recorded either.
  if (sent && isReset(*sent)) {
    meta.erase("managedFields");
    return;
  }
  ManagedFields managed;
  bool fromSent = false;
  // A sent list that is null or does not decode falls through to the stored entries, so it neither
  // clears ownership nor fails the write.
  if (sent && request.subresource.empty()) {
    if (auto decoded = DecodeManagedFields(*sent); decoded && !decoded->empty()) {
      managed = std::move(*decoded);
      fromSent = true;
    }
  }
  if (!fromSent && old) {
    // Entries the server cannot read are dropped rather than failing the write.
    if (const Json* stored = managedFieldsOf(*old)) {
      if (auto decoded = DecodeManagedFields(*stored)) managed = std::move(*decoded);
    }
  }
  meta.erase("managedFields");
  // A named object rather than a temporary lets the conditional below read old in place instead of
  // copying it.
  const Json empty = Json::object();
  FieldComparison diff = CompareFields(TrackedFields(old ? *old : empty, rt, request.subresource),
                                       TrackedFields(next, rt, request.subresource));
  FieldSet taken = diff.added.Union(diff.modified);
  // Taken paths leave every entry, the writer's own included, and the writer gets them back below.
  // If A owns f:spec, f:replicas and B changes it, A loses the path and B gains it.
  for (auto& e : managed) e.fields = e.fields.Difference(taken).Difference(diff.removed);
  // A write that adds or changes nothing makes no entry and leaves the writer's time as it was.
  if (!taken.Empty()) {
    ManagedFieldsEntry mine{request.manager, "Update", request.apiVersion, NowTime(), request.subresource, {}};
    auto it = std::find_if(managed.begin(), managed.end(), [&](const auto& e) { return e.SameManager(mine); });
    if (it != managed.end()) {
      it->fields = it->fields.Union(taken);
      it->time = mine.time;
    } else {
      mine.fields = std::move(taken);
      managed.push_back(std::move(mine));
    }
  }
  // Entries left owning nothing disappear, including those the client sent empty; when none
  // remain, the key itself stays absent.
  std::erase_if(managed, [](const auto& e) { return e.fields.Empty(); });
  CapUpdateManagers(managed);
  if (!managed.empty()) meta["managedFields"] = EncodeManagedFields(std::move(managed));
}

// Folds from oldest to newest, and only entries of the same apiVersion. With 12 updaters at v1 and
// none folded before, the oldest becomes the bucket, the next two join it, left goes 12, 11, 10
// and the walk stops.
void CapUpdateManagers(ManagedFields& fields) {
  std::vector<std::size_t> updaters;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].operation == "Update") updaters.push_back(i);
  }
  if (updaters.size() <= kMaxUpdateManagers) return;
  std::stable_sort(updaters.begin(), updaters.end(),
                   [&](std::size_t a, std::size_t b) { return fields[a].time < fields[b].time; });
  // The first updater of each version becomes that version's bucket once a second one joins.
  std::map<std::string, std::size_t> bucketOf;
  // A bucket from an earlier fold is registered up front, so that this fold joins it rather than
  // opening a second one for the same version.
  for (std::size_t i : updaters) {
    if (fields[i].manager == "ancient-changes" && fields[i].subresource.empty())
      bucketOf.emplace(fields[i].apiVersion, i);
  }
  // Merged entries are only marked during the walk: updaters and bucketOf hold indexes into
  // fields, which erasing would shift.
  std::vector<bool> merged(fields.size(), false);
  std::size_t left = updaters.size();
  for (std::size_t k = 0; k < updaters.size() && left > kMaxUpdateManagers; ++k) {
    ManagedFieldsEntry& e = fields[updaters[k]];
    auto [it, first] = bucketOf.emplace(e.apiVersion, updaters[k]);
    if (first || it->second == updaters[k]) continue;
    ManagedFieldsEntry& bucket = fields[it->second];
    bucket.manager = "ancient-changes";
    bucket.subresource.clear();
    bucket.fields = bucket.fields.Union(e.fields);
    bucket.time = e.time;  // the later of the two
    merged[updaters[k]] = true;
    --left;
  }
  ManagedFields kept;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!merged[i]) kept.push_back(std::move(fields[i]));
  }
  fields = std::move(kept);
}

// Turns "agent/1.0 (linux)" into "agent"; without a slash, find gives npos and the whole text is
// the name.
std::string ManagerFromUserAgent(const std::string& userAgent) { return userAgent.substr(0, userAgent.find('/')); }

}  // namespace kube::sim
