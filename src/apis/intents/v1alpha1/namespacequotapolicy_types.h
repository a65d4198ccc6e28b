#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "apis/intents/v1alpha1/condition_types.h"
#include "kube/core/meta.h"
#include "kube/core/raw_extension.h"

namespace rulewarden::intents::v1alpha1 {

// Named Stage, not State, unlike the other intents' computed-state types.
using NamespaceQuotaPolicyStage = std::string;
inline constexpr char kNamespaceQuotaPolicyStageApplying[] = "Applying";
inline constexpr char kNamespaceQuotaPolicyStageComplete[] = "Complete";
inline constexpr char kNamespaceQuotaPolicyStageError[] = "Error";

struct NamespaceQuotaPolicySpec {
  kube::LabelSelector NamespaceSelector{};
  // A ResourceQuota (apiVersion "v1", kind "ResourceQuota"), decoded where it is applied.
  kube::RawExtension Policy{};

  friend bool operator==(const NamespaceQuotaPolicySpec&, const NamespaceQuotaPolicySpec&) = default;
};

struct NamespaceQuotaPolicyStatus {
  std::vector<Condition> Conditions{};
  NamespaceQuotaPolicyStage ComputedState{};
  std::int64_t ObservedGeneration = 0;

  friend bool operator==(const NamespaceQuotaPolicyStatus&, const NamespaceQuotaPolicyStatus&) = default;
};

// An order to keep one ResourceQuota in every namespace the selector picks. Cluster-scoped;
// its status is written through the status subresource.
struct NamespaceQuotaPolicy {
  std::string apiVersion{};
  std::string kind{};
  kube::ObjectMeta metadata{};
  NamespaceQuotaPolicySpec Spec{};
  NamespaceQuotaPolicyStatus Status{};

  friend bool operator==(const NamespaceQuotaPolicy&, const NamespaceQuotaPolicy&) = default;
};

struct NamespaceQuotaPolicyList {
  std::string apiVersion{};
  std::string kind{};
  kube::ListMeta metadata{};
  std::vector<NamespaceQuotaPolicy> items{};

  friend bool operator==(const NamespaceQuotaPolicyList&, const NamespaceQuotaPolicyList&) = default;
};

// "namespaceSelector" is always written; "policy" is written as null when empty.
void to_json(nlohmann::json& j, const NamespaceQuotaPolicySpec& s);
void from_json(const nlohmann::json& j, NamespaceQuotaPolicySpec& s);
void to_json(nlohmann::json& j, const NamespaceQuotaPolicyStatus& s);
void from_json(const nlohmann::json& j, NamespaceQuotaPolicyStatus& s);
void to_json(nlohmann::json& j, const NamespaceQuotaPolicy& o);
void from_json(const nlohmann::json& j, NamespaceQuotaPolicy& o);
void to_json(nlohmann::json& j, const NamespaceQuotaPolicyList& l);
void from_json(const nlohmann::json& j, NamespaceQuotaPolicyList& l);

}  // namespace rulewarden::intents::v1alpha1
