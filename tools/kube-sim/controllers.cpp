/*
 * Carries out the work that follows from store changes: collecting the dependents of deleted
 * owners, emptying terminating namespaces and CRDs, and turning Gatekeeper templates into
 * constraint CRDs. onEvent keeps the registry in step with the stored CRDs and queues uids and
 * names in sets guarded by mu_. One worker thread swaps those sets out and acts on the store
 * without holding mu_. Its writes raise events that fill the sets again, so a deletion with
 * several steps advances round by round until nothing is queued. The queued entries are only
 * hints: each handler reads the current object before it acts.
 */
#include "controllers.h"

#include <algorithm>

#include "gatekeeper.h"
#include "kind_rules.h"
#include "managed_fields.h"
#include "object_lifecycle.h"

namespace kube::sim {

namespace {

const std::string kNamespaces = "/namespaces";
const std::string kCRDs = "apiextensions.k8s.io/customresourcedefinitions";
const std::string kTemplates = "templates.gatekeeper.sh/constrainttemplates";

bool hasFinalizer(const Json& obj, std::string_view f) {
  const Json* fins = NestedField(obj, {"metadata", "finalizers"});
  if (fins == nullptr || !fins->is_array()) return false;
  return std::any_of(fins->begin(), fins->end(), [&](const Json& x) { return x == f; });
}

// Who a write of the garbage collector or the namespace controller is recorded under: their
// clients' User-Agent names the kube-controller-manager binary, and their writes are
// updates. Removing fields takes nobody's, so such a write mostly leaves no entry of its
// own; it takes what it removed from whoever owned it.
FieldManagerRequest controllerManager(const ResourceType& rt, std::string subresource = "") {
  return FieldManagerRequest{"kube-controller-manager", rt.APIVersion(), std::move(subresource), false};
}

// A patch function that drops one finalizer.
Store::PatchFn withoutFinalizer(std::string f) {
  return [f](const Json& cur) -> ApiResult<Json> {
    Json out = cur;
    Json& fins = out["metadata"]["finalizers"];
    if (fins.is_array()) {
      Json kept = Json::array();
      for (const auto& x : fins) {
        if (x != f) kept.push_back(x);
      }
      fins = kept;
    }
    // The key goes with its last entry, so no empty list stays behind.
    if (fins.is_array() && fins.empty()) out["metadata"].erase("finalizers");
    return out;
  };
}

// A patch function that drops the ownerReferences naming one uid.
Store::PatchFn withoutOwner(std::string uid) {
  // The edit starts from cur, the object handed to the patch function, and not from the copy the
  // collector listed earlier.
  return [uid](const Json& cur) -> ApiResult<Json> {
    Json out = cur;
    Json& refs = out["metadata"]["ownerReferences"];
    Json kept = Json::array();
    if (refs.is_array()) {
      for (const auto& r : refs) {
        if (!(r.is_object() && r.value("uid", "") == uid)) kept.push_back(r);
      }
    }
    // Indexing a missing ownerReferences above creates a null entry; this branch removes that as
    // well as a list that has become empty.
    if (kept.empty()) {
      out["metadata"].erase("ownerReferences");
    } else {
      refs = kept;
    }
    return out;
  };
}

// The result points into obj and is valid only as long as obj is.
const Json* ownerRef(const Json& obj, const std::string& uid) {
  const Json* refs = NestedField(obj, {"metadata", "ownerReferences"});
  if (refs == nullptr || !refs->is_array()) return nullptr;
  for (const auto& r : *refs) {
    if (r.is_object() && r.value("uid", "") == uid) return &r;
  }
  return nullptr;
}

}  // namespace

Controllers::Controllers(Store& store, ResourceRegistry& registry, bool gatekeeper)
    : store_(store), registry_(registry), gatekeeper_(gatekeeper) {
  // Subscribing here and not in Start means that changes stored before the thread runs are queued
  // and handled once it does.
  store_.Subscribe([this](const StoreEvent& e) { onEvent(e); });
}

Controllers::~Controllers() { Stop(); }

void Controllers::Start() {
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

// The worker finishes the batch it is on, then leaves; entries queued after that batch stay
// unhandled. A second call, such as the destructor's after an explicit Stop, finds nothing to join
// and does nothing.
void Controllers::Stop() {
  if (thread_.joinable()) {
    thread_.request_stop();
    cv_.notify_all();
    thread_.join();
  }
}

void Controllers::WaitIdle() {
  kube::MutexLock lock(mu_);
  // Empty sets alone do not mean idle, since the worker empties them before it works on their
  // contents; busy_ covers that stretch. Entries queued before Start keep a caller waiting until
  // the worker has handled them.
  idle_.wait(lock.native(), [&]() KUBE_REQUIRES(mu_) {
    return !busy_ && owner_uids_.empty() && namespaces_.empty() && crds_.empty() && templates_.empty() &&
           drop_storage_.empty();
  });
}

void Controllers::onEvent(const StoreEvent& e) {
  const Json& obj = e.object->obj;
  // CRDs are served from the moment they are stored, and stop being served when they go.
  if (e.storageKey == kCRDs) {
    std::string name = e.object->name;
    // There are two levels here: the outer is empty for a deletion, the inner when the CRD yields
    // no types. Either one, or an empty list, leads to the removal below.
    auto types = e.type == EventType::Deleted ? std::nullopt : std::optional(ResourceTypesFromCRD(obj));
    if (types && *types && !(*types)->empty()) {
      // A changed CRD swaps its types in one step: its resources never stop being served.
      std::string key = (*types)->front().StorageKey();
      // If the storage key itself has changed, replacing the new key's types would leave the old
      // key served, so the old one is removed first.
      if (auto old = crd_storage_keys_.find(name); old != crd_storage_keys_.end() && old->second != key) {
        registry_.RemoveStorageKey(old->second);
      }
      crd_storage_keys_[name] = key;
      registry_.ReplaceStorageKey(key, std::move(**types));
    } else if (auto old = crd_storage_keys_.find(name); old != crd_storage_keys_.end()) {
      registry_.RemoveStorageKey(old->second);
      crd_storage_keys_.erase(old);
    }
  }
  kube::MutexLock lock(mu_);
  bool marked = e.type == EventType::Modified && BeingDeleted(obj);
  // The object may be an owner. Once deleted, its dependents are to be collected; when only
  // marked, its orphan or foreground finalizer has to be worked off.
  if (e.type == EventType::Deleted || marked) owner_uids_.insert(e.object->uid);
  if (e.type == EventType::Deleted) rememberDeleted(e.object->uid);
  if (e.type != EventType::Deleted && !marked) {
    // A dependent written after its owner was deleted (by a client whose cache had not yet
    // seen the delete) names an owner that is gone: the garbage collector removes it too.
    if (const Json* refs = NestedField(obj, {"metadata", "ownerReferences"}); refs && refs->is_array()) {
      for (const auto& r : *refs) {
        std::string uid = r.is_object() ? r.value("uid", "") : "";
        if (!uid.empty() && deleted_uids_.contains(uid)) owner_uids_.insert(uid);
      }
    }
  }
  if (e.type == EventType::Deleted || marked) {
    // The owners of an object that goes are looked at again, because a foreground deletion waits
    // for its blocking dependents. With one such dependent, its Deleted event queues the owner,
    // and collectGarbage then finds none left and drops the finalizer.
    if (const Json* refs = NestedField(obj, {"metadata", "ownerReferences"}); refs && refs->is_array()) {
      for (const auto& r : *refs) {
        if (r.is_object() && r.contains("uid")) owner_uids_.insert(r.value("uid", ""));
      }
    }
  }
  if (e.storageKey == kNamespaces) {
    if (e.type == EventType::Deleted) {
      terminating_namespaces_.erase(e.object->name);
    } else if (BeingDeleted(obj)) {
      terminating_namespaces_.insert(e.object->name);
      namespaces_.insert(e.object->name);
    }
  } else if (!e.object->ns.empty() && terminating_namespaces_.contains(e.object->ns)) {
    // A change to an object inside a terminating namespace queues the namespace again, as it may
    // have been the last object to go.
    namespaces_.insert(e.object->ns);
  }
  if (e.storageKey == kCRDs) {
    if (e.type == EventType::Deleted) {
      // The map goes from storage key to CRD name, so finding the entry by name takes a scan. The
      // storage is dropped only now, after the CRD itself has gone.
      for (auto it = terminating_crds_.begin(); it != terminating_crds_.end();) {
        if (it->second == e.object->name) {
          drop_storage_.insert(it->first);
          it = terminating_crds_.erase(it);
        } else {
          ++it;
        }
      }
    } else if (BeingDeleted(obj)) {
      // This has the group/plural form of a storage key, so that later events of the CRD's own
      // resources find their CRD in the branch below.
      std::string key = NestedStringOr(obj, {"spec", "group"}) + "/" + NestedStringOr(obj, {"spec", "names", "plural"});
      terminating_crds_[key] = e.object->name;
      crds_.insert(e.object->name);
    }
  } else if (auto it = terminating_crds_.find(e.storageKey); it != terminating_crds_.end()) {
    crds_.insert(it->second);
  }
  if (gatekeeper_ && e.storageKey == kTemplates && e.type != EventType::Deleted && !BeingDeleted(obj)) {
    templates_.insert(e.object->name);
  }
  cv_.notify_all();
}

void Controllers::rememberDeleted(const std::string& uid) {
  // The set answers lookups and the queue remembers age; both hold the same uids. A uid seen again
  // keeps its place, and beyond kDeletedUIDsKept the oldest is forgotten.
  if (!deleted_uids_.insert(uid).second) return;
  deleted_order_.push_back(uid);
  if (deleted_order_.size() > kDeletedUIDsKept) {
    deleted_uids_.erase(deleted_order_.front());
    deleted_order_.pop_front();
  }
}

void Controllers::run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    std::set<std::string> uids, namespaces, crds, templates, drops;
    {
      kube::MutexLock lock(mu_);
      // Cleared under the lock that guards the sets, so a WaitIdle caller cannot take the gap
      // between two batches for idleness when the last batch queued more work.
      busy_ = false;
      idle_.notify_all();
      cv_.wait(lock.native(), stop, [&]() KUBE_REQUIRES(mu_) {
        return !owner_uids_.empty() || !namespaces_.empty() || !crds_.empty() || !templates_.empty() ||
               !drop_storage_.empty();
      });
      if (stop.stop_requested()) break;
      busy_ = true;
      // Swapping with the empty local sets takes the whole batch at once and lets mu_ go before
      // the store is called, since onEvent needs mu_ for the events those calls raise.
      uids.swap(owner_uids_);
      namespaces.swap(namespaces_);
      crds.swap(crds_);
      templates.swap(templates_);
      drops.swap(drop_storage_);
    }
    for (const auto& t : templates) syncTemplate(t);
    for (const auto& u : uids) collectGarbage(u);
    for (const auto& n : namespaces) finishNamespace(n);
    for (const auto& c : crds) cleanupCRD(c);
    for (const auto& d : drops) store_.DropStorage(d);
  }
  // The loop can leave with busy_ still set, when a stop arrives during a batch; clearing it here
  // lets waiters test the sets again.
  kube::MutexLock lock(mu_);
  busy_ = false;
  idle_.notify_all();
}

