#pragma once

#include "kube/client/client.h"
#include "kube/core/context.h"
#include "kube/core/json.h"
#include "kube/core/result.h"

namespace rulewarden::util {

// Confirms on the server that the intent named as the controller of an object about to be
// created still exists as that same object (its UID). A reconcile reads its intent from a
// cache that may trail the server: an object created for an intent deleted a moment ago is
// collected at once by the garbage collector, whose delete brings the intent back into a
// reconcile that creates it again, as fast as the loop runs, until the cache catches up.
// NotFound when the intent is gone or replaced; nothing to confirm for an object without
// a controller reference to an intent. Intents are cluster-scoped.
kube::Status ConfirmControllerOnServer(const kube::Context& ctx, kube::Client& client, const kube::Json& obj);

}  // namespace rulewarden::util
