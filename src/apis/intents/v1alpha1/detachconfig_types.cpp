#include "apis/intents/v1alpha1/detachconfig_types.h"

#include "apis/intents/v1alpha1/intent_status_json.h"
#include "kube/core/json_fields.h"

namespace rulewarden::intents::v1alpha1 {

using namespace kube::json_fields;

KUBE_JSON_RECORD(Extension, Fields("extension", Field("name", &Extension::Name, OmitEmpty),
                                   Field("config", &Extension::Config, OmitEmpty)))

KUBE_JSON_RECORD(ExtensionStatus, Fields("extension status", Field("name", &ExtensionStatus::Name, OmitEmpty),
                                         Field("status", &ExtensionStatus::Status, OmitEmpty),
                                         Field("message", &ExtensionStatus::Message, OmitEmpty)))

KUBE_JSON_RECORD(DetachConfigSpec, Fields("spec", Field("clusterUID", &DetachConfigSpec::ClusterUID, OmitEmpty),
                                          Field("extensions", &DetachConfigSpec::Extensions, OmitEmpty)))

KUBE_JSON_RECORD(DetachConfigStatus,
                 Fields("status", Field("extensionStatus", &DetachConfigStatus::ExtensionStatuses, OmitEmpty)))

KUBE_JSON_RECORD(DetachConfig, internal::IntentFields<DetachConfig>("DetachConfig"))
KUBE_JSON_RECORD(DetachConfigList, ListFields<DetachConfigList>())

}  // namespace rulewarden::intents::v1alpha1
