/*
 * Parses, prints, compares and edits decoded JSON trees, and reads the identity and metadata of
 * Kubernetes objects from them. The readers share the const NestedField, which walks a path and
 * returns a pointer into the tree; the typed ones then check the type and copy the value out. They
 * keep a missing field (success holding nullopt) apart from a mistyped one (an error), while
 * NestedStringOr and the metadata getters flatten both to a fallback or empty value.
 */
#include "kube/core/json.h"

#include <algorithm>

#include <fmt/format.h>

#include "kube/core/json_nesting.h"

namespace kube {

namespace {

std::string joinPath(FieldPath path) {
  std::string out;
  for (auto p : path) {
    if (!out.empty()) out += '.';
    out += p;
  }
  return out;
}

// Gives Go's names for the decoded types, for use in error texts; both integer forms read as
// "int64", since Go's tree does not tell them apart.
std::string typeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "<nil>";
    case Json::value_t::object:
      return "map[string]interface {}";
    case Json::value_t::array:
      return "[]interface {}";
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "int64";
    case Json::value_t::number_float:
      return "float64";
    default:
      return "unknown";
  }
}

// The text holds the whole offending value as JSON, so a large map or list makes a long message.
// The kind stays Unknown.
Error accessorError(FieldPath path, const Json& v, std::string_view expected) {
  return Error(fmt::format("{} accessor error: {} is of the type {}, expected {}", joinPath(path), DumpJson(v),
                           typeName(v), expected));
}

bool isInteger(const Json& v) { return v.is_number_integer(); }  // signed or unsigned

bool equalIntegers(const Json& a, const Json& b) {
  if (a.is_number_unsigned() && b.is_number_unsigned()) {
    return a.get<std::uint64_t>() == b.get<std::uint64_t>();
  }
  if (a.is_number_unsigned()) {
    auto ua = a.get<std::uint64_t>();
    auto sb = b.get<std::int64_t>();
    // The sign is tested before the cast, because -1 cast to unsigned would equal
    // 18446744073709551615.
    return sb >= 0 && static_cast<std::uint64_t>(sb) == ua;
  }
  // Here a is signed, so the swapped call takes the mixed branch above and recurses no further.
  if (b.is_number_unsigned()) return equalIntegers(b, a);
  return a.get<std::int64_t>() == b.get<std::int64_t>();
}

// The deepest nesting of maps and lists in the text, counted without building anything
// and without recursion. Stops early once past limit.
int nestingDepth(std::string_view text, int limit) {
  JsonNesting nesting;
  int deepest = 0;
  for (char c : text) {
    deepest = std::max(deepest, nesting.Feed(c));
    // After an early stop the result is only some depth past limit, which is enough for
    // ParseJson's comparison.
    if (deepest > limit) break;
  }
  return deepest;
}

}  // namespace

Result<Json> ParseJson(std::string_view text, int max_depth) {
  // A depth of exactly max_depth passes. The scan has to come before the parse, since its purpose
  // is to refuse the text before a tree exists.
  if (nestingDepth(text, max_depth) > max_depth) {
    return Fail(Error(fmt::format("JSON nested deeper than {} levels", max_depth), ErrorKind::Invalid));
  }
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {
    return Fail(Error(e.what(), ErrorKind::Invalid));
  }
}

// An indent of -1 puts everything on one line, and false leaves non-ASCII characters unescaped.
std::string DumpJson(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

bool DeepEqual(const Json& a, const Json& b) {
  // Must come before the type comparison, because nlohmann gives signed and unsigned integers
  // different types: a parsed 1 is unsigned, a 1 assigned from an int is signed.
  if (isInteger(a) && isInteger(b)) return equalIntegers(a, b);
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::object: {
      if (a.size() != b.size()) return false;
      auto ib = b.begin();
      // Json keeps object keys sorted, so equal maps can be walked in step and the first differing
      // key settles the answer. The size check above keeps ib from running past its end.
      for (auto ia = a.begin(); ia != a.end(); ++ia, ++ib) {
        if (ia.key() != ib.key() || !DeepEqual(*ia, *ib)) return false;
      }
      return true;
    }
    case Json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!DeepEqual(a[i], b[i])) return false;
      }
      return true;
    }
    case Json::value_t::number_float:
      return a.get<double>() == b.get<double>();
    default:
      return a == b;
  }
}

