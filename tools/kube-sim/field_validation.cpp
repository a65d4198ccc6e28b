#include "field_validation.h"

#include <algorithm>
#include <charconv>
#include <functional>
#include <set>

#include <fmt/format.h>

#include "builtin_schemas.h"
#include "go_format.h"
#include "kube/core/go_quote.h"
#include "schema_pruning.h"

namespace kube::sim {

namespace {

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ", ") + p;
  return out;
}

std::string fieldError(std::string_view what, const std::string& path) {
  return fmt::format("{} field \"{}\"", what, path);
}

void scanKeys(std::string_view text, const std::function<bool(const std::string&, bool)>& visit);

// The strict decoding errors of an object, in the order the server lists them. A custom
// resource is decoded into a map first (every field named twice), then pruned (the unknown
// fields, sorted). A typed decoder reports both as it meets them and skips the value of an
// unknown field, never looking for duplicates inside.
std::vector<std::string> strictErrors(const ResourceType& rt, Json& object, std::string_view rawJson) {
  std::vector<std::string> unknown = DropUnknownFields(rt, object);
  std::vector<std::string> errors;
  if (rawJson.empty()) {
    for (const auto& path : unknown) errors.push_back(fieldError("unknown", path));
    return errors;
  }
  if (rt.custom) {
    for (const auto& path : DuplicateFields(rawJson)) errors.push_back(fieldError("duplicate", path));
    for (const auto& path : unknown) errors.push_back(fieldError("unknown", path));
    return errors;
  }
  const std::set<std::string> unknownSet(unknown.begin(), unknown.end());
  std::set<std::string> unreported = unknownSet;
  scanKeys(rawJson, [&](const std::string& path, bool repeated) {
    if (unknownSet.contains(path)) {
      if (unreported.erase(path) > 0) errors.push_back(fieldError("unknown", path));
      return true;
    }
    if (repeated) errors.push_back(fieldError("duplicate", path));
    return false;
  });
  // A name the scan spells differently from the decoder still counts.
  for (const auto& path : unknown) {
    if (unreported.contains(path)) errors.push_back(fieldError("unknown", path));
  }
  return errors;
}

std::vector<std::string> warningsFrom(const std::vector<std::string>& errors, FieldValidation mode) {
  return mode == FieldValidation::Warn ? errors : std::vector<std::string>{};
}

// Reads the JSON string starting at text[i] (the opening quote); leaves i after the closing
// one. Escapes are rare in member names: only then is the token handed to the JSON parser.
std::string readString(std::string_view text, std::size_t& i) {
  const std::size_t start = i;
  bool escaped = false;
  for (++i; i < text.size() && text[i] != '"'; ++i) {
    if (text[i] == '\\') {
      escaped = true;
      ++i;
    }
  }
  ++i;
  const std::string_view token = text.substr(start, std::min(i, text.size()) - start);
  if (!escaped) return std::string(token.substr(1, token.size() >= 2 ? token.size() - 2 : 0));
  auto decoded = ParseJson(token);
  return decoded && decoded->is_string() ? decoded->get<std::string>() : std::string(token);
}

