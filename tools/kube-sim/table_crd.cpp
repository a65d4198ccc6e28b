/*
 * Turns a custom resource's declared printer columns into a table printer: each column's path is
 * parsed once up front, and the returned row function runs those parsed paths over an object and
 * types the first match. The header list and the captured path list are filled in step, so a cell
 * lines up with its column, with the name first in both.
 */
#include "table_crd.h"

#include <cmath>

#include "kube/core/time.h"
#include "table_duration.h"
#include "table_jsonpath.h"

namespace kube::sim {

Json CustomColumnCell(const std::string& type, const Json* value, TableClock::time_point now) {
  if (value == nullptr) return nullptr;
  // Tested before the other types because a string column takes a value of any JSON type, while
  // the types below give a null cell on a mismatch, such as the text "5" in an integer column.
  if (type == "string") return JsonPathText(*value);
  const Json& v = *value;
  if (type == "integer") {
    if (v.is_number_integer()) return v.get<std::int64_t>();
    // A float is cut toward zero, as a conversion to int64 does.
    if (v.is_number_float() && std::isfinite(v.get<double>())) return static_cast<std::int64_t>(v.get<double>());
  } else if (type == "number") {
    if (v.is_number()) return v.get<double>();
  } else if (type == "boolean") {
    if (v.is_boolean()) return v.get<bool>();
  } else if (type == "date") {
    if (v.is_string()) {
      const auto& text = v.get_ref<const std::string&>();
      if (text.empty() || text == "null") return "<unknown>";
      auto t = Time::Parse(text);
      if (!t) return "<invalid>";
      if (t->IsZero()) return "<unknown>";
      return HumanDuration(now - t->Value());
    }
  }
  return nullptr;
}

TablePrinter CustomResourcePrinter(const Json& printerColumns) {
  struct Column {
    std::string type;
    JsonPath path;
  };
  TablePrinter printer;
  printer.columns.push_back(NameColumn());
  std::vector<Column> columns;
  if (printerColumns.is_array() && !printerColumns.empty()) {
    for (const auto& c : printerColumns) {
      if (!c.is_object()) break;
      std::string jsonPath = c.value("jsonPath", "");
      auto path = JsonPath::Parse(jsonPath);
      if (!path) break;
      std::string description = c.value("description", "");
      if (description.empty()) description = "Custom resource definition column (in JSONPath format): " + jsonPath;
      // A priority that is absent or not an integer counts as 0, which keeps the column in the
      // default view.
      int priority = c.contains("priority") && c["priority"].is_number_integer() ? c["priority"].get<int>() : 0;
      printer.columns.push_back(
          {c.value("name", ""), c.value("type", ""), c.value("format", ""), description, priority});
      columns.push_back({c.value("type", ""), std::move(*path)});
    }
  } else {
    printer.columns.push_back({"Age", "date", "", kCreationTimestampDescription, 0});
    columns.push_back({"date", *JsonPath::Parse(".metadata.creationTimestamp")});
  }
  // The parsed paths move into the closure, so the printer does not refer back to printerColumns
  // and may outlive it.
  printer.row = [columns = std::move(columns)](const Json& obj, TableClock::time_point now) {
    TableRowCells row;
    row.cells.push_back(GetName(obj));
    for (const auto& c : columns) {
      auto found = c.path.Find(obj);
      row.cells.push_back(CustomColumnCell(c.type, found.empty() ? nullptr : found.front(), now));
    }
    return row;
  };
  return printer;
}

}  // namespace kube::sim