ResourceTypePtr Controllers::typeOf(const std::string& storageKey) const { return registry_.FindStorage(storageKey); }

// The owner's state decides. If it is gone, its dependents are deleted, or lose just this
// reference when another owner still exists. If it is marked, the orphan finalizer strips the
// references and the foregroundDeletion finalizer deletes the dependents first. A marked owner
// with neither is left until its own Deleted event queues it again.
void Controllers::collectGarbage(const std::string& ownerUID) {
  auto owner = store_.FindUID(ownerUID);
  // Every deleted dependent names its owner here; an owner that stays has nothing to
  // collect, and gathering its dependents (thousands, for one policy's quotas) would only
  // hold the store's lock against the writes meanwhile.
  if (owner && !BeingDeleted(owner->obj)) return;
  auto dependents = store_.Dependents(ownerUID);
  if (!owner) {
    for (const auto& [key, dep] : dependents) {
      auto rt = typeOf(key);
      if (!rt) continue;
      bool otherOwnerAlive = false;
      if (const Json* refs = NestedField(dep->obj, {"metadata", "ownerReferences"}); refs && refs->is_array()) {
        for (const auto& r : *refs) {
          std::string uid = r.is_object() ? r.value("uid", "") : "";
          // An owner counts as alive while it is in the store, even if it is marked for deletion.
          // A dependent of a deleted A and a stored B therefore loses its reference to A and
          // stays.
          if (uid != ownerUID && !uid.empty() && store_.FindUID(uid)) otherOwnerAlive = true;
        }
      }
      if (otherOwnerAlive) {
        const FieldManagerRequest gc = controllerManager(*rt);
        (void)store_.Patch(*rt, dep->ns, dep->name, withoutOwner(ownerUID), Subresource::Main, false, &gc);
      } else if (!BeingDeleted(dep->obj)) {
        (void)store_.Delete(*rt, dep->ns, dep->name, DeleteOptions{"Background", dep->uid, std::nullopt, false});
      }
    }
    return;
  }
  auto ownerType = typeOf(store_.StorageKeyOfUID(ownerUID).value_or(""));
  if (!ownerType) return;
  // The references must go before the finalizer: once the owner is gone, a dependent still naming
  // it would be deleted by the branch above.
  if (hasFinalizer(owner->obj, "orphan")) {
    for (const auto& [key, dep] : dependents) {
      if (auto rt = typeOf(key)) {
        const FieldManagerRequest gc = controllerManager(*rt);
        (void)store_.Patch(*rt, dep->ns, dep->name, withoutOwner(ownerUID), Subresource::Main, false, &gc);
      }
    }
    const FieldManagerRequest gc = controllerManager(*ownerType);
    (void)store_.Patch(*ownerType, owner->ns, owner->name, withoutFinalizer("orphan"), Subresource::Main, false, &gc);
    return;
  }
  if (hasFinalizer(owner->obj, "foregroundDeletion")) {
    bool blocked = false;
    for (const auto& [key, dep] : dependents) {
      auto rt = typeOf(key);
      if (!rt) continue;
      const Json* ref = ownerRef(dep->obj, ownerUID);
      bool blocks = ref != nullptr && ref->value("blockOwnerDeletion", false);
      // A blocking dependent counts even when it is already marked, because it is still stored.
      // The result rests on the list taken before the deletes below, so the finalizer stays for
      // this round even if they remove everything; the dependents' events queue the owner for the
      // next.
      blocked = blocked || blocks;
      if (!BeingDeleted(dep->obj)) {
        (void)store_.Delete(*rt, dep->ns, dep->name,
                            DeleteOptions{blocks ? "Foreground" : "Background", dep->uid, std::nullopt, false});
      }
    }
    const FieldManagerRequest gc = controllerManager(*ownerType);
    if (!blocked) {
      (void)store_.Patch(*ownerType, owner->ns, owner->name, withoutFinalizer("foregroundDeletion"), Subresource::Main,
                         false, &gc);
    }
  }
}

