/*
 * Builds the API description as nested protobuf messages, from the inside out: each message is
 * finished as a string, so its length is known before its parent writes it. The registry supplies
 * one path entry per resource, and the entries are appended to one buffer that the final document
 * takes in.
 */
#include "openapi_v2.h"

#include <cstdint>

namespace kube::sim {

namespace {

// Minimal protobuf writer: length-delimited fields only, which is all this document needs.
void varint(std::string& out, std::uint64_t v) {
  // Writes seven bits per byte, lowest first, with the high bit set while more follow: 300 becomes
  // 0xAC 0x02. Zero still writes one byte.
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

void field(std::string& out, int number, const std::string& bytes) {
  // The low three bits hold wire type 2, length-delimited. Field 8 gives (8 << 3) | 2 = 66, the
  // single byte 0x42.
  varint(out, (static_cast<std::uint64_t>(number) << 3) | 2);
  varint(out, bytes.size());
  out += bytes;
}

std::string message(std::initializer_list<std::pair<int, std::string>> fields) {
  std::string out;
  for (const auto& [n, v] : fields) field(out, n, v);
  return out;
}

std::string patchOperation(const ResourceType& t) {
  // ParametersItem{parameter: Parameter{non_body_parameter: {query_parameter_sub_schema}}}
  std::string query = message({{2, "query"}, {4, "fieldValidation"}, {6, "string"}});
  std::string param = message({{1, message({{2, message({{3, query}})}})}});
  // The group is quoted because the core group is empty, and a bare "group:" would read as null in
  // YAML.
  std::string yaml = "group: \"" + t.group + "\"\nkind: " + t.kind + "\nversion: " + t.version + "\n";
  std::string ext = message({{1, "x-kubernetes-group-version-kind"}, {2, message({{2, yaml}})}});
  return message({{8, param}, {13, ext}});
}

}  // namespace

std::string OpenAPIV2Protobuf(const ResourceRegistry& registry, const std::string& gitVersion) {
  std::string paths;
  for (const auto& t : registry.All()) {
    // The core group has its own root, so version v1 gives "/api/v1", while group apps gives
    // "/apis/apps/v1".
    std::string prefix = t->group.empty() ? "/api/" + t->version : "/apis/" + t->group + "/" + t->version;
    std::string path = prefix + (t->namespaced ? "/namespaces/{namespace}/" : "/") + t->plural + "/{name}";
    std::string pathItem = message({{8, patchOperation(*t)}});
    // Each pass appends another field 2, which is how protobuf encodes a repeated field.
    field(paths, 2, message({{1, path}, {2, pathItem}}));
  }
  return message({{1, "2.0"}, {2, message({{1, "Kubernetes"}, {2, gitVersion}})}, {8, paths}});
}

}  // namespace kube::sim
