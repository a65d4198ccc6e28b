// The JSON of each kind the agent decodes into typed records: its intents, violations,
// detach configuration, and the Kubernetes metadata and Status it reads. The first byte
// picks the kind.
#include <vector>

#include "apis/insight/v1alpha1/types.h"
#include "apis/intents/v1alpha1/types.h"
#include "fuzz/fuzz_target.h"
#include "kube/client/status_error.h"
#include "kube/core/codec.h"
#include "kube/core/labels.h"
#include "kube/core/meta.h"

namespace rulewarden::fuzz {

namespace {

namespace intents = rulewarden::intents::v1alpha1;
namespace insight = rulewarden::insight::v1alpha1;

// A record that decodes must encode into JSON that decodes to the same record.
template <class T>
void roundTrip(const kube::Json& json) {
  auto decoded = kube::Decode<T>(json);
  if (!decoded) return;
  const kube::Json encoded = kube::Encode(*decoded);
  auto again = kube::Decode<T>(encoded);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(kube::DeepEqual(kube::Encode(*again), encoded));
}

void labelSelector(const kube::Json& json) {
  roundTrip<kube::LabelSelector>(json);
  (void)kube::Selector::FromJson(json);
}

void status(const kube::Json& json) { (void)kube::ErrorFromStatus(json).Message(); }

using Reader = void (*)(const kube::Json&);
constexpr Reader kReaders[] = {
    roundTrip<intents::OpaPolicy>,
    roundTrip<intents::OpaPolicyList>,
    roundTrip<intents::PolicyDefinition>,
    roundTrip<intents::PolicyDefinitionList>,
    roundTrip<intents::NamespaceQuotaPolicy>,
    roundTrip<intents::NamespaceQuotaPolicyList>,
    roundTrip<intents::DetachConfig>,
    roundTrip<intents::DetachConfigList>,
    roundTrip<insight::OpaViolation>,
    roundTrip<insight::OpaViolationList>,
    roundTrip<kube::ObjectMeta>,
    roundTrip<std::vector<kube::OwnerReference>>,
    labelSelector,
    status,
};

}  // namespace

int FuzzApiObjects(const std::uint8_t* data, std::size_t size) {
  const Choice choice = Choose(data, size, std::size(kReaders));
  auto json = kube::ParseJson(choice.rest);
  if (!json) return 0;
  kReaders[choice.index](*json);
  return 0;
}

}  // namespace rulewarden::fuzz

RULEWARDEN_FUZZ_ENTRY(rulewarden::fuzz::FuzzApiObjects)
