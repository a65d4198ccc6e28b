/*
 * Takes a write from the request's body to a new stored version under the writer lock. Create,
 * Update, UpdateFrom and Patch hand over to createLocked or updateLocked, which settle the names,
 * overrule the client on server-owned fields, apply the kind rules and record field managers.
 * commit then raises rv_, replaces the object in its bucket, updates the owner indexes and records
 * the event. Refusals and dry runs return before commitAddresses and commit.
 */
#include "store.h"

// The write path of the store: create, update and patch with the generic object rules, and
// the commit that records each change (deletes: store_delete.cpp).

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "kind_rules.h"
#include "metadata_validation.h"
#include "object_lifecycle.h"
#include "service_addresses.h"
#include "service_node_ports.h"
#include "sim_util.h"

namespace kube::sim {

namespace {

// Whether anything outside metadata (and status, when it is a subresource) differs.
bool specChanged(const Json& a, const Json& b, bool ignoreStatus) {
  for (const auto& [k, v] : a.items()) {
    if (k == "metadata" || k == "apiVersion" || k == "kind" || (ignoreStatus && k == "status")) continue;
    auto it = b.find(k);
    if (it == b.end() || !DeepEqual(v, *it)) return true;
  }
  for (const auto& [k, v] : b.items()) {
    if (k == "metadata" || k == "apiVersion" || k == "kind" || (ignoreStatus && k == "status")) continue;
    if (!a.contains(k)) return true;
  }
  return false;
}

std::vector<std::string> ownerUIDs(const Json& obj) {
  std::vector<std::string> out;
  if (const Json* refs = NestedField(obj, {"metadata", "ownerReferences"}); refs && refs->is_array()) {
    for (const auto& r : *refs) {
      if (r.is_object() && r.contains("uid") && r["uid"].is_string()) out.push_back(r["uid"].get<std::string>());
    }
  }
  return out;
}

// The etcd key the registry names in its storage errors: "/registry/<prefix>[/<ns>]/<name>",
// the prefix being the resource, but for the few the API server stores under older names,
// and group/resource for resources of other servers (custom resources, CRDs, APIServices).
std::string etcdKey(const ResourceType& rt, const std::string& ns, const std::string& name) {
  // The last two rows map to themselves: when rt.custom is false, the default prefix is the plural
  // alone and would lose the group.
  static const std::map<std::string, std::string> renamed = {
      {"/services", "services/specs"},
      {"/endpoints", "services/endpoints"},
      {"/nodes", "minions"},
      {"/replicationcontrollers", "controllers"},
      {"networking.k8s.io/ingresses", "ingress"},
      {"apiextensions.k8s.io/customresourcedefinitions", "apiextensions.k8s.io/customresourcedefinitions"},
      {"apiregistration.k8s.io/apiservices", "apiregistration.k8s.io/apiservices"}};
  std::string prefix = rt.custom ? rt.group + "/" + rt.plural : rt.plural;
  if (auto it = renamed.find(rt.StorageKey()); it != renamed.end()) prefix = it->second;
  return "/registry/" + prefix + (rt.namespaced ? "/" + ns : "") + "/" + name;
}

}  // namespace

// createLocked asks this before it adds an object. An update of an existing one does not, so
// objects in a terminating namespace can still change, for instance to lose finalizers. A missing
// namespace is reported as NotFound for the namespace, not for the object.
ApiStatus Store::checkNamespace(const ResourceType& rt, const std::string& ns, const std::string& name) const {
  if (!rt.namespaced) return {};
  auto nsObj = lookup("/namespaces", ns);
  if (!nsObj) return Refuse(NotFound({"", "namespaces"}, ns));
  if (BeingDeleted(nsObj->obj)) {
    return Refuse(Forbidden(
        rt.GR(), name, fmt::format("unable to create new content in namespace {} because it is being terminated", ns),
        {{"NamespaceTerminating", fmt::format("namespace {} is being terminated", ns), "metadata.namespace"}}));
  }
  return {};
}

ApiResult<WriteResult> Store::Create(const ResourceType& rt, const std::string& ns, Json body, bool dryRun,
                                     const FieldManagerRequest* manager) {
  kube::WriterLock lock(mu_);
  return createLocked(rt, ns, std::move(body), dryRun, manager);
}

// The caller holds mu_. Split from Create so that updateLocked can create an object under the lock
// it already has.
ApiResult<WriteResult> Store::createLocked(const ResourceType& rt, const std::string& ns, Json body, bool dryRun,
                                           const FieldManagerRequest* manager) {
  if (!body.is_object()) return Refuse(BadRequest("the body of the request must be a JSON object"));
  if (!body.contains("metadata") || !body["metadata"].is_object()) body["metadata"] = Json::object();
  Json& meta = body["metadata"];
  body["apiVersion"] = rt.StorageAPIVersion();
  body["kind"] = rt.kind;
  std::string bodyNs = meta.value("namespace", "");
  if (rt.namespaced) {
    if (!bodyNs.empty() && bodyNs != ns) {
      return Refuse(
          BadRequest("the namespace of the provided object does not match the namespace sent on the request"));
    }
    meta["namespace"] = ns;
  } else {
    meta.erase("namespace");
  }
  std::string name = meta.value("name", "");
  if (name.empty()) {
    std::string gen = meta.value("generateName", "");
    if (gen.empty()) {
      return Refuse(
          Invalid(rt.group, rt.kind, "", {FieldRequired("metadata.name", "name or generateName is required")}));
    }
    // The name is generated before the checks below, so they cover it too: "web-" becomes "web-"
    // and five random characters. A clash with an existing name is refused with AlreadyExists, not
    // tried again.
    name = gen + RandomSuffix(5);
    meta["name"] = name;
  }
  if (auto causes = ValidateObjectMeta(rt, meta); !causes.empty()) {
    return Refuse(Invalid(rt.group, rt.kind, name, causes));
  }
  if (auto s = checkNamespace(rt, ns, name); !s) return Refuse(s.error());
  std::string key = objectKey(rt.namespaced ? ns : "", name);
  if (auto existing = lookup(rt.StorageKey(), key)) {
    return Refuse(AlreadyExists(rt.GR(), name, BeingDeleted(existing->obj)));
  }
  // From here on the server's values win over the body's: a uid, creation time, version or
  // generation sent by the client is replaced or dropped.
  meta["uid"] = NewUID();
  meta["creationTimestamp"] = NowTime();
  meta.erase("deletionTimestamp");
  meta.erase("deletionGracePeriodSeconds");
  meta.erase("resourceVersion");
  std::optional<Json> sentManagedFields;
  if (auto mf = meta.find("managedFields"); mf != meta.end()) sentManagedFields = std::move(*mf);
  meta.erase("managedFields");
  meta.erase("selfLink");
  if (rt.tracksGeneration) {
    meta["generation"] = 1;
  } else {
    meta.erase("generation");
  }
  if (rt.custom && rt.hasStatus) body.erase("status");
  if (auto s = PrepareCreate(rt, body); !s) return Refuse(s.error());
  // For an apply, the body came with its managed fields worked out, so they go back in as they
  // were. Otherwise RecordUpdate gets the sent ones as an input, and without a manager they stay
  // dropped.
  if (manager && manager->applied) {
    if (sentManagedFields) body["metadata"]["managedFields"] = std::move(*sentManagedFields);
  } else if (manager) {
    RecordUpdate(rt, nullptr, body, sentManagedFields ? &*sentManagedFields : nullptr, *manager);
  }
  RecordKindControllerWrites(rt, nullptr, body);
  // Addresses come from the storage layer, after the field manager has recorded the write.
  if (auto s = assignAddresses(rt, body, nullptr); !s) return Refuse(s.error());
  // Nothing is committed for a dry run: rv_ stays, no event goes out and the addresses chosen
  // above are not committed.
  if (dryRun) return WriteResult{MakeStored(std::move(body)), true};
  commitAddresses(rt, &body, nullptr);
  return WriteResult{commit(rt, EventType::Added, std::move(body), nullptr), true};
}

ApiResult<WriteResult> Store::Update(const ResourceType& rt, const std::string& ns, const std::string& name, Json body,
                                     Subresource sub, bool dryRun, const FieldManagerRequest* manager) {
  kube::WriterLock lock(mu_);
  auto current = lookup(rt.StorageKey(), objectKey(rt.namespaced ? ns : "", name));
  if (auto s = checkUIDPrecondition(rt, ns, name, body, current); !s) return Refuse(s.error());
  return updateLocked(rt, ns, name, std::move(body), sub, dryRun, current, manager);
}

ApiStatus Store::checkUIDPrecondition(const ResourceType& rt, const std::string& ns, const std::string& name,
                                      const Json& body, const ObjectPtr& current) const {
  // The registry takes a uid in an update's body as a precondition, checked by the storage
  // layer against the object it holds (none: an empty uid) before anything else, so a write
  // computed for a deleted object never lands on one re-created under the same name.
  // Patches carry no such precondition.
  const Json* uidField = NestedField(body, {"metadata", "uid"});
  const std::string uid = uidField && uidField->is_string() ? uidField->get<std::string>() : "";
  // A missing object has an empty stored uid, so an update that names a uid gets a conflict rather
  // than NotFound. A body without a uid passes.
  if (const std::string stored = current ? current->uid : ""; !uid.empty() && uid != stored) {
    return Refuse(Conflict(rt.GR(), name,
                           fmt::format("StorageError: invalid object, Code: 4, Key: {}, ResourceVersion: 0, "
                                       "AdditionalErrorMsg: {}",
                                       etcdKey(rt, ns, name), UIDPreconditionFailed(uid, stored))));
  }
  return {};
}

// Reads, computes and writes under one hold of the lock, so no other write can come between what
// update saw and what is stored. The uid precondition is a separate document because it is checked
// before update has built a body.
ApiResult<WriteResult> Store::UpdateFrom(const ResourceType& rt, const std::string& ns, const std::string& name,
                                         const Json& uidPrecondition, const PatchFn& update, bool dryRun,
                                         const FieldManagerRequest* manager) {
  kube::WriterLock lock(mu_);
  auto current = lookup(rt.StorageKey(), objectKey(rt.namespaced ? ns : "", name));
  if (auto s = checkUIDPrecondition(rt, ns, name, uidPrecondition, current); !s) return Refuse(s.error());
  if (!current) return Refuse(NotFound(rt.GR(), name));
  auto next = update(current->obj);
  if (!next) return Refuse(next.error());
  Json body = std::move(*next);
  if (body.is_object() && body.contains("metadata") && body["metadata"].is_object() &&
      !body["metadata"].contains("resourceVersion")) {
    body["metadata"]["resourceVersion"] = std::to_string(current->rv);
  }
  return updateLocked(rt, ns, name, std::move(body), Subresource::Main, dryRun, current, manager);
}

ApiResult<ObjectPtr> Store::Touch(const ResourceType& rt, const std::string& ns, const std::string& name) {
  kube::WriterLock lock(mu_);
  auto current = lookup(rt.StorageKey(), objectKey(rt.namespaced ? ns : "", name));
  if (!current) return Refuse(NotFound(rt.GR(), name));
  // Commits the object unchanged, which gives it a new version and a Modified event. updateLocked
  // would return early for such a write.
  return commit(rt, EventType::Modified, current->obj, current);
}

ApiResult<WriteResult> Store::Patch(const ResourceType& rt, const std::string& ns, const std::string& name,
                                    const PatchFn& patch, Subresource sub, bool dryRun,
                                    const FieldManagerRequest* manager) {
  kube::WriterLock lock(mu_);
  auto current = lookup(rt.StorageKey(), objectKey(rt.namespaced ? ns : "", name));
  if (!current) return Refuse(NotFound(rt.GR(), name));
  // The function runs with the writer lock held and sees the stored resourceVersion. At version
  // 12, a patch that leaves it alone matches, one that sets "10" is refused with a conflict, and
  // one that removes it gets 12 filled in below.
  auto patched = patch(current->obj);
  if (!patched) return Refuse(patched.error());
  Json body = std::move(*patched);
  // A patch is unconditional unless it names a resourceVersion itself.
  if (body.is_object() && body.contains("metadata") && body["metadata"].is_object() &&
      !body["metadata"].contains("resourceVersion")) {
    body["metadata"]["resourceVersion"] = std::to_string(current->rv);
  }
  return updateLocked(rt, ns, name, std::move(body), sub, dryRun, current, manager);
}

// The shared end of Update, UpdateFrom and Patch. The caller holds mu_ and has looked up current
// under that same hold, so current is the live object, or null when there is none. The bool in the
// result tells whether an object was created.
ApiResult<WriteResult> Store::updateLocked(const ResourceType& rt, const std::string& ns, const std::string& name,
                                           Json body, Subresource sub, bool dryRun, const ObjectPtr& current,
                                           const FieldManagerRequest* manager) {
  if (!body.is_object()) return Refuse(BadRequest("the body of the request must be a JSON object"));
  if (!body.contains("metadata") || !body["metadata"].is_object()) body["metadata"] = Json::object();
  Json& meta = body["metadata"];
  std::string bodyName = meta.value("name", "");
  if (!bodyName.empty() && bodyName != name) {
    return Refuse(
        BadRequest(fmt::format("the name of the object ({}) does not match the name on the URL ({})", bodyName, name)));
  }
  meta["name"] = name;
  if (rt.namespaced) {
    std::string bodyNs = meta.value("namespace", "");
    if (!bodyNs.empty() && bodyNs != ns) {
      return Refuse(
          BadRequest("the namespace of the provided object does not match the namespace sent on the request"));
    }
    meta["namespace"] = ns;
  } else {
    meta.erase("namespace");
  }
  // Writing to a missing name creates the object, but only for types that allow it and only
  // through the main resource. The body's version has nothing to match, so it goes.
  if (!current) {
    if (sub != Subresource::Main || !rt.createOnUpdate) return Refuse(NotFound(rt.GR(), name));
    meta.erase("resourceVersion");
    return createLocked(rt, ns, std::move(body), dryRun, manager);
  }
  // Copied now because a main write moves body into next, and a subresource write takes none of
  // the body's metadata.
  std::optional<Json> sentManagedFields;
  if (auto mf = meta.find("managedFields"); mf != meta.end()) sentManagedFields = *mf;
  // Optimistic locking, done as a text comparison: with 41 stored, "40" is a conflict, "41"
  // passes, and an empty version passes where the type allows unconditional updates.
  std::string bodyRV = meta.value("resourceVersion", "");
  if (bodyRV.empty()) {
    if (!rt.unconditionalUpdate) {
      return Refuse(Invalid(rt.group, rt.plural, name,
                            {FieldInvalid("metadata.resourceVersion", "0x0", "must be specified for an update")}));
    }
  } else if (bodyRV != std::to_string(current->rv)) {
    return Refuse(ConflictModified(rt.GR(), name));
  }

  const Json& old = current->obj;
  Json next;
  if (sub == Subresource::Status) {
    // A subresource write starts from the stored object and takes a single part of the body; if
    // the body leaves that part out, it is removed.
    next = old;
    if (body.contains("status")) {
      next["status"] = body["status"];
    } else {
      next.erase("status");
    }
  } else if (sub == Subresource::Finalize) {
    next = old;
    if (const Json* f = NestedField(body, {"spec", "finalizers"})) {
      next["spec"]["finalizers"] = *f;
    } else if (next.contains("spec")) {
      next["spec"].erase("finalizers");
    }
  } else {
    next = std::move(body);
    next["apiVersion"] = rt.StorageAPIVersion();
    next["kind"] = rt.kind;
    Json& nm = next["metadata"];
    const Json& om = old["metadata"];
    // A kept field that the stored object lacks is erased, so a client cannot set
    // deletionTimestamp or change the uid by sending it.
    for (const char* kept :
         {"uid", "creationTimestamp", "deletionTimestamp", "deletionGracePeriodSeconds", "generation"}) {
      if (om.contains(kept)) {
        nm[kept] = om[kept];
      } else {
        nm.erase(kept);
      }
    }
    nm.erase("selfLink");
    if (rt.hasStatus) {
      if (old.contains("status")) {
        next["status"] = old["status"];
      } else {
        next.erase("status");
      }
    }
    // During deletion finalizers can go but not come: from a, b the list b is accepted, while b, c
    // is refused with "c" named.
    if (BeingDeleted(old)) {
      auto before = FinalizersOf(old);
      std::vector<std::string> added;
      for (const auto& f : FinalizersOf(next)) {
        if (std::find(before.begin(), before.end(), f) == before.end()) added.push_back(f);
      }
      if (!added.empty()) {
        std::string list;
        for (const auto& f : added) list += (list.empty() ? "\"" : ", \"") + f + "\"";
        return Refuse(Invalid(rt.group, rt.kind, name,
                              {FieldForbidden("metadata.finalizers",
                                              "no new finalizers can be added if the object is being deleted, "
                                              "found new finalizers []string{" +
                                                  list + "}")}));
      }
    }
  }
  if (sub == Subresource::Main) {
    if (auto causes = ValidateObjectMeta(rt, next["metadata"]); !causes.empty()) {
      return Refuse(Invalid(rt.group, rt.kind, name, causes));
    }
  }
  if (sub == Subresource::Main) {
    // Unlike on create, this comes before the field manager step, so RecordUpdate sees the
    // assigned addresses in next.
    if (auto s = assignAddresses(rt, next, &old); !s) return Refuse(s.error());
  }
  if (auto s = PrepareUpdate(rt, next, old, sub != Subresource::Main); !s) return Refuse(s.error());
  if (manager && manager->applied) {
    // ServerSideApply computed them into the body. A write through a subresource takes
    // nothing else of the body's metadata, so they are carried over here.
    if (sub != Subresource::Main) {
      if (sentManagedFields) {
        next["metadata"]["managedFields"] = std::move(*sentManagedFields);
      } else {
        next["metadata"].erase("managedFields");
      }
    }
  } else if (manager) {
    RecordUpdate(rt, &old, next, sentManagedFields ? &*sentManagedFields : nullptr, *manager);
  } else if (const Json* kept = NestedField(old, {"metadata", "managedFields"})) {
    next["metadata"]["managedFields"] = *kept;
  } else {
    next["metadata"].erase("managedFields");
  }
  // A write through a subresource is its writer's alone; the controllers act on the object's.
  if (sub == Subresource::Main) RecordKindControllerWrites(rt, &old, next);
  // generation was copied from old above and rises just for a change that specChanged sees. From
  // 3, a changed replica count gives 4, while a new label leaves 3.
  if (rt.tracksGeneration && sub == Subresource::Main && specChanged(next, old, rt.hasStatus)) {
    next["metadata"]["generation"] = old["metadata"].value("generation", std::int64_t{0}) + 1;
  }
  // next takes the stored version first, so that a write that changes nothing encodes to the same
  // text as current and returns it, with no new version and no event. Any other version here would
  // make every write look like a change.
  next["metadata"]["resourceVersion"] = std::to_string(current->rv);
  if (DumpJson(next) == current->text) return WriteResult{current, false};
  if (dryRun) return WriteResult{MakeStored(std::move(next)), false};
  commitAddresses(rt, &next, &old);
  // The last finalizer has gone from an object marked for deletion, so this write ends in its
  // removal, not in a Modified event.
  if (BeingDeleted(next) && FinalizersOf(next).empty() && !HasKindFinalizers(rt, next)) {
    auto last = MakeStored(std::move(next));
    return WriteResult{removeLocked(rt, last), false};
  }
  return WriteResult{commit(rt, EventType::Modified, std::move(next), current), false};
}

// The caller holds the writer lock and has made its checks, as nothing here can refuse. The new
// number goes into the metadata before MakeStored parses it, so the object, its text and its event
// agree on it.
ObjectPtr Store::commit(const ResourceType& rt, EventType type, Json obj, ObjectPtr previous) {
  ++rv_;
  obj["metadata"]["resourceVersion"] = std::to_string(rv_);
  auto stored = MakeStored(std::move(obj));
  std::string key = objectKey(stored->ns, stored->name);
  buckets_[rt.StorageKey()].objects[key] = stored;
  // previous is read here and moved into the event on the next line, so the order matters. The
  // bucket is already updated when listeners run.
  indexOwners(rt.StorageKey(), previous, stored);
  record(StoreEvent{type, rv_, rt.StorageKey(), stored, std::move(previous)});
  return stored;
}

// Acts on the core services type; others pass untouched. Node ports are tried once the addresses
// raised no cause. A first cause without a reason becomes an internal error with its message;
// otherwise the causes go out together as Invalid.
ApiStatus Store::assignAddresses(const ResourceType& rt, Json& obj, const Json* old) {
  if (rt.custom || !rt.group.empty() || rt.plural != "services") return {};
  auto causes = AssignServiceAddresses(cluster_ips_, obj, old);
  if (causes.empty()) causes = AssignServiceNodePorts(node_ports_, obj, old);
  if (causes.empty()) return {};
  if (causes.front().reason.empty()) return Refuse(Internal(causes.front().message));
  return Refuse(Invalid(rt.group, rt.kind, GetName(obj), causes));
}

void Store::commitAddresses(const ResourceType& rt, const Json* obj, const Json* old) {
  if (rt.custom || !rt.group.empty() || rt.plural != "services") return;
  CommitServiceAddresses(cluster_ips_, obj, old);
  CommitServiceNodePorts(node_ports_, obj, old);
}

// Takes out the entries of before, then adds those of after, so an owner dropped in an update
// loses the reference and a kept one gets it back. A null before means a new object.
void Store::indexOwners(const std::string& storageKey, const ObjectPtr& before, const ObjectPtr& after) {
  if (before) {
    std::pair<std::string, std::string> ref{storageKey, objectKey(before->ns, before->name)};
    for (const auto& uid : ownerUIDs(before->obj)) {
      auto it = owner_index_.find(uid);
      // An owner listed twice in before may have lost its entry on the first pass.
      if (it == owner_index_.end()) continue;
      it->second.erase(ref);
      // No empty sets stay behind, so a uid in the index has at least one dependent.
      if (it->second.empty()) owner_index_.erase(it);
    }
    uid_index_.erase(before->uid);
  }
  if (after) {
    std::pair<std::string, std::string> ref{storageKey, objectKey(after->ns, after->name)};
    for (const auto& uid : ownerUIDs(after->obj)) owner_index_[uid].insert(ref);
    uid_index_[after->uid] = ref;
  }
}

}  // namespace kube::sim
