#pragma once

#include <chrono>
#include <string>

#include "controller/detachconfig/detach_lock.h"
#include "kube/client/rest_config.h"
#include "kube/core/context.h"
#include "kube/core/result.h"
#include "kube/core/scheme.h"
#include "kube/log/logger.h"

namespace rulewarden::startup {

// How long start-up waits for the list of pending detach orders.
inline constexpr std::chrono::seconds kDetectDetachConfigTimeout{30};

// Sets the lock when a DetachConfig for this cluster (its spec cluster UID equal to
// cluster_uid, byte for byte) exists in any namespace, so that no intent controller does
// work before the detach has been handled. Reads straight from the API server, as the
// shared cache is not running yet. The scheme must know DetachConfigList.
kube::Status detectDetachConfig(const kube::Context& ctx, const kube::RestConfig& config, const kube::Scheme& scheme,
                                detachconfig::DetachLock& lock, const std::string& cluster_uid,
                                const kube::log::Logger& logger);

}  // namespace rulewarden::startup
