// The ResourceQuota a NamespaceQuotaPolicy embeds, as its controller reads it.
#include "controller/namespacequotapolicy/quota.h"
#include "fuzz/fuzz_target.h"
#include "kube/core/json.h"
#include "kube/core/raw_extension.h"

namespace rulewarden::fuzz {

int FuzzQuotaObject(const std::uint8_t* data, std::size_t size) {
  auto parsed = kube::ParseJson(AsText(data, size));
  if (!parsed) return 0;
  auto quota = namespacequotapolicy::decodeResourceQuota(kube::RawExtension{*parsed});
  if (!quota) return 0;
  const kube::Json& spec = (*quota)["spec"];
  FUZZ_CHECK(namespacequotapolicy::quotaSpecsEqual(spec, spec));
  (void)namespacequotapolicy::recordedGeneration(*quota);
  // The decoded quota is already in shape: decoding it again changes nothing.
  auto again = namespacequotapolicy::decodeResourceQuota(kube::RawExtension{*quota});
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(kube::DeepEqual(*again, *quota));
  return 0;
}

}  // namespace rulewarden::fuzz

RULEWARDEN_FUZZ_ENTRY(rulewarden::fuzz::FuzzQuotaObject)
