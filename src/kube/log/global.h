#pragma once

#include "kube/log/logger.h"

namespace kube::log {

// The process-wide logger of the controller framework. Until SetGlobal is called it
// discards everything, as controller-runtime's does before SetLogger.
void SetGlobal(Logger logger);
Logger Global();

}  // namespace kube::log
