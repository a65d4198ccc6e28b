// PATCH bodies of every type as kube-sim applies them. The first byte picks the type; a
// NUL byte, when there is one, ends the object patched, which otherwise is a ConfigMap.
#include "fuzz/fuzz_target.h"
#include "kube/core/json.h"
#include "patch.h"

namespace rulewarden::fuzz {

namespace {

constexpr kube::sim::PatchType kTypes[] = {
    kube::sim::PatchType::JSONPatch,
    kube::sim::PatchType::MergePatch,
    kube::sim::PatchType::StrategicMergePatch,
    kube::sim::PatchType::ApplyPatch,
};

kube::Json defaultObject() {
  return kube::Json{{"apiVersion", "v1"},
                    {"kind", "ConfigMap"},
                    {"metadata", {{"name", "settings"}, {"namespace", "default"}, {"labels", {{"app", "web"}}}}},
                    {"data", {{"mode", "fast"}, {"items", "a,b"}}}};
}

}  // namespace

int FuzzSimPatch(const std::uint8_t* data, std::size_t size) {
  const Choice choice = Choose(data, size, std::size(kTypes));
  std::string_view body = choice.rest;
  kube::Json current = defaultObject();
  if (const auto nul = body.find('\0'); nul != std::string_view::npos) {
    auto given = kube::ParseJson(body.substr(0, nul));
    if (given && given->is_object()) current = std::move(*given);
    body.remove_prefix(nul + 1);
  }
  auto patched = kube::sim::ApplyPatch(kTypes[choice.index], current, body);
  if (!patched) {
    FUZZ_CHECK(patched.error().code >= 400 && patched.error().code < 600);
    return 0;
  }
  (void)kube::DumpJson(*patched);
  return 0;
}

}  // namespace rulewarden::fuzz

RULEWARDEN_FUZZ_ENTRY(rulewarden::fuzz::FuzzSimPatch)
