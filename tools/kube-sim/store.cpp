/*
 * The read side of the store, plus dropping a whole storage key. Objects live in one ordered map
 * per storage key, and side indexes lead from a uid, or an owner's uid, back to a storage key and
 * object key. Each public method here takes the store lock itself, shared for reads and exclusive
 * for DropStorage, while lookup expects it to be held already. List can also read at an earlier
 * revision, by laying the older states taken from the event history over the live objects.
 */
#include "store.h"

#include <algorithm>
#include <tuple>

#include <fmt/format.h>

#include "resource_version.h"
#include "sim_util.h"

namespace kube::sim {

Store::Store(std::size_t historyLimit) : history_limit_(std::max<std::size_t>(historyLimit, 1)) {}

// An unknown storage key and an unknown object both give null, so callers can't tell them apart.
ObjectPtr Store::lookup(const std::string& storageKey, const std::string& key) const {
  auto b = buckets_.find(storageKey);
  if (b == buckets_.end()) return nullptr;
  auto it = b->second.objects.find(key);
  return it == b->second.objects.end() ? nullptr : it->second;
}

ApiResult<ObjectPtr> Store::Get(const ResourceType& rt, const std::string& ns, const std::string& name) const {
  kube::ReaderLock lock(mu_);
  // The namespace of a cluster-scoped type is ignored, since such objects are keyed by their bare
  // name.
  auto o = lookup(rt.StorageKey(), objectKey(rt.namespaced ? ns : "", name));
  if (!o) return Refuse(NotFound(rt.GR(), name));
  return o;
}

namespace {

// The API server's texts for a list whose revision the storage has compacted away.
constexpr std::string_view kListExpired = "The resourceVersion for the provided list is too old.";
constexpr std::string_view kContinueExpired =
    "The provided continue parameter is too old to display a consistent list result. You can start a new list "
    "without the continue parameter.";
constexpr std::string_view kInconsistentContinue =
    "The provided continue parameter is too old to display a consistent list result. You can start a new list "
    "without the continue parameter, or use the continue token in this response to retrieve the remainder of the "
    "results. Continuing with the provided token results in an inconsistent list - objects that were created, "
    "modified, or deleted between the time the first chunk was returned and now may show up in the list.";

// A continue token as the API server encodes it: the revision the list reads at (-1: the
// latest, after the first page's revision was compacted) and the key to start from.
std::string encodeContinue(std::int64_t rv, const std::string& start) {
  return Base64UrlEncode(DumpJson(Json{{"v", "meta.k8s.io/v1"}, {"rv", rv}, {"start", start}}));
}

}  // namespace

// Builds one page under a single shared lock, so the page is consistent. It first settles the
// revision `at`, then the key to start from, and then walks live and older objects together in key
// order until the limit is reached.
ApiResult<ListPage> Store::List(const ResourceType& rt, const ListQuery& query) const {
  kube::ReaderLock lock(mu_);
  ListPage page;
  page.rv = rv_;
  // The revision the list reads at, as the storage layer picks it: a continue token's own,
  // or the one asked for when it must match exactly (also the old meaning of a
  // resourceVersion with a limit); otherwise the latest.
  std::uint64_t at = rv_;
  // "0" accepts any revision and is served at the latest. It also skips the check against continue
  // below, so "0" may accompany a token.
  if (!query.resourceVersion.empty() && query.resourceVersion != "0") {
    auto want = ParseRV(query.resourceVersion);
    if (!want) return Refuse(BadRVError(query.resourceVersion));
    if (!query.continueToken.empty()) {
      return Refuse(BadRequest("specifying resource version is not allowed when using continue"));
    }
    if (*want > rv_) return Refuse(TooLargeRVError(*want, rv_));
    // Without an exact match the latest revision will do, being at least as new as the one asked
    // for. With rv_ at 50, resourceVersion 40 and limit 10 read at 40; the same request without a
    // limit reads at 50.
    if (query.resourceVersionMatch == "Exact" || (query.resourceVersionMatch.empty() && query.limit > 0)) {
      // A read at compacted_rv_ itself still works, because the history holds every event after
      // it; hence < and not <=.
      if (*want < compacted_rv_) return Refuse(Expired(std::string(kListExpired)));
      at = *want;
    }
  }
  std::string start;
  if (!query.continueToken.empty()) {
    auto raw = Base64UrlDecode(query.continueToken);
    // Undecodable base64 is turned into a failed Result, so it gets the same refusal as bad JSON.
    // The object test must come before the lookups by key, and a missing field then fails its type
    // test.
    auto token = raw ? ParseJson(*raw) : Result<Json>(Fail("bad"));
    if (!token || !token->is_object() || !(*token)["rv"].is_number_integer() || (*token)["rv"] == 0 ||
        !(*token)["start"].is_string()) {
      return Refuse(
          BadRequest("continue key is not valid: incorrect encoded start resourceVersion (version meta.k8s.io/v1)"));
    }
    start = (*token)["start"].get<std::string>();
    auto tokenRV = (*token)["rv"].get<std::int64_t>();
    // A negative revision leaves `at` at the latest. If that page is cut short as well, its token
    // names this real revision, so the pages after it are consistent with each other again.
    if (tokenRV > 0) {
      if (static_cast<std::uint64_t>(tokenRV) > rv_) {
        return Refuse(TooLargeRVError(static_cast<std::uint64_t>(tokenRV), rv_));
      }
      if (static_cast<std::uint64_t>(tokenRV) < compacted_rv_) {
        // The rest can still be had, read at the latest revision, with a token saying so.
        ApiError e = Expired(std::string(kInconsistentContinue));
        e.status["metadata"]["continue"] = encodeContinue(-1, start);
        return Refuse(std::move(e));
      }
      at = static_cast<std::uint64_t>(tokenRV);
    }
  }
  page.rv = at;
  auto b = buckets_.find(rt.StorageKey());
  static const std::map<std::string, ObjectPtr> kNone;
  // A storage key without a bucket lists as empty rather than failing. The static map gives the
  // reference something that outlives this statement.
  const auto& objects = b == buckets_.end() ? kNone : b->second.objects;
  // What changed since `at`: the older state of each key (null: absent then) over the live one.
  const auto then = at < rv_ ? changedSince(rt.StorageKey(), at) : std::map<std::string, ObjectPtr>{};
  const std::string& ns = query.selectors.ns;
  // The slash keeps namespace "a" from matching the keys of "ab".
  std::string prefix = rt.namespaced && !ns.empty() ? ns + "/" : "";
  // Starts at the later of the token's key and the namespace's first possible key, so a token
  // can't lead the walk to keys before the namespace.
  const std::string from = std::max(start, prefix);
  auto live = objects.lower_bound(from);
  auto old = then.lower_bound(from);
  // The next object of the view at `at`, in key order; null at the end.
  auto next = [&]() -> std::pair<const std::string*, ObjectPtr> {
    while (live != objects.end() || old != then.end()) {
      // On equal keys the older state wins, and the live entry is stepped over below so that the
      // object isn't listed twice. Say x was modified and y created after `at`, and z is
      // unchanged: x comes out in its old state, y is null and skipped, z comes from the live map.
      // A deleted object appears just in `then`.
      bool takeOld = live == objects.end() || (old != then.end() && old->first <= live->first);
      const std::string* key = takeOld ? &old->first : &live->first;
      ObjectPtr o = takeOld ? old->second : live->second;
      if (takeOld && live != objects.end() && live->first == old->first) ++live;
      ++(takeOld ? old : live);
      // Keys are sorted and the walk began at or after the prefix, so the first key without it
      // ends the namespace.
      if (!prefix.empty() && key->compare(0, prefix.size(), prefix) != 0) return {nullptr, nullptr};
      if (o) return {key, o};
    }
    return {nullptr, nullptr};
  };
  // The remaining count is given just for lists without label or field selectors; the walk that
  // counts does not test for matches.
  bool plain = query.selectors.labels.Empty() && query.selectors.fields.Empty();
  std::string lastKey;
  for (auto [key, o] = next(); key; std::tie(key, o) = next()) {
    if (!query.selectors.Matches(*o)) continue;
    // Tested once a further match is in hand, so a list that exactly fills the limit gets no
    // token. A limit of 0 or less means no limit.
    if (query.limit > 0 && static_cast<std::int64_t>(page.items.size()) == query.limit) {
      // The last key plus a NUL byte is the smallest string after that key, so lower_bound resumes
      // right behind it. With limit 2 and objects a, b and c, the page holds a and b, the token
      // starts at "b\0", and remaining is 1, counting the c already fetched.
      page.continueToken = encodeContinue(static_cast<std::int64_t>(at), lastKey + std::string(1, '\0'));
      if (plain) {
        std::int64_t remaining = 1;
        while (next().first) ++remaining;
        page.remaining = remaining;
      }
      break;
    }
    lastKey = *key;
    page.items.push_back(std::move(o));
  }
  return page;
}

std::uint64_t Store::CurrentRV() const {
  kube::ReaderLock lock(mu_);
  return rv_;
}

// Returns objects in key order; an empty ns selects every namespace.
std::vector<ObjectPtr> Store::ListStorage(const std::string& storageKey, const std::string& ns) const {
  kube::ReaderLock lock(mu_);
  std::vector<ObjectPtr> out;
  auto b = buckets_.find(storageKey);
  if (b == buckets_.end()) return out;
  for (const auto& [key, o] : b->second.objects) {
    if (ns.empty() || o->ns == ns) out.push_back(o);
  }
  return out;
}

std::vector<std::pair<std::string, ObjectPtr>> Store::Dependents(const std::string& uid) const {
  kube::ReaderLock lock(mu_);
  std::vector<std::pair<std::string, ObjectPtr>> out;
  auto it = owner_index_.find(uid);
  if (it == owner_index_.end()) return out;
  for (const auto& [storageKey, key] : it->second) {
    // Index entries whose object can't be found are skipped, so the result never holds a null.
    if (auto o = lookup(storageKey, key)) out.emplace_back(storageKey, o);
  }
  return out;
}

ObjectPtr Store::FindUID(const std::string& uid) const {
  kube::ReaderLock lock(mu_);
  auto it = uid_index_.find(uid);
  if (it == uid_index_.end()) return nullptr;
  return lookup(it->second.first, it->second.second);
}

std::optional<std::string> Store::StorageKeyOfUID(const std::string& uid) const {
  kube::ReaderLock lock(mu_);
  auto it = uid_index_.find(uid);
  if (it == uid_index_.end()) return std::nullopt;
  return it->second.first;
}

bool Store::NamespaceEmpty(const std::string& ns) const {
  kube::ReaderLock lock(mu_);
  for (const auto& [storageKey, bucket] : buckets_) {
    // Namespace objects are keyed by bare name, so none of them lies inside a namespace.
    if (storageKey == "/namespaces") continue;
    // One search per bucket is enough: if any key starts with "ns/", the first key not below "ns/"
    // does. For "a" the search may land on "ab/x", which the comparison then rejects.
    auto it = bucket.objects.lower_bound(ns + "/");
    if (it != bucket.objects.end() && it->first.compare(0, ns.size() + 1, ns + "/") == 0) return false;
  }
  return true;
}

void Store::DropStorage(const std::string& storageKey) {
  kube::WriterLock lock(mu_);
  auto b = buckets_.find(storageKey);
  if (b != buckets_.end()) {
    // Must run before the erase, since the loop reads the objects from the bucket and the index
    // would otherwise keep entries for them.
    for (const auto& [key, o] : b->second.objects) indexOwners(storageKey, o, nullptr);
    buckets_.erase(b);
  }
  if (auto w = watchers_.find(storageKey); w != watchers_.end()) {
    // Watches on this storage key are closed, not sent deletions; rv_ stays as it is.
    for (const auto& x : w->second) x->Close();
    watchers_.erase(w);
  }
}

}  // namespace kube::sim
