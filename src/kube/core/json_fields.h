#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

// The JSON encoding of typed records, following Go's encoding/json rules: an absent or null
// key reads as the field's empty value, a key of the wrong type is an error (an exception
// inside nlohmann, which kube::Decode turns into an Invalid error), integers must be
// integers, and "omitempty" leaves out empty strings, sequences, maps, zero integers, false
// and absent optionals.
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
    throw json::type_error::create(302, "type must be an integer, but is " + std::string(v.type_name()), &v);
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
    throw json::type_error::create(302, std::string(what) + " must be an object, but is " + std::string(j.type_name()),
                                   &j);
  }
  return true;
}

// Typed records describe their JSON form once, as a list of fields, and derive both
// directions from it:
//
//   KUBE_JSON_RECORD(Condition, Fields("condition",
//       Field("type", &Condition::Type),
//       Field("severity", &Condition::Severity, OmitEmpty)))
//
// defines to_json and from_json for Condition (declared in its header). Encoding writes an
// object holding a plain field always and an OmitEmpty field only when it is not empty
// (IsEmptyValue; a present optional is always written); nlohmann::json keeps keys sorted,
// so the order of the fields does not show in the output. Decoding starts from the
// empty record, reads null as the empty record, refuses anything else that is not an object
// with "<name> must be an object, but is <type>", reads every present, non-null key through
// ReadValue and ignores unknown keys. A field whose JSON form is special (a time, a raw
// extension) gets it from its own type's to_json/from_json, not from the description.

struct OmitEmptyTag {
  explicit constexpr OmitEmptyTag() = default;
};
inline constexpr OmitEmptyTag
    OmitEmpty{};  // NOLINT(readability-identifier-naming): reads as client-go's option name at call sites

template <class R, class M, bool kOmitEmpty>
struct FieldOf {
  const char* key;
  M R::*member;

  void WriteFrom(json& j, const R& record) const {
    if constexpr (kOmitEmpty) {
      WriteOmitEmpty(j, key, record.*member);
    } else {
      Write(j, key, record.*member);
    }
  }
  void ReadInto(const json& j, R& record) const { Read(j, key, record.*member); }
};

template <class R, class M>
constexpr FieldOf<R, M, false> Field(const char* key, M R::*member) {
  return {key, member};
}

template <class R, class M>
constexpr FieldOf<R, M, true> Field(const char* key, M R::*member, OmitEmptyTag) {
  return {key, member};
}

template <class... F>
struct RecordFields {
  const char* name;
  std::tuple<F...> fields;
};

template <class... F>
constexpr RecordFields<F...> Fields(const char* name, F... fields) {
  return {name, {fields...}};
}

template <class R, class... F>
void WriteRecord(json& j, const R& record, const RecordFields<F...>& description) {
  j = json::object();
  std::apply([&](const auto&... field) { (field.WriteFrom(j, record), ...); }, description.fields);
}

// Reads the described keys into record without resetting it or checking j's type.
template <class R, class... F>
void ReadFields(const json& j, R& record, const RecordFields<F...>& description) {
  std::apply([&](const auto&... field) { (field.ReadInto(j, record), ...); }, description.fields);
}

template <class R, class... F>
void ReadRecord(const json& j, R& record, const RecordFields<F...>& description) {
  record = R{};
  if (!ExpectObject(j, description.name)) return;
  ReadFields(j, record, description);
}

// A kind: the inlined type metadata and "metadata", which every kind writes the same way
// ("apiVersion" and "kind" omitted when empty, "metadata" always), then its own fields.
template <class T, class... F>
constexpr auto ObjectFields(const char* kind, F... fields) {
  return Fields(kind, Field("apiVersion", &T::apiVersion, OmitEmpty), Field("kind", &T::kind, OmitEmpty),
                Field("metadata", &T::metadata), fields...);
}

// A list kind: its header and "items", written as [] when there are none.
template <class TList>
constexpr auto ListFields() {
  return ObjectFields<TList>("list", Field("items", &TList::items));
}

// For records that write their header and then more by hand.
template <class T>
void WriteHeader(json& j, const T& obj) {
  WriteRecord(j, obj, ObjectFields<T>("object"));
}

template <class T>
void ReadHeader(const json& j, T& obj) {
  ReadFields(j, obj, ObjectFields<T>("object"));
}

template <class TList>
void WriteList(json& j, const TList& list) {
  WriteRecord(j, list, ListFields<TList>());
}

template <class TList>
void ReadList(const json& j, TList& list) {
  ReadRecord(j, list, ListFields<TList>());
}

}  // namespace kube::json_fields

// Defines the to_json and from_json that a header declares for Type, from the description
// of its fields (see above). Use it in the namespace of Type, where those are declared.
#define KUBE_JSON_RECORD(Type, description)                                                                            \
  void to_json(::nlohmann::json& j, const Type& value) { ::kube::json_fields::WriteRecord(j, value, description); }    \
  void from_json(const ::nlohmann::json& j, Type& value) { /* NOLINT(bugprone-macro-parentheses): Type names a type */ \
    ::kube::json_fields::ReadRecord(j, value, description);                                                            \
  }
