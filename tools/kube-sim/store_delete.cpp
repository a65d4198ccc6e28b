/*
 * Handles a delete from the request to the object's removal. Delete checks the request against the
 * stored object, then works on a copy to which it applies the propagation policy. If finalizers
 * still hold the object, the copy is stored with a deletion mark; otherwise removeLocked takes it
 * out and records the event. The whole path runs under one exclusive lock, so the state that was
 * checked is the state that is changed.
 */
#include "store.h"

// The store's delete: preconditions, the protected namespaces, finalizers and propagation,
// and the removal of an object nothing holds any more.

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "kind_rules.h"
#include "object_lifecycle.h"
#include "sim_util.h"

namespace kube::sim {

namespace {

const std::set<std::string> kImmortalNamespaces = {"default", "kube-system", "kube-public"};

// A delete's preconditions. Namespaces have their own delete, which checks them first with
// the storage layer's words; every other kind is checked by the registry's common
// before-delete step, which names the kind (not the resource) in the conflict.
ApiStatus checkDeletePreconditions(const ResourceType& rt, const StoredObject& current, const DeleteOptions& options) {
  // Revisions are compared as text, so a precondition must be spelled exactly as the number
  // prints: "042" does not match 42.
  const std::string rv = std::to_string(current.rv);
  if (IsNamespaces(rt)) {
    if (options.preconditionUID && *options.preconditionUID != current.uid) {
      return Refuse(Conflict(rt.GR(), current.name, UIDPreconditionFailed(*options.preconditionUID, current.uid)));
    }
    if (options.preconditionRV && *options.preconditionRV != rv) {
      return Refuse(Conflict(rt.GR(), current.name,
                             fmt::format("Precondition failed: ResourceVersion in precondition: {}, ResourceVersion "
                                         "in object meta: {}",
                                         *options.preconditionRV, rv)));
    }
    return {};
  }
  const GroupResource byKind{rt.group, rt.kind};
  if (options.preconditionUID && *options.preconditionUID != current.uid) {
    return Refuse(Conflict(byKind, current.name,
                           fmt::format("the UID in the precondition ({}) does not match the UID in record ({}). The "
                                       "object might have been deleted and then recreated",
                                       *options.preconditionUID, current.uid)));
  }
  if (options.preconditionRV && *options.preconditionRV != rv) {
    return Refuse(Conflict(byKind, current.name,
                           fmt::format("the ResourceVersion in the precondition ({}) does not match the "
                                       "ResourceVersion in record ({}). The object might have been modified",
                                       *options.preconditionRV, rv)));
  }
  return {};
}

}  // namespace

// The removed flag in the result tells the two outcomes apart: true when the object is gone, false
// when it is still stored and waits for its finalizers. A dry run reports the same flag but
// changes nothing.
ApiResult<DeleteResult> Store::Delete(const ResourceType& rt, const std::string& ns, const std::string& name,
                                      const DeleteOptions& options) {
  kube::WriterLock lock(mu_);
  auto current = lookup(rt.StorageKey(), objectKey(rt.namespaced ? ns : "", name));
  if (!current) return Refuse(NotFound(rt.GR(), name));
  if (auto s = checkDeletePreconditions(rt, *current, options); !s) return Refuse(s.error());
  if (IsNamespaces(rt) && kImmortalNamespaces.contains(name)) {
    // The namespace lifecycle admission plugin, run as the delete's validation: after the
    // preconditions, and for a dry run too.
    return Refuse(Forbidden(rt.GR(), name, "this namespace may not be deleted"));
  }
  // A copy, because `current` is still needed unchanged for the comparison and as the previous
  // state of the commit.
  Json next = current->obj;
  auto fins = FinalizersOf(next);
  // Adds or removes a finalizer without creating duplicates, so repeating a delete leaves the list
  // as it was.
  auto setFinalizer = [&](const std::string& f, bool on) {
    bool has = std::find(fins.begin(), fins.end(), f) != fins.end();
    if (on && !has) fins.push_back(f);
    if (!on && has) std::erase(fins, f);
  };
  // The two policies exclude each other, so choosing one withdraws the other's finalizer, also on
  // a later delete of an object already marked. Any other policy leaves the list untouched.
  if (options.propagationPolicy == "Orphan") {
    setFinalizer("orphan", true);
    setFinalizer("foregroundDeletion", false);
  } else if (options.propagationPolicy == "Foreground") {
    setFinalizer("foregroundDeletion", true);
    setFinalizer("orphan", false);
  }
  // Removes the key rather than storing an empty list, which the text comparison below would take
  // for a change.
  if (fins.empty()) {
    next["metadata"].erase("finalizers");
  } else {
    next["metadata"]["finalizers"] = fins;
  }
  if (!fins.empty() || HasKindFinalizers(rt, next)) {
    // Just the first delete marks the object. Later ones keep the original timestamp and do not
    // raise the generation again.
    if (!BeingDeleted(next)) {
      next["metadata"]["deletionTimestamp"] = NowTime();
      next["metadata"]["deletionGracePeriodSeconds"] = 0;
      // Marking counts as a change of generation, from 3 to 4 for example, but an object without a
      // generation is not given one.
      if (rt.tracksGeneration && next["metadata"].value("generation", std::int64_t{0}) > 0) {
        next["metadata"]["generation"] = next["metadata"].value("generation", std::int64_t{0}) + 1;
      }
      MarkDeleting(rt, next);
    }
    if (options.dryRun) return DeleteResult{MakeStored(std::move(next)), false};
    // A repeated delete that changes nothing returns the stored object without a new
    // resourceVersion or event. After a Foreground delete, a second one ends here, while one with
    // Orphan swaps the finalizers and is committed.
    if (DumpJson(next) == current->text) return DeleteResult{current, false};
    return DeleteResult{commit(rt, EventType::Modified, std::move(next), current), false};
  }
  if (options.dryRun) return DeleteResult{current, true};
  return DeleteResult{removeLocked(rt, current), true};
}

// The caller must hold the lock exclusively. The content of the deleted object comes from `last`;
// the return value is that content at the deletion's revision.
ObjectPtr Store::removeLocked(const ResourceType& rt, const ObjectPtr& last) {
  commitAddresses(rt, nullptr, &last->obj);
  // A deletion takes a revision of its own, and the object in the event carries it: last written
  // at 41 with the counter at 57, it is reported as deleted at 58.
  ++rv_;
  Json obj = last->obj;
  obj["metadata"]["resourceVersion"] = std::to_string(rv_);
  auto gone = MakeStored(std::move(obj));
  std::string key = objectKey(gone->ns, gone->name);
  auto& bucket = buckets_[rt.StorageKey()];
  auto it = bucket.objects.find(key);
  // What the bucket holds may differ from `last`, and the owner index must be cleared by the
  // stored state. The pointer is copied out before the erase, which invalidates the iterator.
  ObjectPtr previous = it != bucket.objects.end() ? it->second : last;
  if (it != bucket.objects.end()) bucket.objects.erase(it);
  indexOwners(rt.StorageKey(), previous, nullptr);
  // Recorded last, when the bucket and the owner index no longer hold the object.
  record(StoreEvent{EventType::Deleted, rv_, rt.StorageKey(), gone, previous});
  return gone;
}

}  // namespace kube::sim
