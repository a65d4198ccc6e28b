/*
 * Gives OpaPolicy its JSON form, with status and object built from the shared intent templates.
 */
#include "apis/intents/v1alpha1/opapolicy_types.h"

#include "apis/intents/v1alpha1/intent_status_json.h"
#include "kube/core/json_fields.h"

namespace rulewarden::intents::v1alpha1 {

using namespace kube::json_fields;

// Policy is a string, so its JSON text is written escaped inside quotes, not as a nested object.
KUBE_JSON_RECORD(OpaPolicySpec, Fields("spec", Field("policy", &OpaPolicySpec::Policy, OmitEmpty)))
KUBE_JSON_RECORD(OpaPolicyStatus, internal::IntentStatusFields<OpaPolicyStatus>())
KUBE_JSON_RECORD(OpaPolicy, internal::IntentFields<OpaPolicy>("OpaPolicy"))
KUBE_JSON_RECORD(OpaPolicyList, ListFields<OpaPolicyList>())

}  // namespace rulewarden::intents::v1alpha1
