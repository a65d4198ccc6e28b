// Resource quantities, from text and from JSON.
#include "fuzz/fuzz_target.h"
#include "kube/core/json.h"
#include "kube/core/quantity.h"

namespace rulewarden::fuzz {

int FuzzQuantity(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = AsText(data, size);
  if (auto q = kube::Quantity::Parse(text)) {
    (void)q->MilliValue();
    (void)q->Value();
    // The canonical form the API server writes back must parse to the same amount and
    // be its own canonical form.
    const std::string canonical = q->String();
    auto back = kube::Quantity::Parse(canonical);
    FUZZ_CHECK(back.has_value());
    FUZZ_CHECK(*back == *q);
    FUZZ_CHECK(back->String() == canonical);
  }
  if (auto json = kube::ParseJson(text)) {
    (void)kube::Quantity::FromJson(*json);
    FUZZ_CHECK(kube::ResourceListsEqual(*json, *json));
  }
  return 0;
}

}  // namespace rulewarden::fuzz

RULEWARDEN_FUZZ_ENTRY(rulewarden::fuzz::FuzzQuantity)
