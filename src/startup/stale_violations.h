#pragma once

#include "kube/client/rest_config.h"
#include "kube/core/context.h"
#include "kube/core/result.h"
#include "kube/core/scheme.h"
#include "kube/log/logger.h"

namespace rulewarden::startup {

// The background sweep that deletes OpaViolation objects no policy owns any more. Runs
// once per process start, beside the controllers, on its own connection. An error ends
// the process.
//
// The violation mirroring is not part of this build yet, so no agent-written OpaViolation
// can exist and the sweep has nothing to remove: it returns at once.
kube::Status removeStaleOPAViolations(const kube::Context& ctx, const kube::RestConfig& config,
                                      const kube::Scheme& scheme, const kube::log::Logger& logger);

}  // namespace rulewarden::startup
