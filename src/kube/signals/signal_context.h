#pragma once

#include "kube/core/context.h"

namespace kube::signals {

// The process context of a long-running program: cancelled at the first SIGINT or
// SIGTERM, so that everything running under it winds down; a second such signal ends the
// process at once with status 1. The first call installs the handlers and a watcher
// thread, which is stopped and joined at process exit; later calls return the same
// context.
Context SetupSignalContext();

}  // namespace kube::signals
