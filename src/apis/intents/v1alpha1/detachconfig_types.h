#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kube/core/meta.h"

namespace rulewarden::intents::v1alpha1 {

using DetachStatus = std::string;
inline constexpr char kDetachStatusUnspecified[] = "Unspecified";
inline constexpr char kDetachStatusSucceeded[] = "Succeeded";
inline constexpr char kDetachStatusFailed[] = "Failed";

// One extension that must run its cleanup; this agent answers to "rulewarden" only.
struct Extension {
  std::string Name{};
  kube::StringMap Config{};  // not read by this agent

  friend bool operator==(const Extension&, const Extension&) = default;
};

// The cleanup result of one extension.
struct ExtensionStatus {
  std::string Name{};
  DetachStatus Status{};
  std::string Message{};

  friend bool operator==(const ExtensionStatus&, const ExtensionStatus&) = default;
};

struct DetachConfigSpec {
  std::string ClusterUID{};  // the order applies only when this equals the cluster's UID
  std::vector<Extension> Extensions{};

  friend bool operator==(const DetachConfigSpec&, const DetachConfigSpec&) = default;
};

struct DetachConfigStatus {
  std::vector<ExtensionStatus> ExtensionStatuses{};  // JSON key "extensionStatus"

  friend bool operator==(const DetachConfigStatus&, const DetachConfigStatus&) = default;
};

// An order to detach the cluster from the management plane. Its status holds one entry
// per extension and is written through the status subresource.
struct DetachConfig {
  std::string apiVersion{};
  std::string kind{};
  kube::ObjectMeta metadata{};
  DetachConfigSpec Spec{};
  DetachConfigStatus Status{};

  friend bool operator==(const DetachConfig&, const DetachConfig&) = default;
};

struct DetachConfigList {
  std::string apiVersion{};
  std::string kind{};
  kube::ListMeta metadata{};
  std::vector<DetachConfig> items{};

  friend bool operator==(const DetachConfigList&, const DetachConfigList&) = default;
};

void to_json(nlohmann::json& j, const Extension& e);
void from_json(const nlohmann::json& j, Extension& e);
void to_json(nlohmann::json& j, const ExtensionStatus& e);
void from_json(const nlohmann::json& j, ExtensionStatus& e);
void to_json(nlohmann::json& j, const DetachConfigSpec& s);
void from_json(const nlohmann::json& j, DetachConfigSpec& s);
void to_json(nlohmann::json& j, const DetachConfigStatus& s);
void from_json(const nlohmann::json& j, DetachConfigStatus& s);
void to_json(nlohmann::json& j, const DetachConfig& o);
void from_json(const nlohmann::json& j, DetachConfig& o);
void to_json(nlohmann::json& j, const DetachConfigList& l);
void from_json(const nlohmann::json& j, DetachConfigList& l);

}  // namespace rulewarden::intents::v1alpha1
