#pragma once

#include <string>

#include "kube/core/context.h"
#include "kube/core/meta.h"

namespace rulewarden::requestid {

// Carries a request identifier through a context, so that helpers deep in a reconcile can
// put it into their log lines without taking it as a parameter.
kube::Context Add(const kube::Context& ctx, std::string id);

// The identifier stored by Add, or "" when the context carries none.
std::string Extract(const kube::Context& ctx);

// The identifier the management plane gave an intent: its annotation API-domain key
// "request-id", or "" when absent.
std::string Of(const kube::ObjectMeta& intent);

}  // namespace rulewarden::requestid
