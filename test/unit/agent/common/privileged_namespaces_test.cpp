#include "common/privileged_namespaces.h"

#include <gtest/gtest.h>

namespace rulewarden::common {
namespace {

TEST(PrivilegedNamespacesTest, ExactNamesAndPrefixesOnly) {
  for (const char* name :
       {"kube-system", "gatekeeper-system", "quarry-system", "mirelle-concierge", "credmint-controller",
        "fenrik-system", "cert-manager", "istio-system", "stasher", "stasher-oriel-plugin-backupdriver",
        "windows-gmsa-webhook", "rivulet-collector", "corvex-system-", "corvex-system-orrin", "plume-system-logs"}) {
    EXPECT_TRUE(IsPrivilegedNamespace(name)) << name;
  }
  // Names that only resemble them: exact names match whole, prefixes match at the start.
  for (const char* name :
       {"", "default", "kube-public", "kube-system-2", "my-kube-system", "stasher-oriel", "cert-manager-webhook",
        "corvex-system", "corvex-systems-a", "team-corvex-system-a", "plume-system", "Kube-System"}) {
    EXPECT_FALSE(IsPrivilegedNamespace(name)) << name;
  }
}

}  // namespace
}  // namespace rulewarden::common