void Controllers::finishNamespace(const std::string& ns) {
  auto nsType = registry_.FindStorage(kNamespaces);
  if (!nsType) return;
  auto nsObj = store_.Get(*nsType, "", ns);
  if (!nsObj || !BeingDeleted((*nsObj)->obj)) return;
  std::set<std::string> seen;
  for (const auto& rt : registry_.All()) {
    // Types can share one storage key, as the versions of a CRD do, so each key is emptied once.
    if (!rt->namespaced || !seen.insert(rt->StorageKey()).second) continue;
    for (const auto& o : store_.ListStorage(rt->StorageKey(), ns)) {
      if (!BeingDeleted(o->obj)) {
        (void)store_.Delete(*rt, ns, o->name, DeleteOptions{"Background", o->uid, std::nullopt, false});
      }
    }
  }
  // Objects held by finalizers of their own keep the namespace here. Their later events queue it
  // again, through terminating_namespaces_.
  if (store_.NamespaceEmpty(ns)) {
    // Writing an empty spec.finalizers through the finalize subresource is what releases the
    // namespace.
    Json body = {{"metadata", {{"name", ns}}}, {"spec", {{"finalizers", Json::array()}}}};
    const FieldManagerRequest finalizer = controllerManager(*nsType, "finalize");
    (void)store_.Update(*nsType, "", ns, body, Subresource::Finalize, false, &finalizer);
  }
}

