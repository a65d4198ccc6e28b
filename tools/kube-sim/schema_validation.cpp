/*
 * Walks a schema and a value side by side and gathers a cause for each broken rule instead of
 * stopping at the first. ValidateAgainstSchema starts one Validator at the object's root; Check
 * tests type and enum, then hands strings, numbers, arrays and objects to their own methods, and
 * those for arrays and objects call Check again on the children with a longer path. Causes collect
 * in one shared vector in the order of the walk. Failing an ordinary type check ends the checks of
 * that value and of everything below it.
 */
#include "schema_validation.h"

// g++ 12 warns, wrongly, of uninitialised members inside <regex> when it optimises lightly
// (the sanitizer build); the warning is about the library's code, not this file's.
#if !defined(__clang__)  // clang has no such warning, and refuses to name one it lacks
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <cmath>
#include <cstdint>
#include <optional>
#include <regex>
#include <string>

#include <fmt/format.h>

#include "kube/core/go_quote.h"

namespace kube::sim {

namespace {

// Patterns are not tried on longer strings: std::regex recurses once per character.
constexpr std::size_t kLongestPatternSubject = 4096;

std::string jsonType(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object:
      return "object";
    case Json::value_t::array:
      return "array";
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer";
    case Json::value_t::number_float:
      return "number";
    default:
      return "null";
  }
}

// Unknown type names pass. typeMismatch asks this only about strings and arrays and judges numbers
// by its own rules.
bool hasType(const Json& v, const std::string& type) {
  if (type == "object") return v.is_object();
  if (type == "array") return v.is_array();
  if (type == "string") return v.is_string();
  if (type == "boolean") return v.is_boolean();
  if (type == "integer") return v.is_number_integer();
  if (type == "number") return v.is_number();
  return true;
}

// A value as the real server prints it in a cause: strings quoted, the rest as JSON.
std::string rendered(const Json& v) { return v.is_string() ? GoQuote(v.get<std::string>()) : DumpJson(v); }

// Counts UTF-8 code points by skipping continuation bytes (10xxxxxx): "é" is C3 A9, of which only
// C3 counts, so its length is 1.
std::size_t runeCount(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// The pointer refers into the schema and lives no longer than it. A keyword present with a null
// value gives a non-null pointer, so callers still test the JSON type.
const Json* field(const Json& schema, const char* key) {
  auto it = schema.find(key);
  return it == schema.end() ? nullptr : &*it;
}

// Both members hold type names, or both hold format names when the schema's format decides the
// error.
struct Mismatch {
  std::string expected;
  std::string found;
};

// The type check of the server's schema validator. Numbers arrive there as Go values: an
// int64 when the text fits one, a float64 otherwise; an integral float64 within 2^53 passes
// as an integer, an int64 as a number. A "format" (int32, int64, double...) is compared only
// when the type does not already match, so int32 sets no range, but a fraction or a number
// beyond int64 in an int64 field is refused by its format's name.
std::optional<Mismatch> typeMismatch(const Json& schema, const std::string& type, const Json& v) {
  // Strings and arrays leave before the format comparison, so a string under format date-time is
  // judged by its type alone.
  if (v.is_string() || v.is_array()) {
    if (hasType(v, type)) return std::nullopt;
    return Mismatch{type, jsonType(v)};
  }
  // An unsigned value above INT64_MAX is treated as a float: 9223372036854775808 becomes kind
  // number with format double.
  const bool goInt =
      v.is_number_integer() && !(v.is_number_unsigned() && v.get<std::uint64_t>() > std::uint64_t(INT64_MAX));
  std::string kind = jsonType(v);
  std::string format;
  if (goInt) {
    kind = "integer";
    format = "int64";
  } else if (v.is_number()) {
    kind = "number";
    format = "double";
  }
  const double x = v.is_number() ? v.get<double>() : 0;
  constexpr double kLargestJsonInteger = 9007199254740992.0;  // 2^53
  // Lets 3.0 pass as an integer, while 3.5 fails the trunc test and 1e300 the 2^53 limit.
  const bool floatInt = !goInt && v.is_number() && std::isfinite(x) && std::fabs(x) <= kLargestJsonInteger &&
                        x == std::trunc(x) && type == "integer";
  const bool intFloat = goInt && type == "number";
  const Json* wanted = field(schema, "format");
  const std::string wantedFormat = wanted != nullptr && wanted->is_string() ? wanted->get<std::string>() : "";
  const bool matches = type == kind || floatInt || intFloat;
  // For type integer with format int64, 1.5 reports int64 expected and double found; without a
  // format the next check reports integer and number. 3000000000 under int32 passes, because its
  // type already matches.
  if (!wantedFormat.empty() && !(matches || format == wantedFormat)) return Mismatch{wantedFormat, format};
  if (!matches) return Mismatch{type, kind};
  return std::nullopt;
}

// Holds the state of one validation. Check appends to causes and never clears them, so each object
// needs a fresh instance.
class Validator {
 public:
  std::vector<FieldCause> causes;

  // path is the value's place as causes print it, empty at the top. root is true only for the
  // outermost call and exempts apiVersion and kind from the property checks.
  void Check(const Json& schema, const Json& value, const std::string& path, bool root) {
    if (!schema.is_object() || value.is_null()) return;
    const Json* intOrString = field(schema, "x-kubernetes-int-or-string");
    // When this flag is true the type keyword is not consulted. A mismatch such as 1.5 is recorded
    // without returning, so the later checks still run on it.
    if (intOrString != nullptr && intOrString->is_boolean() && intOrString->get<bool>()) {
      if (!value.is_number_integer() && !value.is_string()) typeError(path, value, "integer-or-string");
    } else if (const Json* type = field(schema, "type"); type != nullptr && type->is_string()) {
      // Returning here keeps a value of the wrong type from also collecting enum, bound or child
      // causes.
      if (auto m = typeMismatch(schema, type->get<std::string>(), value)) return typeError(path, m->found, m->expected);
    }
    if (const Json* values = field(schema, "enum"); values != nullptr && values->is_array()) {
      bool found = false;
      for (const Json& allowed : *values) found = found || DeepEqual(allowed, value);
      if (!found) {
        std::vector<std::string> supported;
        for (const Json& allowed : *values)
          supported.push_back(allowed.is_string() ? allowed.get<std::string>() : DumpJson(allowed));
        causes.push_back(
            FieldNotSupported(path, value.is_string() ? value.get<std::string>() : DumpJson(value), supported));
      }
    }
    if (value.is_string()) checkString(schema, value.get<std::string>(), path);
    if (value.is_number()) checkNumber(schema, value, path);
    if (value.is_array()) checkArray(schema, value, path);
    if (value.is_object()) checkObject(schema, value, path, root);
  }

 private:
  void typeError(const std::string& path, const Json& value, const std::string& type) {
    typeError(path, jsonType(value), type);
  }

  // The type name found stands in for the value: a string at spec.replicas gives: spec.replicas in
  // body must be of type integer: "string".
  void typeError(const std::string& path, const std::string& found, const std::string& type) {
    FieldCause cause = FieldInvalid(path, GoQuote(found),
                                    fmt::format("{} in body must be of type {}: {}", path, type, GoQuote(found)));
    cause.reason = "FieldValueTypeInvalid";  // field.TypeInvalid: printed as "Invalid value" all the same
    causes.push_back(std::move(cause));
  }

  void checkString(const Json& schema, const std::string& s, const std::string& path) {
    if (const Json* max = field(schema, "maxLength");
        max && max->is_number_integer() && runeCount(s) > max->get<std::size_t>()) {
      causes.push_back(
          {"FieldValueTooLong", fmt::format("Too long: may not be longer than {}", max->get<std::int64_t>()), path});
    }
    if (const Json* min = field(schema, "minLength");
        min && min->is_number_integer() && runeCount(s) < min->get<std::size_t>()) {
      causes.push_back(
          FieldInvalid(path, GoQuote(s),
                       fmt::format("{} in body should be at least {} chars long", path, min->get<std::int64_t>())));
    }
    // regex_search accepts a match anywhere, so [a-z]+ passes "1a" and a pattern needs its own ^
    // and $ to cover the whole string. The subject limit counts bytes, whereas minLength and
    // maxLength count code points.
    if (const Json* pattern = field(schema, "pattern");
        pattern && pattern->is_string() && s.size() <= kLongestPatternSubject) {
      try {
        if (!std::regex_search(s, std::regex(pattern->get<std::string>()))) {
          causes.push_back(FieldInvalid(
              path, GoQuote(s), fmt::format("{} in body should match '{}'", path, pattern->get<std::string>())));
        }
      } catch (const std::regex_error&) {
        // A pattern std::regex cannot read is left unchecked rather than refusing the object.
      }
    }
  }

  void checkNumber(const Json& schema, const Json& v, const std::string& path) {
    const double x = v.get<double>();
    if (const Json* max = field(schema, "maximum"); max && max->is_number()) {
      // The flag only modifies maximum and does nothing without it: with maximum 10, the value 10
      // passes unless exclusiveMaximum is true.
      const bool exclusive = schema.value("exclusiveMaximum", false);
      if (exclusive ? x >= max->get<double>() : x > max->get<double>()) {
        causes.push_back(FieldInvalid(
            path, rendered(v),
            fmt::format("{} in body should be less than {}{}", path, exclusive ? "" : "or equal to ", DumpJson(*max))));
      }
    }
    if (const Json* min = field(schema, "minimum"); min && min->is_number()) {
      const bool exclusive = schema.value("exclusiveMinimum", false);
      // Mirrors the upper bound: with minimum 1 and the flag set, 1 fails and 1.5 passes.
      if (exclusive ? x <= min->get<double>() : x < min->get<double>()) {
        causes.push_back(FieldInvalid(path, rendered(v),
                                      fmt::format("{} in body should be greater than {}{}", path,
                                                  exclusive ? "" : "or equal to ", DumpJson(*min))));
      }
    }
  }

  void checkArray(const Json& schema, const Json& list, const std::string& path) {
    if (const Json* max = field(schema, "maxItems");
        max && max->is_number_integer() && list.size() > max->get<std::size_t>()) {
      causes.push_back({"FieldValueTooMany",
                        fmt::format("Too many: {}: must have at most {} items", list.size(), max->get<std::int64_t>()),
                        path});
    }
    if (const Json* min = field(schema, "minItems");
        min && min->is_number_integer() && list.size() < min->get<std::size_t>()) {
      causes.push_back(
          FieldInvalid(path, DumpJson(list),
                       fmt::format("{} in body should have at least {} items", path, min->get<std::int64_t>())));
    }
    if (const Json* items = field(schema, "items")) {
      // Items are checked even when the list already broke a length rule, under paths such as
      // spec.ports[0].
      for (std::size_t i = 0; i < list.size(); ++i) Check(*items, list[i], fmt::format("{}[{}]", path, i), false);
    }
  }

  void checkObject(const Json& schema, const Json& object, const std::string& path, bool root) {
    // The root adds no leading dot, so its children read "spec" and theirs "spec.replicas".
    const std::string prefix = path.empty() ? "" : path + ".";
    if (const Json* required = field(schema, "required"); required && required->is_array()) {
      for (const Json& name : *required) {
        // Presence is enough: a key holding null satisfies required, and Check then skips the
        // null.
        if (name.is_string() && !object.contains(name.get<std::string>())) {
          causes.push_back({"FieldValueRequired", "Required value", prefix + name.get<std::string>()});
        }
      }
    }
    const Json* properties = field(schema, "properties");
    const Json* additional = field(schema, "additionalProperties");
    for (const auto& [name, value] : object.items()) {
      if (root && (name == "apiVersion" || name == "kind")) continue;
      // A declared property uses its own schema even when additionalProperties is given too; a
      // name covered by neither passes without a cause. contains has to come first, since
      // operator[] on a const object requires the key to exist.
      if (properties && properties->is_object() && properties->contains(name)) {
        Check((*properties)[name], value, prefix + name, false);
      } else if (additional && additional->is_object()) {
        Check(*additional, value, prefix + name, false);
      }
    }
  }
};

}  // namespace

std::vector<FieldCause> ValidateAgainstSchema(const Json& schema, const Json& object) {
  Validator validator;
  validator.Check(schema, object, "", true);
  // causes is a member of the local object, so a plain return would copy the vector; the move
  // hands it over.
  return std::move(validator.causes);
}

}  // namespace kube::sim
