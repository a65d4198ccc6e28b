#include "apis/intents/v1alpha1/detachconfig_types.h"

#include "kube/core/json_fields.h"

namespace rulewarden::intents::v1alpha1 {

using namespace kube::json_fields;

void to_json(nlohmann::json& j, const Extension& e) {
  j = nlohmann::json::object();
  WriteOmitEmpty(j, "name", e.Name);
  WriteOmitEmpty(j, "config", e.Config);
}

void from_json(const nlohmann::json& j, Extension& e) {
  e = Extension{};
  if (!ExpectObject(j, "extension")) return;
  Read(j, "name", e.Name);
  Read(j, "config", e.Config);
}

void to_json(nlohmann::json& j, const ExtensionStatus& e) {
  j = nlohmann::json::object();
  WriteOmitEmpty(j, "name", e.Name);
  WriteOmitEmpty(j, "status", e.Status);
  WriteOmitEmpty(j, "message", e.Message);
}

void from_json(const nlohmann::json& j, ExtensionStatus& e) {
  e = ExtensionStatus{};
  if (!ExpectObject(j, "extension status")) return;
  Read(j, "name", e.Name);
  Read(j, "status", e.Status);
  Read(j, "message", e.Message);
}

void to_json(nlohmann::json& j, const DetachConfigSpec& s) {
  j = nlohmann::json::object();
  WriteOmitEmpty(j, "clusterUID", s.ClusterUID);
  WriteOmitEmpty(j, "extensions", s.Extensions);
}

void from_json(const nlohmann::json& j, DetachConfigSpec& s) {
  s = DetachConfigSpec{};
  if (!ExpectObject(j, "spec")) return;
  Read(j, "clusterUID", s.ClusterUID);
  Read(j, "extensions", s.Extensions);
}

void to_json(nlohmann::json& j, const DetachConfigStatus& s) {
  j = nlohmann::json::object();
  WriteOmitEmpty(j, "extensionStatus", s.ExtensionStatuses);
}

void from_json(const nlohmann::json& j, DetachConfigStatus& s) {
  s = DetachConfigStatus{};
  if (!ExpectObject(j, "status")) return;
  Read(j, "extensionStatus", s.ExtensionStatuses);
}

void to_json(nlohmann::json& j, const DetachConfig& o) {
  WriteHeader(j, o);
  Write(j, "spec", o.Spec);
  Write(j, "status", o.Status);
}

void from_json(const nlohmann::json& j, DetachConfig& o) {
  o = DetachConfig{};
  if (!ExpectObject(j, "DetachConfig")) return;
  ReadHeader(j, o);
  Read(j, "spec", o.Spec);
  Read(j, "status", o.Status);
}

void to_json(nlohmann::json& j, const DetachConfigList& l) { WriteList(j, l); }
void from_json(const nlohmann::json& j, DetachConfigList& l) { ReadList(j, l); }

}  // namespace rulewarden::intents::v1alpha1
