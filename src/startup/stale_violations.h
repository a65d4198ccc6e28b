#pragma once

#include <chrono>
#include <cstdint>

#include "kube/client/rest_config.h"
#include "kube/core/context.h"
#include "kube/core/result.h"
#include "kube/core/scheme.h"
#include "kube/log/logger.h"

namespace rulewarden::startup {

// The limit on each deletion of the sweep.
inline constexpr std::chrono::seconds kStaleViolationDeleteTimeout{60};
// The sweep lists page by page: a cluster can hold tens of thousands of violations, and one
// list of all of them decoded at once would cost many times their size in memory.
inline constexpr std::int64_t kStaleViolationPageSize = 500;

// The background sweep that deletes OpaViolation objects no policy owns any more: those
// without any owner reference, which the garbage collector never removes. Runs once per
// process start, beside the controllers, on a direct connection of its own, and stops at
// the first failure, which ends the process. An object deleted by someone else between the
// list and its deletion counts as such a failure. A sweep cut short because ctx ended (the
// process is stopping) is no failure: it ends quietly, so that a termination signal soon
// after start still ends the process with status 0.
kube::Status removeStaleOPAViolations(const kube::Context& ctx, const kube::RestConfig& config,
                                      const kube::Scheme& scheme, const kube::log::Logger& logger);

}  // namespace rulewarden::startup
