#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

// Building blocks for the to_json/from_json functions of typed objects, so that each
// record states its keys once and follows Go's encoding/json rules: an absent or null key
// reads as the field's empty value, a key of the wrong type is an error, and "omitempty"
// leaves out empty strings, sequences, maps, zero integers and absent optionals.
namespace kube::json_fields {

using nlohmann::json;

template <class T>
bool IsEmptyValue(const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    return !value;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return value == T{};
  } else {
    return value.empty();
  }
}

template <class T>
bool IsEmptyValue(const std::optional<T>& value) {
  return !value.has_value();
}

// Writes the key always.
template <class T>
void Write(json& j, const char* key, const T& value) {
  j[key] = value;
}

// Writes the key only when the value is not empty.
template <class T>
void WriteOmitEmpty(json& j, const char* key, const T& value) {
  if (!IsEmptyValue(value)) j[key] = value;
}

// A pointer-like field: written when present, even when its value is empty.
template <class T>
void WriteOmitEmpty(json& j, const char* key, const std::optional<T>& value) {
  if (value) j[key] = *value;
}

// Integers must be integers: nlohmann would otherwise narrow 1.5 to 1 where Go refuses it.
inline void ReadValue(const json& v, std::int64_t& out) {
  if (!v.is_number_integer()) {
    throw json::type_error::create(
        302, "type must be an integer, but is " + std::string(v.type_name()), &v);
  }
  if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
    throw json::type_error::create(302, "integer out of range of int64", &v);
  }
  out = v.get<std::int64_t>();
}

template <class T>
void ReadValue(const json& v, T& out) {
  out = v.get<T>();
}

template <class T>
void ReadValue(const json& v, std::optional<T>& out) {
  T value{};
  ReadValue(v, value);
  out = std::move(value);
}

// Reads the key into out when present and not null; leaves out as it is otherwise (the
// caller starts from an empty record, so absent keys read as empty values).
template <class T>
void Read(const json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  ReadValue(*it, out);
}

// Typed records decode only from JSON objects; null reads as the empty record.
inline bool ExpectObject(const json& j, std::string_view what) {
  if (j.is_null()) return false;
  if (!j.is_object()) {
    throw json::type_error::create(
        302, std::string(what) + " must be an object, but is " + std::string(j.type_name()), &j);
  }
  return true;
}

// The inlined type metadata and "metadata" of an object or a list, which every kind writes
// the same way: "apiVersion" and "kind" omitted when empty, "metadata" always.
template <class T>
void WriteHeader(json& j, const T& obj) {
  j = json::object();
  WriteOmitEmpty(j, "apiVersion", obj.apiVersion);
  WriteOmitEmpty(j, "kind", obj.kind);
  Write(j, "metadata", obj.metadata);
}

template <class T>
void ReadHeader(const json& j, T& obj) {
  Read(j, "apiVersion", obj.apiVersion);
  Read(j, "kind", obj.kind);
  Read(j, "metadata", obj.metadata);
}

// A list kind: its header and "items", written as [] when there are none.
template <class TList>
void WriteList(json& j, const TList& list) {
  WriteHeader(j, list);
  j["items"] = json::array();
  for (const auto& item : list.items) j["items"].push_back(item);
}

template <class TList>
void ReadList(const json& j, TList& list) {
  list = TList{};
  if (!ExpectObject(j, "list")) return;
  ReadHeader(j, list);
  Read(j, "items", list.items);
}

}  // namespace kube::json_fields
