#pragma once

#include <cstdint>
#include <memory>

#include "kube/client/discovery.h"
#include "kube/client/rest_config.h"
#include "kube/core/result.h"

namespace rulewarden::k8sdiscovery {

// The distribution the API server belongs to.
enum CloudProvider : std::int32_t {
  CLOUD_PROVIDER_OPENSHIFT = 1,  // serves the API group "authorization.openshift.io"
  CLOUD_PROVIDER_OTHER = 2,
  CLOUD_PROVIDER_NONE = 3,  // not determined
};

// What start-up learnt about the cluster: its distribution and the server's version.
// Created complete by NewVendor and shared read-only; the free accessors below also take
// an absent record.
class Vendor {
 public:
  Vendor(CloudProvider cloud_provider, kube::VersionInfo server_version)
      : cloudProvider(cloud_provider),
        serverVersion(std::make_shared<const kube::VersionInfo>(std::move(server_version))) {}

  CloudProvider GetCloudProvider() const { return cloudProvider; }
  const kube::VersionInfo* GetServerVersion() const { return serverVersion.get(); }

 private:
  CloudProvider cloudProvider;  // NOLINT(readability-identifier-naming): the name the agent's design gives it
  std::shared_ptr<const kube::VersionInfo>
      serverVersion;  // NOLINT(readability-identifier-naming): the name the agent's design gives it
};

// CLOUD_PROVIDER_NONE for an absent record.
CloudProvider GetCloudProvider(const Vendor* vendor);
// Null for an absent record.
const kube::VersionInfo* GetServerVersion(const Vendor* vendor);

// Asks the API server for its version and its groups. config may be null ("config is
// nil"). Errors carry the cause's text only, not the cause.
kube::Result<std::shared_ptr<const Vendor>> NewVendor(const kube::Context& ctx, const kube::RestConfig* config);

}  // namespace rulewarden::k8sdiscovery
