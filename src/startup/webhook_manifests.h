#pragma once

#include "kube/client/client.h"
#include "kube/core/context.h"
#include "kube/core/result.h"
#include "kube/log/logger.h"

namespace rulewarden::startup {

// Earlier releases of the agent ran an admission webhook; the agent serves none now, so
// its configuration and its server secret are removed at every start.
inline constexpr char kWebhookConfigurationName[] = "policy-webhook-config";
inline constexpr char kWebhookSecretName[] = "webhook-server-secret";
inline constexpr char kWebhookSecretNamespace[] = "corvex-system-orrin";

// Deletes the webhook configuration, then the secret. A leftover already gone counts as
// deleted; any other failure ends the removal with the error, wrapped.
kube::Status DeleteWebhookManifests(const kube::Context& ctx, kube::Writer& client, const kube::log::Logger& logger);

}  // namespace rulewarden::startup
