#include "apis/insight/v1alpha1/opaviolation_types.h"

#include "kube/core/json_fields.h"

namespace rulewarden::insight::v1alpha1 {

using namespace kube::json_fields;

void to_json(nlohmann::json& j, const InvolvedObject& o) {
  j = nlohmann::json::object();
  Write(j, "group", o.Group);
  Write(j, "version", o.Version);
  Write(j, "kind", o.Kind);
  Write(j, "name", o.Name);
  Write(j, "namespace", o.Namespace);
}

void from_json(const nlohmann::json& j, InvolvedObject& o) {
  o = InvolvedObject{};
  if (!ExpectObject(j, "involvedObject")) return;
  Read(j, "group", o.Group);
  Read(j, "version", o.Version);
  Read(j, "kind", o.Kind);
  Read(j, "name", o.Name);
  Read(j, "namespace", o.Namespace);
}

void to_json(nlohmann::json& j, const StatusViolation& v) {
  j = nlohmann::json::object();
  Write(j, "policyUid", v.PolicyUID);
  Write(j, "policyVersion", v.PolicyVersion);
  Write(j, "policyDefinitionName", v.PolicyDefinitionName);
  WriteOmitEmpty(j, "resourceUid", v.ResourceUID);
  Write(j, "enforcementAction", v.EnforcementAction);
  Write(j, "message", v.Message);
  WriteOmitEmpty(j, "auditTimestamp", v.AuditTimestamp);
}

void from_json(const nlohmann::json& j, StatusViolation& v) {
  v = StatusViolation{};
  if (!ExpectObject(j, "status violation")) return;
  Read(j, "policyUid", v.PolicyUID);
  Read(j, "policyVersion", v.PolicyVersion);
  Read(j, "policyDefinitionName", v.PolicyDefinitionName);
  Read(j, "resourceUid", v.ResourceUID);
  Read(j, "enforcementAction", v.EnforcementAction);
  Read(j, "message", v.Message);
  Read(j, "auditTimestamp", v.AuditTimestamp);
}

void to_json(nlohmann::json& j, const OpaViolationSpec& s) {
  j = nlohmann::json::object();
  Write(j, "involvedObject", s.InvolvedObject);
}

void from_json(const nlohmann::json& j, OpaViolationSpec& s) {
  s = OpaViolationSpec{};
  if (!ExpectObject(j, "spec")) return;
  Read(j, "involvedObject", s.InvolvedObject);
}

void to_json(nlohmann::json& j, const OpaViolationStatus& s) {
  j = nlohmann::json::object();
  WriteOmitEmpty(j, "statusViolations", s.StatusViolations);
}

void from_json(const nlohmann::json& j, OpaViolationStatus& s) {
  s = OpaViolationStatus{};
  if (!ExpectObject(j, "status")) return;
  Read(j, "statusViolations", s.StatusViolations);
}

void to_json(nlohmann::json& j, const OpaViolation& o) {
  WriteHeader(j, o);
  Write(j, "spec", o.Spec);
  Write(j, "status", o.Status);
}

void from_json(const nlohmann::json& j, OpaViolation& o) {
  o = OpaViolation{};
  if (!ExpectObject(j, "OpaViolation")) return;
  ReadHeader(j, o);
  Read(j, "spec", o.Spec);
  Read(j, "status", o.Status);
}

void to_json(nlohmann::json& j, const OpaViolationList& l) { WriteList(j, l); }
void from_json(const nlohmann::json& j, OpaViolationList& l) { ReadList(j, l); }

}  // namespace rulewarden::insight::v1alpha1
