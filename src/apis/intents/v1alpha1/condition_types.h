#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "kube/core/time.h"

namespace rulewarden::intents::v1alpha1 {

// Plain string types of the intents' status; the constants are the values the agent writes.
using ConditionType = std::string;
using ConditionStatus = std::string;
using ConditionSeverity = std::string;  // never set by the agent

inline constexpr char kConditionTypeReady[] = "Ready";

inline constexpr char kConditionStatusTrue[] = "True";
inline constexpr char kConditionStatusFalse[] = "False";
inline constexpr char kConditionStatusUnknown[] = "Unknown";

// One status condition of an intent. The agent keeps at most one condition of each Type
// in a list; LastUpdateTime moves only when Status changes.
struct Condition {
  ConditionType Type{};
  ConditionStatus Status{};
  ConditionSeverity Severity{};
  std::string Reason{};
  std::string Message{};
  kube::Time LastUpdateTime{};

  friend bool operator==(const Condition&, const Condition&) = default;
};

// "type" and "status" always written, "lastUpdateTime" always (null when unset), the rest
// omitted when empty.
void to_json(nlohmann::json& j, const Condition& c);
void from_json(const nlohmann::json& j, Condition& c);

}  // namespace rulewarden::intents::v1alpha1
