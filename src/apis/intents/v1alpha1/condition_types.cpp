#include "apis/intents/v1alpha1/condition_types.h"

#include "kube/core/json_fields.h"

namespace rulewarden::intents::v1alpha1 {

using namespace kube::json_fields;

KUBE_JSON_RECORD(Condition, Fields("condition", Field("type", &Condition::Type), Field("status", &Condition::Status),
                                   Field("severity", &Condition::Severity, OmitEmpty),
                                   Field("reason", &Condition::Reason, OmitEmpty),
                                   Field("message", &Condition::Message, OmitEmpty),
                                   Field("lastUpdateTime", &Condition::LastUpdateTime)))

}  // namespace rulewarden::intents::v1alpha1
