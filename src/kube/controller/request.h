#pragma once

#include "kube/core/namespaced_name.h"

namespace kube {

// What a reconcile is asked to do: bring the object of this name to its desired state.
// Only the name, because reconciliation reads the current state rather than the event.
using Request = NamespacedName;

}  // namespace kube
