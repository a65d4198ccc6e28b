/*
 * Resolves kinds to resources through a per-group-version cache filled from discovery. Mapping
 * settles an empty version first, then looks in known_, and on a miss fetches the whole group
 * version and replaces its entry. mu_ guards only the map and is not held across a discovery call,
 * so a slow server does not block lookups of kinds already known.
 */
#include "kube/client/rest_mapper.h"

#include <fmt/format.h>

namespace kube {

std::string StoredNamespace(const Context& ctx, RESTMapper& mapper, const GroupVersionKind& gvk, std::string ns) {
  if (ns.empty()) return ns;
  auto mapping = mapper.Mapping(ctx, gvk);
  // Only a successful mapping to a cluster-scoped kind clears ns; a failed lookup leaves it as
  // given.
  if (mapping && !mapping->namespaced) ns.clear();
  return ns;
}

Error NoKindMatchError(const GroupVersionKind& gvk) {
  if (gvk.version.empty()) {
    return Error(fmt::format("no matches for kind \"{}\" in group \"{}\"", gvk.kind, gvk.group), ErrorKind::NotFound);
  }
  return Error(fmt::format("no matches for kind \"{}\" in version \"{}\"", gvk.kind, gvk.GV().String()),
               ErrorKind::NotFound);
}

Result<std::string> DynamicRESTMapper::preferredVersion(const Context& ctx, const std::string& group,
                                                        const std::string& kind) {
  auto groups = discovery_->ServerGroups(ctx);
  if (!groups) return Fail(Wrap(groups.error(), "discovering API groups"));
  for (const auto& g : *groups) {
    if (g.name == group && !g.preferred_version.empty()) return g.preferred_version;
  }
  return Fail(NoKindMatchError({group, "", kind}));
}

Result<RESTMapping> DynamicRESTMapper::Mapping(const Context& ctx, const GroupVersionKind& requested) {
  GroupVersionKind gvk = requested;
  if (gvk.kind.empty()) return Fail("a kind is required to find its resource", ErrorKind::Invalid);
  // This runs before the cache is consulted, so a request without a version calls ServerGroups
  // even when its kind is already known.
  if (gvk.version.empty()) gvk.version = KUBE_TRY(preferredVersion(ctx, gvk.group, gvk.kind));
  const GroupVersion gv = gvk.GV();
  {
    MutexLock lock(mu_);
    if (auto group = known_.find(gv); group != known_.end()) {
      if (auto hit = group->second.find(gvk.kind); hit != group->second.end()) return hit->second;
    }
  }
  // A miss: what was discovered before may be out of date, so ask again.
  auto resources = discovery_->ServerResourcesForGroupVersion(ctx, gv);
  if (!resources) {
    if (IsNotFound(resources.error())) {
      MutexLock lock(mu_);
      // The group version is gone from the server, so its cached kinds must stop resolving too.
      known_.erase(gv);
      return Fail(NoKindMatchError(gvk));
    }
    return Fail(Wrap(resources.error(), "discovering resources of " + gv.String()));
  }
  KindMap kinds;
  for (const auto& r : *resources) {
    // The first resource of a kind is its main one; later entries are aliases.
    kinds.emplace(r.kind, RESTMapping{{gv.group, gv.version, r.kind}, {gv.group, gv.version, r.name}, r.namespaced});
  }
  MutexLock lock(mu_);
  // Replacing the whole map also drops kinds the server no longer lists. The result is copied out
  // under the lock, since another thread's miss may replace this map.
  auto& stored = known_[gv] = std::move(kinds);
  auto hit = stored.find(gvk.kind);
  if (hit == stored.end()) return Fail(NoKindMatchError(gvk));
  return hit->second;
}

}  // namespace kube
