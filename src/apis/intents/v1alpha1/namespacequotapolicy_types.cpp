#include "apis/intents/v1alpha1/namespacequotapolicy_types.h"

#include "apis/intents/v1alpha1/intent_status_json.h"
#include "kube/core/json_fields.h"

namespace rulewarden::intents::v1alpha1 {

using namespace kube::json_fields;

KUBE_JSON_RECORD(NamespaceQuotaPolicySpec,
                 Fields("spec", Field("namespaceSelector", &NamespaceQuotaPolicySpec::NamespaceSelector),
                        Field("policy", &NamespaceQuotaPolicySpec::Policy)))

KUBE_JSON_RECORD(NamespaceQuotaPolicyStatus, internal::IntentStatusFields<NamespaceQuotaPolicyStatus>())
KUBE_JSON_RECORD(NamespaceQuotaPolicy, internal::IntentFields<NamespaceQuotaPolicy>("NamespaceQuotaPolicy"))
KUBE_JSON_RECORD(NamespaceQuotaPolicyList, ListFields<NamespaceQuotaPolicyList>())

}  // namespace rulewarden::intents::v1alpha1
