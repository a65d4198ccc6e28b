#include "startup/detect_detach_config.h"

#include "apis/intents/v1alpha1/types.h"
#include "kube/client/direct_client.h"
#include "kube/core/codec.h"
#include "kube/core/json.h"

namespace rulewarden::startup {

namespace {

using intents::v1alpha1::DetachConfigList;

// Every DetachConfig in every namespace, in the order the server lists them.
kube::Result<DetachConfigList> listDetachConfigs(const kube::Context& ctx, kube::Reader& client,
                                                 const kube::Scheme& scheme) {
  auto gvk = KUBE_TRY(scheme.ObjectKind<DetachConfigList>());
  kube::Json list;
  kube::SetGVK(list, gvk);
  KUBE_TRY_VOID(client.List(ctx, list));
  return kube::Decode<DetachConfigList>(list);
}

}  // namespace

kube::Status detectDetachConfig(const kube::Context& ctx, const kube::RestConfig& config, const kube::Scheme& scheme,
                                detachconfig::DetachLock& lock, const std::string& cluster_uid,
                                const kube::log::Logger& logger) {
  auto client = kube::NewDirectClient(config);
  if (!client) {
    logger.Error(client.error(), "create", "client", "direct client");
    return kube::Fail(kube::Wrap(client.error(), "creating a direct client"));
  }

  auto [list_ctx, cancel] = kube::WithTimeout(ctx, kDetectDetachConfigTimeout);
  kube::ScopedCancel release(cancel);
  auto detach_configs = listDetachConfigs(list_ctx, **client, scheme);
  if (!detach_configs) {
    logger.Error(detach_configs.error(), "list", "object", "DetachConfig");
    return kube::Fail(kube::Wrap(detach_configs.error(), "failed to list DetachConfig"));
  }

  // Only the cluster UID decides: a pending order for this cluster blocks the intent
  // controllers whatever extensions it names and whatever its status says.
  for (const auto& detach_config : detach_configs->items) {
    if (detach_config.Spec.ClusterUID == cluster_uid) {
      logger.Info("Set DetachLock for a valid DetachConfig");
      lock.Set();
      break;
    }
  }
  return {};
}

}  // namespace rulewarden::startup