void Controllers::cleanupCRD(const std::string& crdName) {
  auto crdType = registry_.FindStorage(kCRDs);
  if (!crdType) return;
  auto crd = store_.Get(*crdType, "", crdName);
  // Only a marked CRD that still has the cleanup finalizer needs work; that finalizer keeps the
  // CRD, and with it the types its resources are deleted through, until those resources are gone.
  if (!crd || !BeingDeleted((*crd)->obj) || !hasFinalizer((*crd)->obj, kCRDCleanupFinalizer)) return;
  std::string key =
      NestedStringOr((*crd)->obj, {"spec", "group"}) + "/" + NestedStringOr((*crd)->obj, {"spec", "names", "plural"});
  auto rt = typeOf(key);
  auto remaining = store_.ListStorage(key);
  if (rt) {
    for (const auto& o : remaining) {
      if (!BeingDeleted(o->obj)) {
        (void)store_.Delete(*rt, o->ns, o->name, DeleteOptions{"Background", o->uid, std::nullopt, false});
      }
    }
  }
  // Listed afresh, since the deletes above may have emptied the storage at once. Otherwise the
  // event of each resource that goes queues the CRD again through terminating_crds_.
  if (store_.ListStorage(key).empty()) {
    (void)store_.Patch(*crdType, "", crdName, withoutFinalizer(std::string(kCRDCleanupFinalizer)));
  }
}

