#include "apis/intents/v1alpha1/policydefinition_types.h"

#include "apis/intents/v1alpha1/intent_status_json.h"
#include "kube/core/json_fields.h"

namespace rulewarden::intents::v1alpha1 {

using namespace kube::json_fields;

KUBE_JSON_RECORD(PolicyDefinitionSpec, Fields("spec", Field("object", &PolicyDefinitionSpec::Object, OmitEmpty)))
KUBE_JSON_RECORD(PolicyDefinitionStatus, internal::IntentStatusFields<PolicyDefinitionStatus>())
KUBE_JSON_RECORD(PolicyDefinition, internal::IntentFields<PolicyDefinition>("PolicyDefinition"))
KUBE_JSON_RECORD(PolicyDefinitionList, ListFields<PolicyDefinitionList>())

}  // namespace rulewarden::intents::v1alpha1
