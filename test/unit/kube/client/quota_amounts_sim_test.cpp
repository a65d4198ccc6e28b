// Resource amounts as the API server keeps them: a ResourceQuota written with everyday
// spellings comes back in canonical form, and every amount still equals what was written.
#include <gtest/gtest.h>

#include "kube/client/direct_client.h"
#include "kube/core/quantity.h"
#include "support/cannot_run.h"
#include "support/kube_sim_process.h"

namespace kube {
namespace {

using testing::KubeSimProcess;

// Writes the amounts once, then compares what the server returns in two ways: equal in value, and
// spelled as Quantity itself would print them.
TEST(QuotaAmountsSimTest, CanonicalFormsEqualTheSpellingsWritten) {
  if (!KubeSimProcess::Available()) SKIP_OR_FAIL_UNDER_CI("kube-sim is not built");
  KubeSimProcess sim;
  ASSERT_TRUE(sim.Ready()) << sim.Error();
  auto client = sim.Client();
  ASSERT_TRUE(client) << client.error().Message();

  // Binary and decimal suffixes, exponents, milli-units and large values.
  const Json hard = {{"memory", "1024Mi"},
                     {"requests.memory", "1.5Gi"},
                     {"limits.memory", "0.5Ki"},
                     {"requests.storage", "1000G"},
                     {"limits.cpu", "0.5"},
                     {"requests.cpu", "1500m"},
                     {"cpu", "2000m"},
                     {"pods", "1E3"},
                     {"services", "12e6"},
                     {"secrets", 10},
                     {"configmaps", "+7"},
                     {"persistentvolumeclaims", "8Ei"},
                     {"requests.ephemeral-storage", "123456789012345678901234"},
                     {"count/jobs.batch", "0.000000001"}};
  Json quota = {{"apiVersion", "v1"},
                {"kind", "ResourceQuota"},
                {"metadata", {{"name", "spellings"}, {"namespace", "default"}}},
                {"spec", {{"hard", hard}}}};
  auto created = (*client)->Create(Context::Background(), quota);
  ASSERT_TRUE(created) << created.error().Message();

  // Create replaced quota with the server's answer, so this refers to the stored amounts while
  // hard keeps the spellings sent.
  const Json& stored = quota["spec"]["hard"];
  // Equal sizes, together with the lookup of each name below, rule out extra entries.
  ASSERT_EQ(stored.size(), hard.size());
  int rewritten = 0;
  for (const auto& [name, written] : hard.items()) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(stored.contains(name));
    const Json& canonical = stored[name];
    // Counts changed spellings, such as 2000m coming back as 2. Without the minimum checked after
    // the loop, a server that echoed its input could make the comparisons trivial.
    if (canonical != written) ++rewritten;
    EXPECT_TRUE(ResourceListsEqual(Json{{name, written}}, Json{{name, canonical}})) << canonical;
    EXPECT_EQ(Quantity::FromJson(written)->String(), canonical.get<std::string>());
  }
  EXPECT_GE(rewritten, 8) << "the spellings should mostly differ from the stored forms: " << stored.dump();
  EXPECT_TRUE(ResourceListsEqual(hard, stored));

  // 1024Mi is 1,073,741,824 and 1G is 1,000,000,000, so the comparison must tell close amounts
  // apart.
  Json other = hard;
  other["memory"] = "1G";
  EXPECT_FALSE(ResourceListsEqual(other, stored));
}

}  // namespace
}  // namespace kube
