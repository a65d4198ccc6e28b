#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kube/core/json.h"
#include "kube/core/result.h"

namespace kube {

// Converts between typed records and their JSON form through the records' to_json and
// from_json. Decoding errors (a key of the wrong type, a malformed timestamp) come back as
// Invalid errors rather than exceptions.
template <class T>
Result<T> Decode(const Json& j) {
  try {
    return j.get<T>();
  } catch (const nlohmann::json::exception& e) {
    return Fail(Error(e.what(), ErrorKind::Invalid));
  }
}

// Parses JSON text and decodes it.
template <class T>
Result<T> DecodeText(std::string_view text) {
  auto parsed = ParseJson(text);
  if (!parsed) return Fail(std::move(parsed).error());
  return Decode<T>(*parsed);
}

template <class T>
Json Encode(const T& value) {
  return Json(value);
}

}  // namespace kube
