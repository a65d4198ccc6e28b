/*
 * Parses an object's text and lets it through only as a JSON object with a non-empty string kind,
 * wrapping each failure with the caller's context.
 */
#include "controller/util/object_text.h"

#include "kube/core/object.h"

namespace rulewarden::util {

kube::Result<kube::Json> DecodeObjectText(const std::string& text, const std::string& context) {
  auto parsed = KUBE_TRY_WRAP(kube::ParseJson(text), context);
  if (!parsed.is_object()) {
    return kube::Fail(
        kube::Wrap(kube::Error("the object text is not a JSON object", kube::ErrorKind::Invalid), context));
  }
  const kube::Json* kind = kube::NestedField(parsed, {"kind"});
  // The order matters: the pointer is tested before use, and the type before get, which throws on
  // a value that is not a string. A kind of 7 or "" is refused like a missing one.
  if (kind == nullptr || !kind->is_string() || kind->get<std::string>().empty()) {
    return kube::Fail(
        kube::Wrap(kube::Error("Object 'Kind' is missing in '" + text + "'", kube::ErrorKind::Invalid), context));
  }
  return parsed;
}

}  // namespace rulewarden::util
