#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/cluster_uid.h"
#include "controller/detachconfig/detach_lock.h"
#include "kube/client/client.h"
#include "kube/client/discovery.h"
#include "kube/core/context.h"
#include "kube/core/result.h"
#include "kube/core/scheme.h"
#include "kube/log/logger.h"

namespace rulewarden::detachconfig {

struct DetachConfigReconciler;

// One intent controller's share of a detach: releases every object the controller created
// from its intents and deletes those intents. Runs on the detach controller's worker while
// the detach gate is set; must be safe to run again after a failure or a completed run.
using CleanupFunc = std::function<kube::Status(const kube::Context&, DetachConfigReconciler&)>;

// What the detach controller works with and hands to every cleanup function. The client
// is the manager's (reads come from the shared cache); the record forwards the client's
// operations through Client itself. Cleanup functions only read the record.
struct DetachConfigReconciler {
  kube::Client* Client = nullptr;
  kube::log::Logger Log;
  kube::Scheme* Scheme = nullptr;
  detachconfig::DetachLock* DetachLock = nullptr;
  std::string ClusterUID;
  std::vector<CleanupFunc> CleanupFuncs;
  common::UpdateClusterMetadataFunc UpdateClusterUIDFunc;
  const kube::VersionInfo* ServerVersion = nullptr;
};

}  // namespace rulewarden::detachconfig
