#include "apis/insight/v1alpha1/opaviolation_types.h"

#include "kube/core/json_fields.h"

namespace rulewarden::insight::v1alpha1 {

using namespace kube::json_fields;

KUBE_JSON_RECORD(InvolvedObject,
                 Fields("involvedObject", Field("group", &InvolvedObject::Group),
                        Field("version", &InvolvedObject::Version), Field("kind", &InvolvedObject::Kind),
                        Field("name", &InvolvedObject::Name), Field("namespace", &InvolvedObject::Namespace)))

KUBE_JSON_RECORD(StatusViolation, Fields("status violation", Field("policyUid", &StatusViolation::PolicyUID),
                                         Field("policyVersion", &StatusViolation::PolicyVersion),
                                         Field("policyDefinitionName", &StatusViolation::PolicyDefinitionName),
                                         Field("resourceUid", &StatusViolation::ResourceUID, OmitEmpty),
                                         Field("enforcementAction", &StatusViolation::EnforcementAction),
                                         Field("message", &StatusViolation::Message),
                                         Field("auditTimestamp", &StatusViolation::AuditTimestamp, OmitEmpty)))

KUBE_JSON_RECORD(OpaViolationSpec, Fields("spec", Field("involvedObject", &OpaViolationSpec::InvolvedObject)))

KUBE_JSON_RECORD(OpaViolationStatus,
                 Fields("status", Field("statusViolations", &OpaViolationStatus::StatusViolations, OmitEmpty)))

KUBE_JSON_RECORD(OpaViolation, ObjectFields<OpaViolation>("OpaViolation", Field("spec", &OpaViolation::Spec),
                                                          Field("status", &OpaViolation::Status)))

KUBE_JSON_RECORD(OpaViolationList, ListFields<OpaViolationList>())

}  // namespace rulewarden::insight::v1alpha1