// An empty path returns obj itself. A key that holds null returns a pointer to that null, not
// nullptr. The pointer refers into obj's tree, so it is good only while that part of the tree
// lives.
const Json* NestedField(const Json& obj, FieldPath path) {
  const Json* cur = &obj;
  for (auto key : path) {
    // Walking into a scalar, list or null counts as a missing field, not as an error.
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(key);
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  return cur;
}

Json* NestedField(Json& obj, FieldPath path) {
  // Casting const away is sound because obj came in as non-const.
  return const_cast<Json*>(NestedField(static_cast<const Json&>(obj), path));
}

Result<std::optional<std::string>> NestedString(const Json& obj, FieldPath path) {
  const Json* v = NestedField(obj, path);
  if (v == nullptr) return std::nullopt;
  // A null that is present is not a missing field: it fails here with the type "<nil>".
  if (!v->is_string()) return Fail(accessorError(path, *v, "string"));
  return v->get<std::string>();
}

Result<std::optional<std::int64_t>> NestedInt64(const Json& obj, FieldPath path) {
  const Json* v = NestedField(obj, path);
  if (v == nullptr) return std::nullopt;
  // Checked before the read, because get would convert without a range check and
  // 9223372036854775808 would come out negative.
  if (v->is_number_unsigned() && v->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
    return Fail(accessorError(path, *v, "int64"));
  }
  // Floats are refused even when whole, so 1.0 is an error.
  if (!v->is_number_integer()) return Fail(accessorError(path, *v, "int64"));
  return v->get<std::int64_t>();
}

Result<std::optional<bool>> NestedBool(const Json& obj, FieldPath path) {
  const Json* v = NestedField(obj, path);
  if (v == nullptr) return std::nullopt;
  if (!v->is_boolean()) return Fail(accessorError(path, *v, "bool"));
  return v->get<bool>();
}

Result<std::optional<std::map<std::string, std::string>>> NestedStringMap(const Json& obj, FieldPath path) {
  const Json* v = NestedField(obj, path);
  if (v == nullptr) return std::nullopt;
  if (!v->is_object()) return Fail(accessorError(path, *v, "map[string]interface {}"));
  std::map<std::string, std::string> out;
  for (auto it = v->begin(); it != v->end(); ++it) {
    // One non-string value fails the whole read; no partial map is returned.
    if (!it->is_string()) {
      return Fail(
          Error(fmt::format("{} accessor error: contains non-string value in the map under key \"{}\": {} is of the "
                            "type {}, expected string",
                            joinPath(path), it.key(), DumpJson(*it), typeName(*it))));
    }
    out.emplace(it.key(), it->get<std::string>());
  }
  return out;
}

Result<std::optional<std::vector<std::string>>> NestedStringSlice(const Json& obj, FieldPath path) {
  const Json* v = NestedField(obj, path);
  if (v == nullptr) return std::nullopt;
  if (!v->is_array()) return Fail(accessorError(path, *v, "[]interface {}"));
  std::vector<std::string> out;
  for (const auto& item : *v) {
    // The error carries the list's path and the item's value, but not its index.
    if (!item.is_string()) return Fail(accessorError(path, item, "string"));
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::string NestedStringOr(const Json& obj, FieldPath path, std::string_view fallback) {
  const Json* v = NestedField(obj, path);
  if (v == nullptr || !v->is_string()) return std::string(fallback);
  return v->get<std::string>();
}

// A failure leaves obj unchanged: once one map has been created, each further key is new below it,
// so no existing non-map can be met after that.
Status SetNestedField(Json& obj, Json value, FieldPath path) {
  if (path.size() == 0) {
    obj = std::move(value);
    return {};
  }
  if (obj.is_null()) obj = Json::object();
  Json* cur = &obj;
  std::size_t i = 0;
  for (auto key : path) {
    // Here i counts the keys already walked, so the prefix names the field that is not a map. With
    // a.b holding 5 and the path a, b, c, the check fails at c with i = 2 and reports "a.b".
    if (!cur->is_object()) {
      std::string prefix;
      std::size_t j = 0;
      for (auto k : path) {
        if (j++ == i) break;
        if (!prefix.empty()) prefix += '.';
        prefix += k;
      }
      return Fail(Error(fmt::format("value cannot be set because {} is not a map[string]interface{{}}", prefix)));
    }
    if (++i == path.size()) {
      (*cur)[std::string(key)] = std::move(value);
      return {};
    }
    // Indexing inserts null for a missing key, so a missing intermediate and an explicit null both
    // become an empty map on the next line.
    auto& next = (*cur)[std::string(key)];
    if (next.is_null()) next = Json::object();
    cur = &next;
  }
  return {};
}

// Parents stay even when they end up empty: removing a.b from {"a":{"b":1}} leaves {"a":{}}. An
// empty path removes nothing.
void RemoveNestedField(Json& obj, FieldPath path) {
  Json* cur = &obj;
  std::size_t i = 0;
  for (auto key : path) {
    if (!cur->is_object()) return;
    if (++i == path.size()) {
      cur->erase(std::string(key));
      return;
    }
    auto it = cur->find(key);
    if (it == cur->end()) return;
    cur = &*it;
  }
}

std::string GroupVersion::String() const {
  if (group.empty()) return version;
  return group + "/" + version;
}

// Unlike GroupVersion::String, this keeps the slash for the core group: "/v1, Kind=Pod".
std::string GroupVersionKind::String() const { return fmt::format("{}/{}, Kind={}", group, version, kind); }

std::string GroupVersionResource::String() const { return fmt::format("{}/{}, Resource={}", group, version, resource); }

// "apps/v1" splits into "apps" and "v1", "v1" gets an empty group, and "a/b/c" fails. Empty text
// and a lone "/" succeed with both parts empty.
Result<GroupVersion> ParseGroupVersion(std::string_view api_version) {
  if (api_version.empty() || api_version == "/") return GroupVersion{};
  auto slash = api_version.find('/');
  if (slash == std::string_view::npos) return GroupVersion{"", std::string(api_version)};
  if (api_version.find('/', slash + 1) != std::string_view::npos) {
    return Fail(Error(fmt::format("unexpected GroupVersion string: {}", api_version)));
  }
  return GroupVersion{std::string(api_version.substr(0, slash)), std::string(api_version.substr(slash + 1))};
}

GroupVersionKind GetGVK(const Json& obj) {
  GroupVersionKind gvk;
  auto gv = ParseGroupVersion(NestedStringOr(obj, {"apiVersion"}));
  if (gv) {
    gvk.group = gv->group;
    gvk.version = gv->version;
  }
  // Read whether or not apiVersion parsed, so an object with a bad apiVersion still reports its
  // kind.
  gvk.kind = NestedStringOr(obj, {"kind"});
  return gvk;
}

void SetGVK(Json& obj, const GroupVersionKind& gvk) {
  // Anything but a map is replaced, contents included; an existing map keeps its other keys.
  if (!obj.is_object()) obj = Json::object();
  obj["apiVersion"] = gvk.APIVersion();
  obj["kind"] = gvk.kind;
}

std::string GetName(const Json& obj) { return NestedStringOr(obj, {"metadata", "name"}); }
std::string GetNamespace(const Json& obj) { return NestedStringOr(obj, {"metadata", "namespace"}); }
std::string GetUID(const Json& obj) { return NestedStringOr(obj, {"metadata", "uid"}); }
std::string GetResourceVersion(const Json& obj) { return NestedStringOr(obj, {"metadata", "resourceVersion"}); }

std::int64_t GetGeneration(const Json& obj) {
  auto g = NestedInt64(obj, {"metadata", "generation"});
  // The first test is for a read without error, the second for a field that is present; a mistyped
  // generation therefore reads as 0.
  return g && *g ? **g : 0;
}

// A single non-string value makes the whole result empty, because NestedStringMap then fails;
// GetAnnotations behaves the same way.
std::map<std::string, std::string> GetLabels(const Json& obj) {
  auto m = NestedStringMap(obj, {"metadata", "labels"});
  return m && *m ? **m : std::map<std::string, std::string>{};
}

std::map<std::string, std::string> GetAnnotations(const Json& obj) {
  auto m = NestedStringMap(obj, {"metadata", "annotations"});
  return m && *m ? **m : std::map<std::string, std::string>{};
}

}  // namespace kube
