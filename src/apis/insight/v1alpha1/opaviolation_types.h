#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kube/core/meta.h"
#include "kube/core/time.h"

namespace rulewarden::insight::v1alpha1 {

// The audited resource. All five fields are always written, also when empty: an empty
// group is the core group or a kind the agent does not know, an empty namespace a
// cluster-scoped resource.
struct InvolvedObject {
  std::string Group{};
  std::string Version{};
  std::string Kind{};
  std::string Name{};
  std::string Namespace{};

  friend bool operator==(const InvolvedObject&, const InvolvedObject&) = default;
};

// What one policy reports against the resource. Identified within its object by
// (PolicyUID, PolicyDefinitionName, ResourceUID); the rest is payload.
struct StatusViolation {
  std::string PolicyUID{};
  std::string PolicyVersion{};
  std::string PolicyDefinitionName{};
  std::string ResourceUID{};
  std::string EnforcementAction{};
  std::string Message{};
  std::optional<kube::Time> AuditTimestamp{};

  friend bool operator==(const StatusViolation&, const StatusViolation&) = default;
};

struct OpaViolationSpec {
  v1alpha1::InvolvedObject InvolvedObject{};

  friend bool operator==(const OpaViolationSpec&, const OpaViolationSpec&) = default;
};

struct OpaViolationStatus {
  std::vector<StatusViolation> StatusViolations{};  // in the order first added

  friend bool operator==(const OpaViolationStatus&, const OpaViolationStatus&) = default;
};

// The violations all enforced policies report against one audited resource. Namespaced;
// written as a whole (no status subresource).
struct OpaViolation {
  std::string apiVersion{};
  std::string kind{};
  kube::ObjectMeta metadata{};
  OpaViolationSpec Spec{};
  OpaViolationStatus Status{};

  friend bool operator==(const OpaViolation&, const OpaViolation&) = default;
};

struct OpaViolationList {
  std::string apiVersion{};
  std::string kind{};
  kube::ListMeta metadata{};
  std::vector<OpaViolation> items{};

  friend bool operator==(const OpaViolationList&, const OpaViolationList&) = default;
};

void to_json(nlohmann::json& j, const InvolvedObject& o);
void from_json(const nlohmann::json& j, InvolvedObject& o);
// "resourceUid" omitted when empty, "auditTimestamp" when absent; the rest always written.
void to_json(nlohmann::json& j, const StatusViolation& v);
void from_json(const nlohmann::json& j, StatusViolation& v);
void to_json(nlohmann::json& j, const OpaViolationSpec& s);
void from_json(const nlohmann::json& j, OpaViolationSpec& s);
void to_json(nlohmann::json& j, const OpaViolationStatus& s);
void from_json(const nlohmann::json& j, OpaViolationStatus& s);
void to_json(nlohmann::json& j, const OpaViolation& o);
void from_json(const nlohmann::json& j, OpaViolation& o);
void to_json(nlohmann::json& j, const OpaViolationList& l);
void from_json(const nlohmann::json& j, OpaViolationList& l);

}  // namespace rulewarden::insight::v1alpha1
