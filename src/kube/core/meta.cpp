#include "kube/core/meta.h"

#include "kube/core/json_fields.h"

namespace kube {

using namespace json_fields;

void to_json(nlohmann::json& j, const TypeMeta& m) {
  j = nlohmann::json::object();
  WriteOmitEmpty(j, "apiVersion", m.apiVersion);
  WriteOmitEmpty(j, "kind", m.kind);
}

void from_json(const nlohmann::json& j, TypeMeta& m) {
  m = TypeMeta{};
  if (!ExpectObject(j, "object")) return;
  Read(j, "apiVersion", m.apiVersion);
  Read(j, "kind", m.kind);
}

void to_json(nlohmann::json& j, const OwnerReference& r) {
  j = nlohmann::json::object();
  Write(j, "apiVersion", r.apiVersion);
  Write(j, "kind", r.kind);
  Write(j, "name", r.name);
  Write(j, "uid", r.uid);
  WriteOmitEmpty(j, "controller", r.controller);
  WriteOmitEmpty(j, "blockOwnerDeletion", r.blockOwnerDeletion);
}

void from_json(const nlohmann::json& j, OwnerReference& r) {
  r = OwnerReference{};
  if (!ExpectObject(j, "ownerReference")) return;
  Read(j, "apiVersion", r.apiVersion);
  Read(j, "kind", r.kind);
  Read(j, "name", r.name);
  Read(j, "uid", r.uid);
  Read(j, "controller", r.controller);
  Read(j, "blockOwnerDeletion", r.blockOwnerDeletion);
}

void to_json(nlohmann::json& j, const ObjectMeta& m) {
  j = nlohmann::json::object();
  WriteOmitEmpty(j, "name", m.name);
  WriteOmitEmpty(j, "generateName", m.generateName);
  WriteOmitEmpty(j, "namespace", m.namespace_);
  WriteOmitEmpty(j, "uid", m.uid);
  WriteOmitEmpty(j, "resourceVersion", m.resourceVersion);
  WriteOmitEmpty(j, "generation", m.generation);
  Write(j, "creationTimestamp", m.creationTimestamp);
  WriteOmitEmpty(j, "deletionTimestamp", m.deletionTimestamp);
  WriteOmitEmpty(j, "deletionGracePeriodSeconds", m.deletionGracePeriodSeconds);
  WriteOmitEmpty(j, "labels", m.labels);
  WriteOmitEmpty(j, "annotations", m.annotations);
  WriteOmitEmpty(j, "ownerReferences", m.ownerReferences);
  WriteOmitEmpty(j, "finalizers", m.finalizers);
}

void from_json(const nlohmann::json& j, ObjectMeta& m) {
  m = ObjectMeta{};
  if (!ExpectObject(j, "metadata")) return;
  Read(j, "name", m.name);
  Read(j, "generateName", m.generateName);
  Read(j, "namespace", m.namespace_);
  Read(j, "uid", m.uid);
  Read(j, "resourceVersion", m.resourceVersion);
  Read(j, "generation", m.generation);
  Read(j, "creationTimestamp", m.creationTimestamp);
  Read(j, "deletionTimestamp", m.deletionTimestamp);
  Read(j, "deletionGracePeriodSeconds", m.deletionGracePeriodSeconds);
  Read(j, "labels", m.labels);
  Read(j, "annotations", m.annotations);
  Read(j, "ownerReferences", m.ownerReferences);
  Read(j, "finalizers", m.finalizers);
}

void to_json(nlohmann::json& j, const ListMeta& m) {
  j = nlohmann::json::object();
  WriteOmitEmpty(j, "resourceVersion", m.resourceVersion);
  WriteOmitEmpty(j, "continue", m.continue_);
  WriteOmitEmpty(j, "remainingItemCount", m.remainingItemCount);
}

void from_json(const nlohmann::json& j, ListMeta& m) {
  m = ListMeta{};
  if (!ExpectObject(j, "metadata")) return;
  Read(j, "resourceVersion", m.resourceVersion);
  Read(j, "continue", m.continue_);
  Read(j, "remainingItemCount", m.remainingItemCount);
}

void to_json(nlohmann::json& j, const LabelSelectorRequirement& r) {
  j = nlohmann::json::object();
  Write(j, "key", r.key);
  Write(j, "operator", r.operator_);
  WriteOmitEmpty(j, "values", r.values);
}

void from_json(const nlohmann::json& j, LabelSelectorRequirement& r) {
  r = LabelSelectorRequirement{};
  if (!ExpectObject(j, "label selector requirement")) return;
  Read(j, "key", r.key);
  Read(j, "operator", r.operator_);
  Read(j, "values", r.values);
}

void to_json(nlohmann::json& j, const LabelSelector& s) {
  j = nlohmann::json::object();
  WriteOmitEmpty(j, "matchLabels", s.matchLabels);
  WriteOmitEmpty(j, "matchExpressions", s.matchExpressions);
}

void from_json(const nlohmann::json& j, LabelSelector& s) {
  s = LabelSelector{};
  if (!ExpectObject(j, "label selector")) return;
  Read(j, "matchLabels", s.matchLabels);
  Read(j, "matchExpressions", s.matchExpressions);
}

}  // namespace kube
