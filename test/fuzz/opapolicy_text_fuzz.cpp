// The policy text of an OpaPolicy, as the controller turns it into the object it writes.
#include "apis/intents/v1alpha1/opapolicy_types.h"
#include "controller/opapolicy/constraint.h"
#include "fuzz/fuzz_target.h"
#include "kube/core/json.h"

namespace rulewarden::fuzz {

int FuzzOpaPolicyText(const std::uint8_t* data, std::size_t size) {
  intents::v1alpha1::OpaPolicy policy;
  policy.metadata.name = "fuzz";
  policy.metadata.uid = "0b5c7a9e-1d3f-4c1b-9a0e-6f2d8c4b7e10";
  policy.metadata.labels = {{"team", "platform"}};
  policy.Spec.Policy = std::string(AsText(data, size));
  auto watcher = [](const kube::Context&, const kube::GroupVersionKind& gvk) -> kube::Status {
    FUZZ_CHECK(!gvk.kind.empty());
    return {};
  };
  auto desired = opapolicy::desiredConstraint(policy, watcher);
  if (!desired) return 0;
  FUZZ_CHECK(desired->is_object());
  FUZZ_CHECK(opapolicy::equalConstraints(*desired, *desired));
  // What is written must read back as itself, or every reconcile would rewrite it.
  auto written = kube::ParseJson(kube::DumpJson(*desired));
  FUZZ_CHECK(written.has_value());
  FUZZ_CHECK(opapolicy::equalConstraints(*desired, *written));
  return 0;
}

}  // namespace rulewarden::fuzz

RULEWARDEN_FUZZ_ENTRY(rulewarden::fuzz::FuzzOpaPolicyText)
