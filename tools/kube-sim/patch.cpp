/*
 * Chooses a patch format from a request's Content-Type and applies a body in that format to an
 * object. ApplyPatch parses the body first, then dispatches on the type and returns a new object,
 * so the caller's current one is never changed. A body that does not parse comes back as a bad
 * request, and a Json exception raised while merging as a 422.
 */
#include "patch.h"

#include "strategic_merge.h"
#include "strategic_merge_table.h"
#include "yaml_json.h"

namespace kube::sim {

namespace {

// The API group of an object from its apiVersion ("apps/v1" -> "apps", "v1" -> "").
std::string groupOf(const Json& object) {
  // A non-string apiVersion makes value() throw; ApplyPatch calls this inside its try block, so
  // that ends as a 422.
  const std::string apiVersion = object.is_object() ? object.value("apiVersion", "") : "";
  auto slash = apiVersion.find('/');
  return slash == std::string::npos ? std::string() : apiVersion.substr(0, slash);
}

}  // namespace

ApiResult<PatchType> PatchTypeFromContentType(std::string_view contentType, bool customResource) {
  auto semi = contentType.find(';');
  // Without a semicolon, find gives npos and substr keeps the whole string.
  // "application/merge-patch+json ; charset=utf-8" is cut to the media type plus a space, which
  // the loop below strips.
  std::string_view media = contentType.substr(0, semi);
  while (!media.empty() && media.back() == ' ') media.remove_suffix(1);
  if (media == "application/json-patch+json") return PatchType::JSONPatch;
  if (media == "application/merge-patch+json") return PatchType::MergePatch;
  if (media == "application/apply-patch+yaml") return PatchType::ApplyPatch;
  if (media == "application/strategic-merge-patch+json" && !customResource) return PatchType::StrategicMergePatch;
  std::string accepted = customResource
                             ? "application/json-patch+json, application/merge-patch+json, application/apply-patch+yaml"
                             : "application/json-patch+json, application/merge-patch+json, "
                               "application/strategic-merge-patch+json, application/apply-patch+yaml";
  return Refuse(UnsupportedMediaType(
      "the body of the request was in an unknown format - accepted media types include: " + accepted));
}

ApiResult<Json> ApplyPatch(PatchType type, const Json& current, std::string_view body) {
  Json patch;
  if (type == PatchType::ApplyPatch) {
    auto docs = YamlDocumentsToJson(body);
    // Zero documents and several are refused alike, which also guarantees that front() exists.
    if (!docs || docs->size() != 1) return Refuse(BadRequest("error decoding YAML: expected one document"));
    patch = std::move(docs->front());
  } else {
    // A strategic merge recurses along its patch, so its nesting is bounded more tightly.
    auto parsed = type == PatchType::StrategicMergePatch ? ParseJson(body, kMaxStrategicPatchDepth) : ParseJson(body);
    if (!parsed) return Refuse(BadRequest("error decoding patch: " + parsed.error().Message()));
    patch = std::move(*parsed);
  }
  try {
    switch (type) {
      case PatchType::JSONPatch: {
        if (!patch.is_array()) {
          return Refuse(BadRequest("json: cannot unmarshal object into Go value of type jsonpatch.Patch"));
        }
        try {
          // patch() works on a copy, so when a later operation fails, the earlier ones leave no
          // trace.
          return current.patch(patch);
        } catch (const Json::exception&) {
          // The API server answers any operation that does not apply (a failed test among
          // them) with the generic 422, the patch library's own text left out.
          return Refuse(MakeStatusError(
              422, "Invalid", "the server rejected our request due to an error in our request", Json::object()));
        }
      }
      case PatchType::StrategicMergePatch: {
        if (!patch.is_object()) return Refuse(BadRequest("the patch must be a JSON object"));
        return StrategicMergePatch(current, patch, StrategicRootType(groupOf(current), current.value("kind", "")));
      }
      case PatchType::MergePatch:
      case PatchType::ApplyPatch: {
        if (!patch.is_object()) return Refuse(BadRequest("the patch must be a JSON object"));
        // Nested objects merge key by key, null deletes a key and an array replaces the old one
        // whole: {"a":null,"b":[2]} on {"a":1,"b":[1]} gives {"b":[2]}.
        Json out = current;
        out.merge_patch(patch);
        return out;
      }
    }
  } catch (const Json::exception& e) {
    return Refuse(MakeStatusError(422, "Invalid", e.what()));
  }
  return Refuse(BadRequest("unsupported patch"));
}

}  // namespace kube::sim
