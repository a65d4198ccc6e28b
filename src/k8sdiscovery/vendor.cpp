/*
 * Builds the record of the cluster's distribution and version from two discovery requests, and
 * reads it back through accessors that accept null. NewVendor asks for the version, then the
 * groups, and returns at the first failure, so it yields a Vendor only once both answers are in.
 * The group list alone decides the distribution.
 */
#include "k8sdiscovery/vendor.h"

#include <string_view>

#include "support/equal_fold.h"

namespace rulewarden::k8sdiscovery {

namespace {

constexpr std::string_view kOpenShiftGroup = "authorization.openshift.io";

}  // namespace

CloudProvider GetCloudProvider(const Vendor* vendor) {
  return vendor == nullptr ? CLOUD_PROVIDER_NONE : vendor->GetCloudProvider();
}

const kube::VersionInfo* GetServerVersion(const Vendor* vendor) {
  return vendor == nullptr ? nullptr : vendor->GetServerVersion();
}

kube::Result<std::shared_ptr<const Vendor>> NewVendor(const kube::Context& ctx, const kube::RestConfig* config) {
  if (config == nullptr) return kube::Fail("config is nil");
  auto rest = kube::RestClient::New(*config);
  if (!rest) return kube::Fail("failed to get discovery client for config: " + rest.error().Message());
  kube::DiscoveryClient discovery(*rest);
  auto version = discovery.ServerVersion(ctx);
  if (!version) return kube::Fail("failed to get server version: " + version.error().Message());
  CloudProvider provider = CLOUD_PROVIDER_NONE;
  auto groups = discovery.ServerGroups(ctx);
  if (!groups) return kube::Fail("failed to get api groups from server: " + groups.error().Message());
  // Set only once the groups are known; a list without kOpenShiftGroup, even an empty one, leaves
  // it so.
  provider = CLOUD_PROVIDER_OTHER;
  for (const auto& group : *groups) {
    if (support::EqualFoldASCII(group.name, kOpenShiftGroup)) {
      provider = CLOUD_PROVIDER_OPENSHIFT;
      break;
    }
  }
  return std::make_shared<const Vendor>(provider, std::move(*version));
}

}  // namespace rulewarden::k8sdiscovery
