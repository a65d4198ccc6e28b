#include "yaml_json.h"

#include <string>
#include <string_view>
#include <vector>

#include <yaml-cpp/yaml.h>

namespace kube::sim {

namespace {

Json convert(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Map: {
      Json out = Json::object();
      for (const auto& kv : node) out[kv.first.as<std::string>()] = convert(kv.second);
      return out;
    }
    case YAML::NodeType::Sequence: {
      Json out = Json::array();
      for (const auto& item : node) out.push_back(convert(item));
      return out;
    }
    case YAML::NodeType::Scalar: {
      const std::string& s = node.Scalar();
      if (node.Tag() == "!") return s;  // quoted
      if (s == "true" || s == "True" || s == "TRUE") return true;
      if (s == "false" || s == "False" || s == "FALSE") return false;
      if (s == "null" || s == "~" || s == "Null" || s == "NULL") return nullptr;
      if (!s.empty() && (std::isdigit(static_cast<unsigned char>(s[0])) || s[0] == '-' || s[0] == '+')) {
        auto parsed = ParseJson(s);
        if (parsed && parsed->is_number()) return *parsed;
      }
      return s;
    }
    case YAML::NodeType::Null:  // NOLINT(bugprone-branch-clone): a null node is named apart from the kinds left over
      return nullptr;
    default:
      return nullptr;
  }
}

// Aliases make a document a graph: an anchor may hold an alias to itself, and a few lines
// of nested aliases expand to billions of nodes. Before a document is converted, its
// expansion is measured against a depth and against a budget of several times what the
// text itself could hold (each node and scalar byte counts), so that, as the API server's
// YAML reader does, cycles and excessive aliasing are refused. yaml-cpp's parser stops text
// at about 500 levels; only aliases nest deeper, and walking a node takes enough stack
// that the JSON parser's depth would overflow it.
constexpr int kMaxDepth = 1000;
constexpr std::size_t kExpansionFactor = 16;
constexpr std::size_t kExpansionFloor = 64 * 1024;

Status checkExpansion(const YAML::Node& node, int depth, std::size_t& budget) {
  if (depth >= kMaxDepth) {
    return Fail(
        Error("error parsing YAML: nested deeper than " + std::to_string(kMaxDepth) + " levels", ErrorKind::Invalid));
  }
  const std::size_t cost = 1 + (node.IsScalar() ? node.Scalar().size() : 0);
  if (cost > budget) return Fail(Error("error parsing YAML: excessive aliasing", ErrorKind::Invalid));
  budget -= cost;
  if (node.IsMap()) {
    for (const auto& kv : node) KUBE_TRY_VOID(checkExpansion(kv.second, depth + 1, budget));
  } else if (node.IsSequence()) {
    for (const auto& item : node) KUBE_TRY_VOID(checkExpansion(item, depth + 1, budget));
  }
  return {};
}

// Splits a stream into documents the way the API server's YAML reader does: at lines that
// hold "---" and nothing after it but blanks or a comment. yaml-cpp's own LoadAll never
// returns on some malformed streams (a document that begins with ","), while Load on one
// document does.
std::vector<std::string_view> splitDocuments(std::string_view text) {
  std::vector<std::string_view> docs;
  std::size_t doc_start = 0;
  for (std::size_t line_start = 0; line_start < text.size();) {
    std::size_t line_end = text.find('\n', line_start);
    if (line_end == std::string_view::npos) line_end = text.size();
    std::string_view line = text.substr(line_start, line_end - line_start);
    if (line.starts_with("---")) {
      std::string_view rest = line.substr(3);
      const std::size_t first = rest.find_first_not_of(" \t\r");
      if (first == std::string_view::npos || rest[first] == '#') {
        docs.push_back(text.substr(doc_start, line_start - doc_start));
        doc_start = line_end + 1;
      }
    }
    line_start = line_end + 1;
  }
  if (doc_start < text.size()) docs.push_back(text.substr(doc_start));
  return docs;
}

}  // namespace

Result<std::vector<Json>> YamlDocumentsToJson(std::string_view text) {
  try {
    std::vector<Json> out;
    std::size_t budget = kExpansionFactor * text.size() + kExpansionFloor;
    for (std::string_view piece : splitDocuments(text)) {
      const YAML::Node doc = YAML::Load(std::string(piece));
      if (doc.IsNull() || !doc.IsDefined()) continue;
      KUBE_TRY_VOID(checkExpansion(doc, 0, budget));
      out.push_back(convert(doc));
    }
    return out;
  } catch (const YAML::Exception& e) {
    return Fail(Error(std::string("error parsing YAML: ") + e.what(), ErrorKind::Invalid));
  }
}

}  // namespace kube::sim
