#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "api_error.h"
#include "kube/core/json.h"
#include "resource_type.h"

namespace kube::sim {

// What a write does with fields its kind does not know, chosen by the fieldValidation query
// parameter: drop them silently, drop them with a warning each, or refuse the write.
enum class FieldValidation { Ignore, Warn, Strict };

// Reads the fieldValidation parameter as the API server does: absent or empty is Warn, a
// value other than Ignore, Warn or Strict is refused with a 422 naming optionsKind
// (CreateOptions, UpdateOptions or PatchOptions).
ApiResult<FieldValidation> ParseFieldValidation(const std::string& value, const std::string& optionsKind);

// Drops the fields an object's kind does not declare and returns them as the server names
// them: metadata fields beyond ObjectMeta first, then for custom resources what the
// structural schema prunes (sorted), for built-in kinds what their types lack (in document
// order). Kinds without a description lose nothing beyond metadata.
std::vector<std::string> DropUnknownFields(const ResourceType& rt, Json& object);

// The fields a JSON text names twice in one object ("spec.a", "items[0].b"), in document
// order. The text must already have parsed as JSON.
std::vector<std::string> DuplicateFields(std::string_view json);

// Field validation of a create or update body as it is decoded: the unknown fields are
// dropped in every mode; Strict refuses them (and fields named twice, found in rawJson when
// the body was JSON) with the 400 of a strict decoding error, Warn returns one warning text
// for each, Ignore nothing.
ApiResult<std::vector<std::string>> ValidateDecodedFields(const ResourceType& rt, Json& body, std::string_view rawJson,
                                                          FieldValidation mode);

// The same for the object a JSON, merge or strategic-merge patch yields, where Strict
// answers 422 naming the patch: the patched object for JSON and merge patches, the patch
// itself (printed as the server prints a decoded map) for strategic ones.
ApiResult<std::vector<std::string>> ValidatePatchedFields(const ResourceType& rt, Json& patched,
                                                          std::string_view patchBody, bool strategic,
                                                          FieldValidation mode);

// The value of the Warning header that carries text: `299 - "text"`, quotes and backslashes
// escaped.
std::string WarningHeaderValue(std::string_view text);

}  // namespace kube::sim
