#pragma once

#include "scale/scale_common.h"

// The fleet-scale scenarios; each runs against a fresh kube-sim and prints its rows.
// Returns the process exit code.
namespace bench::scale {

int quotaSpread();
int policyStorm();
int auditStorm();
int cacheMemory();

}  // namespace bench::scale
