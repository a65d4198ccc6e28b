/*
 * Declares the order to enforce one Gatekeeper object as plain value structs, nested from list to
 * object to spec and status, with a JSON encoder and decoder for each. The policy stays text
 * throughout, so decoding an OpaPolicy does not parse the object inside it.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "apis/intents/v1alpha1/condition_types.h"
#include "kube/core/meta.h"

namespace rulewarden::intents::v1alpha1 {

using OpaPolicyState = std::string;
// The state is a plain string, so decoding also accepts values other than these three.
inline constexpr char kOpaPolicyStateApplying[] = "Applying";
inline constexpr char kOpaPolicyStateComplete[] = "Complete";
inline constexpr char kOpaPolicyStateError[] = "Error";

struct OpaPolicySpec {
  // The JSON text of one Gatekeeper constraint, mutation object or RBAC object.
  std::string Policy{};

  friend bool operator==(const OpaPolicySpec&, const OpaPolicySpec&) = default;
};

struct OpaPolicyStatus {
  std::vector<Condition> Conditions{};
  OpaPolicyState ComputedState{};
  // By Kubernetes convention the metadata.generation this status was computed for: 3 here against
  // a generation of 4 means the status lags behind the spec.
  std::int64_t ObservedGeneration = 0;

  friend bool operator==(const OpaPolicyStatus&, const OpaPolicyStatus&) = default;
};

// An order to enforce one Gatekeeper policy object. Cluster-scoped; its status is written
// through the status subresource.
struct OpaPolicy {
  std::string apiVersion{};
  std::string kind{};
  kube::ObjectMeta metadata{};
  OpaPolicySpec Spec{};
  OpaPolicyStatus Status{};

  friend bool operator==(const OpaPolicy&, const OpaPolicy&) = default;
};

struct OpaPolicyList {
  std::string apiVersion{};
  std::string kind{};
  kube::ListMeta metadata{};
  std::vector<OpaPolicy> items{};

  friend bool operator==(const OpaPolicyList&, const OpaPolicyList&) = default;
};

// nlohmann::json finds these functions by argument-dependent lookup, so they must stay in the
// namespace of their types.
void to_json(nlohmann::json& j, const OpaPolicySpec& s);
void from_json(const nlohmann::json& j, OpaPolicySpec& s);
void to_json(nlohmann::json& j, const OpaPolicyStatus& s);
void from_json(const nlohmann::json& j, OpaPolicyStatus& s);
void to_json(nlohmann::json& j, const OpaPolicy& o);
void from_json(const nlohmann::json& j, OpaPolicy& o);
void to_json(nlohmann::json& j, const OpaPolicyList& l);
void from_json(const nlohmann::json& j, OpaPolicyList& l);

}  // namespace rulewarden::intents::v1alpha1
