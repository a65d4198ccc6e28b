/*
 * Answers requests for server-side tables. NegotiateTable decides from the Accept header whether a
 * table is wanted and in which version, PrinterFor picks the columns and row function for a
 * resource, and BuildTable applies them to a list of objects. TableWatchLine wraps a single watch
 * event's object in a one-row table through BuildTable. The TableRequest from the negotiation is
 * carried into each table, where it sets the apiVersion and how much of the object a row holds.
 */
#include "table_response.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "table_builtin.h"
#include "table_crd.h"

namespace kube::sim {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

struct MediaRange {
  std::string type;
  std::string as, group, version;
};

// Splits a clause such as application/json;as=Table;g=meta.k8s.io;v=v1 at its semicolons. The
// media type and the parameter names are lowercased, but values keep their case, so as=table does
// not ask for a table.
MediaRange parseClause(std::string_view clause) {
  MediaRange m;
  std::size_t semi = clause.find(';');
  m.type = lower(trim(clause.substr(0, semi)));
  while (semi != std::string_view::npos) {
    clause.remove_prefix(semi + 1);
    semi = clause.find(';');
    std::string_view param = trim(clause.substr(0, semi));
    std::size_t eq = param.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key = lower(trim(param.substr(0, eq)));
    std::string_view value = trim(param.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    if (key == "as") m.as = value;
    if (key == "g") m.group = value;
    if (key == "v") m.version = value;
  }
  return m;
}

bool jsonRange(const std::string& type) {
  return type == "application/json" || type == "application/*" || type == "*/*";
}

// An empty includeObject falls through to the metadata form, as "Metadata" does.
Json rowObject(const Json& obj, const TableRequest& request, const std::string& servedAPIVersion) {
  if (request.includeObject == "None") return nullptr;
  if (request.includeObject == "Object") {
    // The copy leaves the caller's object untouched while the served version is written in.
    Json copy = obj;
    copy["apiVersion"] = servedAPIVersion;
    return copy;
  }
  const Json* meta = NestedField(obj, {"metadata"});
  return Json{{"kind", "PartialObjectMetadata"},
              {"apiVersion", request.apiVersion},
              {"metadata", meta != nullptr ? *meta : Json::object()}};
}

}  // namespace

ApiResult<std::optional<TableRequest>> NegotiateTable(std::string_view accept, const std::string& includeObject) {
  std::optional<TableRequest> found;
  while (!accept.empty()) {
    std::size_t comma = accept.find(',');
    MediaRange m = parseClause(accept.substr(0, comma));
    accept = comma == std::string_view::npos ? std::string_view() : accept.substr(comma + 1);
    if (!jsonRange(m.type)) continue;
    // Clauses are taken in header order with no regard to q. A plain JSON clause ahead of the
    // table clause therefore settles on ordinary output, while an unsupported version such as v=v2
    // lets the search go on.
    if (m.as.empty()) break;
    if (m.as == "Table" && m.group == "meta.k8s.io" && (m.version == "v1" || m.version == "v1beta1")) {
      found = TableRequest{"meta.k8s.io/" + m.version, includeObject};
      break;
    }
  }
  if (!found) return std::nullopt;
  // Checked once a table has been agreed, so a bad includeObject on an ordinary request is not an
  // error.
  if (!includeObject.empty() && includeObject != "Metadata" && includeObject != "Object" && includeObject != "None") {
    return Refuse(BadRequest(fmt::format("unrecognized includeObject value: \"{}\"", includeObject)));
  }
  return found;
}

TablePrinter PrinterFor(const ResourceType& rt) {
  // A null stands for undeclared columns and yields the name and age.
  if (rt.custom) return CustomResourcePrinter(rt.printerColumns ? *rt.printerColumns : Json());
  if (auto p = BuiltinPrinter(rt.group, rt.plural)) return std::move(*p);
  return GenericPrinter();
}

Json BuildTable(const TablePrinter& printer, const std::vector<const Json*>& objects, const TableListMeta& meta,
                const TableRequest& request, const std::string& servedAPIVersion, TableClock::time_point now,
                bool headers) {
  // Empty list fields are left out of the metadata rather than sent as empty strings.
  Json metadata = Json::object();
  if (!meta.resourceVersion.empty()) metadata["resourceVersion"] = meta.resourceVersion;
  if (!meta.continueToken.empty()) metadata["continue"] = meta.continueToken;
  if (meta.remainingItemCount) metadata["remainingItemCount"] = *meta.remainingItemCount;
  // Without headers this stays null rather than becoming an empty array.
  Json columns = nullptr;
  if (headers) {
    columns = Json::array();
    for (const auto& c : printer.columns) {
      columns.push_back({{"name", c.name},
                         {"type", c.type},
                         {"format", c.format},
                         {"description", c.description},
                         {"priority", c.priority}});
    }
  }
  Json rows = objects.empty() && printer.nullRowsWhenEmpty ? Json(nullptr) : Json::array();
  for (const Json* obj : objects) {
    TableRowCells cells = printer.row(*obj, now);
    Json row = {{"cells", std::move(cells.cells)}, {"object", rowObject(*obj, request, servedAPIVersion)}};
    if (cells.conditions.is_array()) row["conditions"] = std::move(cells.conditions);
    rows.push_back(std::move(row));
  }
  return Json{{"kind", "Table"},
              {"apiVersion", request.apiVersion},
              {"metadata", std::move(metadata)},
              {"columnDefinitions", std::move(columns)},
              {"rows", std::move(rows)}};
}

std::string TableWatchLine(const std::string& line, const TablePrinter& printer, const TableRequest& request,
                           TableClock::time_point now, bool headers) {
  auto event = ParseJson(line);
  // Lines that are not an object event of the three types below pass through unchanged, so
  // bookmarks and errors reach the client as they came.
  if (!event || !event->is_object()) return line;
  std::string type = event->value("type", "");
  if (type != "ADDED" && type != "MODIFIED" && type != "DELETED") return line;
  auto obj = event->find("object");
  if (obj == event->end() || !obj->is_object()) return line;
  // The table carries the object's own resourceVersion, so a client can still follow its place in
  // the watch.
  TableListMeta meta{GetResourceVersion(*obj), "", std::nullopt};
  Json table = BuildTable(printer, {&*obj}, meta, request, obj->value("apiVersion", ""), now, headers);
  return DumpJson(Json{{"type", type}, {"object", std::move(table)}}) + "\n";
}

}  // namespace kube::sim