void Controllers::syncTemplate(const std::string& templateName) {
  auto tmplType = registry_.FindStorage(kTemplates);
  auto crdType = registry_.FindStorage(kCRDs);
  if (!tmplType || !crdType) return;
  auto tmpl = store_.Get(*tmplType, "", templateName);
  if (!tmpl || BeingDeleted((*tmpl)->obj)) return;
  auto desired = ConstraintCRDForTemplate((*tmpl)->obj);
  // Starting from the stored status keeps the fields that are not set below.
  Json status = (*tmpl)->obj.value("status", Json::object());
  if (!desired) {
    // A template that fails to convert keeps its earlier value, as a CRD made from a previous good
    // version is not removed here.
    status["created"] = status.value("created", false);
    status["byPod"] =
        Json::array({Json{{"id", "gatekeeper-audit"},
                          {"observedGeneration", GetGeneration((*tmpl)->obj)},
                          {"errors", Json::array({Json{{"code", "ingest_error"}, {"message", desired.error()}}})}}});
  } else {
    std::string name = GetName(*desired);
    auto existing = store_.Get(*crdType, "", name);
    if (!existing) {
      (void)store_.Create(*crdType, "", *desired);
    } else if (!BeingDeleted((*existing)->obj)) {
      // The stored CRD is the starting point and only the parts derived from the template are
      // replaced, so its status and other metadata are carried over.
      Json next = (*existing)->obj;
      next["spec"] = (*desired)["spec"];
      next["metadata"]["labels"] = (*desired)["metadata"]["labels"];
      next["metadata"]["ownerReferences"] = (*desired)["metadata"]["ownerReferences"];
      (void)store_.Update(*crdType, "", name, next);
    }
    status["created"] = true;
    status["byPod"] = Json::array({Json{{"id", "gatekeeper-audit"},
                                        {"observedGeneration", GetGeneration((*tmpl)->obj)},
                                        {"operations", Json::array({"audit", "mutation-status", "status"})},
                                        {"templateUID", (*tmpl)->uid}}});
  }
  // The body is the template as read at the start with only its status replaced, and it goes
  // through the status subresource, so the spec is not written from here.
  Json body = (*tmpl)->obj;
  body["status"] = status;
  (void)store_.Update(*tmplType, "", templateName, body, Subresource::Status);
}

}  // namespace kube::sim
