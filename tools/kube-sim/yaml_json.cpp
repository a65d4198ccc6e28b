#include "yaml_json.h"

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
    case YAML::NodeType::Null:
      return nullptr;
    default:
      return nullptr;
  }
}

}  // namespace

Result<std::vector<Json>> YamlDocumentsToJson(std::string_view text) {
  try {
    std::vector<Json> out;
    for (const auto& doc : YAML::LoadAll(std::string(text))) {
      if (doc.IsNull() || !doc.IsDefined()) continue;
      out.push_back(convert(doc));
    }
    return out;
  } catch (const YAML::Exception& e) {
    return Fail(Error(std::string("error parsing YAML: ") + e.what(), ErrorKind::Invalid));
  }
}

}  // namespace kube::sim
