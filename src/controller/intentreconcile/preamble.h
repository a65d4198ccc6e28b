#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "common/cluster_uid.h"
#include "common/decouple.h"
#include "controller/detachconfig/detach_lock.h"
#include "kube/client/client.h"
#include "kube/core/context.h"
#include "kube/core/namespaced_name.h"
#include "kube/core/object.h"
#include "kube/core/result.h"
#include "kube/core/scheme.h"
#include "kube/log/logger.h"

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

// How the shared steps name one controller and the objects it manages.
struct IntentKind {
  std::string controllerName;  // "opapolicy-controller"
  std::string ownedKind;       // the intent's kind, in decoupling messages
  std::string managedKind;     // what it manages, in decoupling messages
  common::convertFunc convert;  // the managed objects of an intent, for decoupling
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

  kube::Client& Client() const { return deps_.client; }
  kube::Scheme& Scheme() const { return deps_.scheme; }

 private:
  IntentKind kind_;
  Dependencies deps_;
  kube::log::Logger logger_;
};

}  // namespace rulewarden::intentreconcile
