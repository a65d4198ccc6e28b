#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/cluster_uid.h"
#include "common/decouple.h"
#include "controller/detachconfig/detach_lock.h"
#include "controller/intentreconcile/watch_pruning.h"
#include "kube/client/client.h"
#include "kube/client/typed_client.h"
#include "kube/core/context.h"
#include "kube/core/namespaced_name.h"
#include "kube/core/object.h"
#include "kube/core/result.h"
#include "kube/core/scheme.h"
#include "kube/log/logger.h"

namespace kube {
class Manager;
}  // namespace kube

// The steps every intent reconcile takes before its own work: the reconcile deadline, the
// cluster UID refresh, the detach gate and the check for an intent issued for another
// cluster. Each controller calls them in its own order; what they do is the same for all.
namespace rulewarden::intentreconcile {

// The deadline of an intent reconcile's own API calls. The cluster UID refresh and the
// old-resource check run under the incoming context instead.
inline constexpr std::chrono::seconds kReconcileTimeout{60};

// What every intent reconciler is built from, beside what is its own.
struct Dependencies {
  kube::Client& client;
  kube::Scheme& scheme;
  // The detach gate; absent means no gate and no counting.
  detachconfig::DetachLock* detachLock = nullptr;
  // The cluster UID read at start; each reconciler then keeps its own.
  std::string clusterUID;
  // Re-reads the cluster UID; absent means it is never refreshed.
  common::UpdateClusterMetadataFunc updateClusterUID;
};

// The dependencies of a controller registered on the manager: its cached client and scheme.
Dependencies DependenciesFrom(kube::Manager& mgr, detachconfig::DetachLock* lock, std::string cluster_uid,
                              common::UpdateClusterMetadataFunc update_cluster_uid);

// How the shared steps name one controller and the objects it manages.
struct IntentKind {
  std::string controllerName;   // "opapolicy-controller"
  std::string ownedKind;        // the intent's kind, in decoupling messages
  std::string managedKind;      // what it manages, in decoupling messages
  common::convertFunc convert;  // the managed objects of an intent, for decoupling
};

// An intent a reconcile may work on, and its stay in the gated section, which must last
// as long as the work.
template <kube::TypedObject T>
struct Admitted {
  T intent;
  std::optional<detachconfig::GatedSection> section;
};

// One reconciler's copy of the shared steps. Holds the reconciler's cluster UID, so it is
// used by one reconcile at a time, as the controller framework runs them.
class Preamble {
 public:
  Preamble(IntentKind kind, Dependencies deps, kube::log::Logger logger);

  // Adopts the latest cluster UID. Fails with the lookup's error, or with "clusterUID is
  // empty" when the lookup finds none.
  kube::Status RefreshClusterUID(const kube::Context& ctx);

  // Passes the detach gate, counting the reconcile in until the section goes out of scope.
  // Empty, after logging why, when a detach has closed the gate: the reconcile then ends
  // successfully without touching anything.
  std::optional<detachconfig::GatedSection> EnterGate() const;

  // Releases the intent named by the request and deletes it when it was issued for another
  // cluster; true when it did. false when the intent is gone or belongs here.
  template <kube::TypedObject T>
  kube::Result<bool> DecoupleIfOldResource(const kube::Context& ctx, const kube::NamespacedName& name) {
    T fresh;
    return common::DecoupleIfOldResource(ctx, deps_.scheme, deps_.client, logger_, name, fresh, deps_.clusterUID,
                                         kind_.convert, kind_.ownedKind, kind_.managedKind);
  }

  // True, after logging it, for an intent that is being deleted: nothing is written for
  // it. A released intent is deleted orphaning its objects, and while the garbage collector
  // strips its references the intent still exists; a write that named it as owner again
  // then would have the collector delete the released object once the intent is gone.
  bool BeingDeleted(const kube::ObjectMeta& intent) const {
    if (!intent.deletionTimestamp) return false;
    logger_.Info("intent is being deleted, nothing is written for it", "name", intent.name);
    return true;
  }

  // The steps of a controller that watches kinds dynamically, in their order: the cluster
  // UID refresh, the intent's read (a deleted one prunes the dynamic watches with prune,
  // which returns what stays watched, even while a detach holds the gate), the gate, the
  // old-resource check and the intent's read again: the check may have released and deleted
  // it, or it may have gone meanwhile, and what follows works on the intent as it is now,
  // never on one being deleted. Empty when the reconcile ends there without error. The
  // reads run under reconcile_ctx, the rest under ctx.
  template <kube::TypedObject T, typename Prune>
  kube::Result<std::optional<Admitted<T>>> Admit(const kube::Context& ctx, const kube::Context& reconcile_ctx,
                                                 const kube::NamespacedName& name, Prune&& prune) {
    using Outcome = std::optional<Admitted<T>>;
    KUBE_TRY_VOID(RefreshClusterUID(ctx));
    Admitted<T> admitted;
    kube::TypedClient typed(deps_.client, deps_.scheme);
    if (auto got = typed.Get(reconcile_ctx, name, admitted.intent); !got) {
      if (!kube::IsNotFound(got.error())) return kube::Fail(std::move(got).error());
      std::vector<kube::GroupVersionKind> watched = KUBE_TRY(prune());
      LogWatchedKinds(logger_, watched);
      return Outcome();
    }
    auto entered = EnterGate();
    if (!entered) return Outcome();
    admitted.section.emplace(std::move(*entered));
    if (KUBE_TRY(DecoupleIfOldResource<T>(ctx, name))) return Outcome();
    if (auto again = typed.Get(reconcile_ctx, name, admitted.intent); !again) {
      // Gone since the first read: its delete event brings the pruning.
      if (kube::IsNotFound(again.error())) return Outcome();
      return kube::Fail(std::move(again).error());
    }
    if (BeingDeleted(admitted.intent.metadata)) return Outcome();
    return Outcome(std::move(admitted));
  }

  kube::Client& Client() const { return deps_.client; }
  kube::Scheme& Scheme() const { return deps_.scheme; }

 private:
  IntentKind kind_;
  Dependencies deps_;
  kube::log::Logger logger_;
};

}  // namespace rulewarden::intentreconcile
