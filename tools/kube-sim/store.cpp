#include "store.h"

#include <algorithm>

#include <fmt/format.h>

#include "resource_version.h"
#include "sim_util.h"

namespace kube::sim {

Store::Store(std::size_t historyLimit) : historyLimit_(std::max<std::size_t>(historyLimit, 1)) {}

ObjectPtr Store::lookup(const std::string& storageKey, const std::string& key) const {
  auto b = buckets_.find(storageKey);
  if (b == buckets_.end()) return nullptr;
  auto it = b->second.objects.find(key);
  return it == b->second.objects.end() ? nullptr : it->second;
}

ApiResult<ObjectPtr> Store::Get(const ResourceType& rt, const std::string& ns, const std::string& name) const {
  std::shared_lock lock(mu_);
  auto o = lookup(rt.StorageKey(), objectKey(rt.namespaced ? ns : "", name));
  if (!o) return Refuse(NotFound(rt.GR(), name));
  return o;
}

ApiResult<ListPage> Store::List(const ResourceType& rt, const ListQuery& query) const {
  std::shared_lock lock(mu_);
  ListPage page;
  page.rv = rv_;
  if (!query.resourceVersion.empty() && query.resourceVersion != "0") {
    auto want = ParseRV(query.resourceVersion);
    if (!want) return Refuse(BadRVError(query.resourceVersion));
    if (*want > rv_) return Refuse(TooLargeRVError(*want, rv_));
    if (query.resourceVersionMatch == "Exact" && *want < compactedRV_) {
      return Refuse(Expired(fmt::format("too old resource version: {} ({})", *want, compactedRV_)));
    }
  }
  std::string start;
  if (!query.continueToken.empty()) {
    auto raw = Base64UrlDecode(query.continueToken);
    auto token = raw ? ParseJson(*raw) : Result<Json>(Fail("bad"));
    if (!token || !token->is_object() || !(*token)["rv"].is_number_integer() || !(*token)["start"].is_string()) {
      return Refuse(BadRequest("continue key is not valid: incorrect encoded start resourceVersion (version meta.k8s.io/v1)"));
    }
    auto tokenRV = (*token)["rv"].get<std::uint64_t>();
    if (tokenRV < compactedRV_) {
      return Refuse(Expired(
          "The provided continue parameter is too old to display a consistent list result. You can start a new list "
          "without the continue parameter."));
    }
    start = (*token)["start"].get<std::string>();
    page.rv = tokenRV;
  }
  auto b = buckets_.find(rt.StorageKey());
  if (b == buckets_.end()) return page;
  const auto& objects = b->second.objects;
  const std::string& ns = query.selectors.ns;
  std::string prefix = rt.namespaced && !ns.empty() ? ns + "/" : "";
  auto it = objects.lower_bound(std::max(start, prefix));
  bool plain = query.selectors.labels.Empty() && query.selectors.fields.Empty();
  for (; it != objects.end(); ++it) {
    if (!prefix.empty() && it->first.compare(0, prefix.size(), prefix) != 0) break;
    const StoredObject& o = *it->second;
    if (!query.selectors.Matches(o)) continue;
    if (query.limit > 0 && static_cast<std::int64_t>(page.items.size()) == query.limit) {
      const std::string& last = page.items.back()->ns.empty() || !rt.namespaced
                                    ? page.items.back()->name
                                    : page.items.back()->ns + "/" + page.items.back()->name;
      Json token = {{"v", "meta.k8s.io/v1"}, {"rv", page.rv}, {"start", last + std::string(1, '\0')}};
      page.continueToken = Base64UrlEncode(DumpJson(token));
      if (plain) {
        std::int64_t remaining = 0;
        for (auto r = it; r != objects.end(); ++r) {
          if (!prefix.empty() && r->first.compare(0, prefix.size(), prefix) != 0) break;
          ++remaining;
        }
        page.remaining = remaining;
      }
      break;
    }
    page.items.push_back(it->second);
  }
  return page;
}

std::uint64_t Store::CurrentRV() const {
  std::shared_lock lock(mu_);
  return rv_;
}

std::vector<ObjectPtr> Store::ListStorage(const std::string& storageKey, const std::string& ns) const {
  std::shared_lock lock(mu_);
  std::vector<ObjectPtr> out;
  auto b = buckets_.find(storageKey);
  if (b == buckets_.end()) return out;
  for (const auto& [key, o] : b->second.objects) {
    if (ns.empty() || o->ns == ns) out.push_back(o);
  }
  return out;
}

std::vector<std::pair<std::string, ObjectPtr>> Store::Dependents(const std::string& uid) const {
  std::shared_lock lock(mu_);
  std::vector<std::pair<std::string, ObjectPtr>> out;
  auto it = ownerIndex_.find(uid);
  if (it == ownerIndex_.end()) return out;
  for (const auto& [storageKey, key] : it->second) {
    if (auto o = lookup(storageKey, key)) out.emplace_back(storageKey, o);
  }
  return out;
}

ObjectPtr Store::FindUID(const std::string& uid) const {
  std::shared_lock lock(mu_);
  auto it = uidIndex_.find(uid);
  if (it == uidIndex_.end()) return nullptr;
  return lookup(it->second.first, it->second.second);
}

std::optional<std::string> Store::StorageKeyOfUID(const std::string& uid) const {
  std::shared_lock lock(mu_);
  auto it = uidIndex_.find(uid);
  if (it == uidIndex_.end()) return std::nullopt;
  return it->second.first;
}

bool Store::NamespaceEmpty(const std::string& ns) const {
  std::shared_lock lock(mu_);
  for (const auto& [storageKey, bucket] : buckets_) {
    if (storageKey == "/namespaces") continue;
    auto it = bucket.objects.lower_bound(ns + "/");
    if (it != bucket.objects.end() && it->first.compare(0, ns.size() + 1, ns + "/") == 0) return false;
  }
  return true;
}

void Store::DropStorage(const std::string& storageKey) {
  std::unique_lock lock(mu_);
  auto b = buckets_.find(storageKey);
  if (b != buckets_.end()) {
    for (const auto& [key, o] : b->second.objects) indexOwners(storageKey, o, nullptr);
    buckets_.erase(b);
  }
  if (auto w = watchers_.find(storageKey); w != watchers_.end()) {
    for (const auto& x : w->second) x->Close();
    watchers_.erase(w);
  }
}

}  // namespace kube::sim