// Walks the member names of a JSON text in document order, iteratively (the text's nesting
// is bounded by the parser that read it before). visit(path, repeated) is called for each
// member, repeated when its object named it before; returning true hides the member's value,
// whose members are then not visited.
void scanKeys(std::string_view text, const std::function<bool(const std::string&, bool)>& visit) {
  struct Frame {
    bool object;
    bool hidden;
    std::string path;
    std::set<std::string> keys;
    std::size_t index = 0;
    std::string key;  // the member whose value comes next
    bool expectKey = true;
    bool valueHidden = false;
  };
  std::vector<Frame> stack;
  auto valuePath = [&]() -> std::string {
    if (stack.empty()) return "";
    const Frame& f = stack.back();
    if (f.object) return f.path.empty() ? f.key : f.path + "." + f.key;
    return fmt::format("{}[{}]", f.path, f.index);
  };
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '{' || c == '[') {
      bool hidden = !stack.empty() && (stack.back().hidden || (stack.back().object && stack.back().valueHidden));
      stack.push_back(Frame{c == '{', hidden, valuePath(), {}, 0, {}, true, false});
      ++i;
    } else if (c == '}' || c == ']') {
      if (!stack.empty()) stack.pop_back();
      ++i;
    } else if (c == ',') {
      if (!stack.empty()) {
        stack.back().expectKey = true;
        ++stack.back().index;
      }
      ++i;
    } else if (c == '"') {
      std::string s = readString(text, i);
      if (!stack.empty() && stack.back().object && stack.back().expectKey) {
        Frame& f = stack.back();
        f.key = std::move(s);
        f.expectKey = false;
        const bool repeated = !f.keys.insert(f.key).second;
        f.valueHidden = !f.hidden && visit(valuePath(), repeated);
      }
    } else {
      ++i;
    }
  }
}

}  // namespace

ApiResult<FieldValidation> ParseFieldValidation(const std::string& value, const std::string& optionsKind) {
  if (value.empty() || value == "Warn") return FieldValidation::Warn;
  if (value == "Ignore") return FieldValidation::Ignore;
  if (value == "Strict") return FieldValidation::Strict;
  return Refuse(Invalid("meta.k8s.io", optionsKind, "",
                        {FieldNotSupported("fieldValidation", value, {"", "Ignore", "Strict", "Warn"})}));
}

std::vector<std::string> DropUnknownFields(const ResourceType& rt, Json& object) {
  if (!object.is_object()) return {};
  std::vector<std::string> dropped;
  if (auto meta = object.find("metadata"); meta != object.end() && meta->is_object()) {
    for (auto& path : PruneUnknownFields(ObjectMetaSchema(), *meta, false)) dropped.push_back("metadata." + path);
  }
  std::vector<std::string> fields;
  if (rt.custom && rt.schema) {
    fields = PruneUnknownFields(*rt.schema, object);
    std::sort(fields.begin(), fields.end());
  } else if (const Json* schema = BuiltinSchema(rt)) {
    fields = PruneUnknownFields(*schema, object);
  }
  dropped.insert(dropped.end(), fields.begin(), fields.end());
  return dropped;
}

std::vector<std::string> DuplicateFields(std::string_view json) {
  std::vector<std::string> found;
  scanKeys(json, [&](const std::string& path, bool repeated) {
    if (repeated) found.push_back(path);
    return false;
  });
  return found;
}

ApiResult<std::vector<std::string>> ValidateDecodedFields(const ResourceType& rt, Json& body, std::string_view rawJson,
                                                          FieldValidation mode) {
  auto errors = strictErrors(rt, body, mode == FieldValidation::Ignore ? std::string_view() : rawJson);
  if (mode == FieldValidation::Strict && !errors.empty()) {
    return Refuse(BadRequest(fmt::format("{} in version \"{}\" cannot be handled as a {}: strict decoding error: {}",
                                         rt.kind, rt.version, rt.kind, joined(errors))));
  }
  return warningsFrom(errors, mode);
}

ApiResult<std::vector<std::string>> ValidatePatchedFields(const ResourceType& rt, Json& patched,
                                                          std::string_view patchBody, bool strategic,
                                                          FieldValidation mode) {
  if (mode != FieldValidation::Strict) return warningsFrom(strictErrors(rt, patched, {}), mode);
  std::string shown;
  if (strategic) {
    auto patch = ParseJson(patchBody);
    shown = patch ? GoValue(*patch) : std::string(patchBody);
  } else {
    shown = DumpJson(patched);
  }
  auto errors = strictErrors(rt, patched, {});
  if (errors.empty()) return std::vector<std::string>{};
  return Refuse(
      Invalid("", "", "", {FieldInvalid("patch", GoQuote(shown), "strict decoding error: " + joined(errors))}));
}

std::string WarningHeaderValue(std::string_view text) {
  std::string out = "299 - \"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace kube::sim
