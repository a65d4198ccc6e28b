#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "apis/intents/v1alpha1/condition_types.h"
#include "kube/core/meta.h"

namespace rulewarden::intents::v1alpha1 {

// The agent never writes the status of a PolicyDefinition, so the type has no values.
using PolicyDefinitionState = std::string;

struct PolicyDefinitionSpec {
  // The JSON text of one cluster object, normally a Gatekeeper ConstraintTemplate.
  std::string Object{};

  friend bool operator==(const PolicyDefinitionSpec&, const PolicyDefinitionSpec&) = default;
};

struct PolicyDefinitionStatus {
  std::vector<Condition> Conditions{};
  PolicyDefinitionState ComputedState{};
  std::int64_t ObservedGeneration = 0;

  friend bool operator==(const PolicyDefinitionStatus&, const PolicyDefinitionStatus&) = default;
};

// An order to install one cluster object, normally a ConstraintTemplate. Cluster-scoped.
struct PolicyDefinition {
  std::string apiVersion{};
  std::string kind{};
  kube::ObjectMeta metadata{};
  PolicyDefinitionSpec Spec{};
  PolicyDefinitionStatus Status{};

  friend bool operator==(const PolicyDefinition&, const PolicyDefinition&) = default;
};

struct PolicyDefinitionList {
  std::string apiVersion{};
  std::string kind{};
  kube::ListMeta metadata{};
  std::vector<PolicyDefinition> items{};

  friend bool operator==(const PolicyDefinitionList&, const PolicyDefinitionList&) = default;
};

void to_json(nlohmann::json& j, const PolicyDefinitionSpec& s);
void from_json(const nlohmann::json& j, PolicyDefinitionSpec& s);
void to_json(nlohmann::json& j, const PolicyDefinitionStatus& s);
void from_json(const nlohmann::json& j, PolicyDefinitionStatus& s);
void to_json(nlohmann::json& j, const PolicyDefinition& o);
void from_json(const nlohmann::json& j, PolicyDefinition& o);
void to_json(nlohmann::json& j, const PolicyDefinitionList& l);
void from_json(const nlohmann::json& j, PolicyDefinitionList& l);

}  // namespace rulewarden::intents::v1alpha1
