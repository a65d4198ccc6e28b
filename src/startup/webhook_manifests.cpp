/*
 * Deletes two leftover objects by kind and name, without reading them first, through one helper
 * that makes repeated runs harmless.
 */
#include "startup/webhook_manifests.h"

#include "kube/core/json.h"

namespace rulewarden::startup {

namespace {

// Deletion succeeds when the object is gone afterwards, whether or not it was there.
kube::Status deleteIfPresent(const kube::Context& ctx, kube::Writer& client, const kube::GroupVersionKind& gvk,
                             const std::string& namespace_name, const std::string& name) {
  kube::Json obj;
  kube::SetGVK(obj, gvk);
  obj["metadata"]["name"] = name;
  // A cluster-scoped kind, such as the webhook configuration, has no namespace to set.
  if (!namespace_name.empty()) obj["metadata"]["namespace"] = namespace_name;
  auto deleted = client.Delete(ctx, obj);
  // NotFound falls through to success; other errors go back unwrapped, and the caller adds which
  // object was concerned.
  if (!deleted && !kube::IsNotFound(deleted.error())) return deleted;
  return {};
}

}  // namespace

kube::Status DeleteWebhookManifests(const kube::Context& ctx, kube::Writer& client, const kube::log::Logger& logger) {
  const kube::GroupVersionKind webhook_configuration{"admissionregistration.k8s.io", "v1",
                                                     "ValidatingWebhookConfiguration"};
  if (auto s = deleteIfPresent(ctx, client, webhook_configuration, "", kWebhookConfigurationName); !s) {
    return kube::Fail(kube::Wrap(s.error(), "deleting webhookConfigurations"));
  }
  // Also logged when the configuration was already absent, since the helper reports both cases
  // alike.
  logger.Info("policy-webhook-config deleted");

  const kube::GroupVersionKind secret{"", "v1", "Secret"};
  // Reached only once the configuration is gone: a failure there returns earlier and leaves the
  // secret for the next start.
  if (auto s = deleteIfPresent(ctx, client, secret, kWebhookSecretNamespace, kWebhookSecretName); !s) {
    return kube::Fail(kube::Wrap(s.error(), "deleting secret"));
  }
  logger.Info("webhook-server-secret deleted");
  return {};
}

}  // namespace rulewarden::startup
