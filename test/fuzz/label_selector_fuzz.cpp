// Label and field selectors, in their string form and as metav1.LabelSelector JSON.
#include "fuzz/fuzz_target.h"
#include "kube/core/json.h"
#include "kube/core/labels.h"

namespace rulewarden::fuzz {

namespace {

const kube::LabelSet kLabels{{"app", "web"}, {"tier", "3"}, {"example.com/owner", "team-a"}};

// Takes selectors from both the string parser and the JSON reader, so one built from JSON must
// also have a string form that parses.
void checkCanonical(const kube::Selector& selector) {
  (void)selector.Matches(kLabels);
  // A selector that matches nothing skips the round trip; only its Matches call above is
  // exercised.
  if (selector.IsNothing()) return;
  const std::string canonical = selector.String();
  auto back = kube::Selector::Parse(canonical);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(back->String() == canonical);
  // Equal strings alone would miss a requirement that String() drops, since the shortened text
  // still reproduces itself.
  FUZZ_CHECK(back->Matches(kLabels) == selector.Matches(kLabels));
}

}  // namespace

int FuzzLabelSelector(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = AsText(data, size);
  if (auto selector = kube::Selector::Parse(text)) checkCanonical(*selector);
  // Runs even when the label parser refused the text; the results are discarded, so only a crash
  // or sanitizer report counts here.
  if (auto fields = kube::FieldSelector::Parse(text)) {
    (void)fields->Matches("name", "namespace");
    (void)fields->RequiredValue("metadata.name");
  }
  (void)kube::ValidateLabelKey(text);
  (void)kube::ValidateLabelValue(text);
  if (auto json = kube::ParseJson(text)) {
    if (auto selector = kube::Selector::FromJson(*json)) checkCanonical(*selector);
  }
  return 0;
}

}  // namespace rulewarden::fuzz

RULEWARDEN_FUZZ_ENTRY(rulewarden::fuzz::FuzzLabelSelector)
