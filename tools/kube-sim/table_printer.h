#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "kube/core/json.h"

namespace kube::sim {

// One column of a server-side table, as metav1.TableColumnDefinition. Columns of priority
// above 0 are sent always and shown by kubectl only with -o wide.
struct TableColumn {
  std::string name;
  std::string type;
  std::string format;
  std::string description;
  int priority = 0;
};

// The cells of one object's row and, for finished pods, the row conditions.
struct TableRowCells {
  Json cells = Json::array();
  Json conditions;  // null, or an array of metav1.TableRowCondition
};

using TableClock = std::chrono::system_clock;

// How one kind is printed: its columns and the cells of one object, in the object's served
// version. Rows are computed at `now` because ages are part of the cells.
struct TablePrinter {
  std::vector<TableColumn> columns;
  std::function<TableRowCells(const Json& obj, TableClock::time_point now)> row;
  // The generic printer leaves an empty list's rows unset, so they encode as null.
  bool nullRowsWhenEmpty = false;
};

// Descriptions of the metadata columns every printer shares.
inline constexpr const char* kNameColumnDescription =
    "Name must be unique within a namespace. Is required when creating resources, although some resources may "
    "allow a client to request the generation of an appropriate name automatically. Name is primarily intended "
    "for creation idempotence and configuration definition. Cannot be updated. More info: "
    "https://kubernetes.io/docs/concepts/overview/working-with-objects/names#names";
inline constexpr const char* kCreationTimestampDescription =
    "CreationTimestamp is a timestamp representing the server time when this object was created. It is not "
    "guaranteed to be set in happens-before order across separate operations. Clients may not set this value. "
    "It is represented in RFC3339 form and is in UTC.\n\nPopulated by the system. Read-only. Null for lists. "
    "More info: https://git.k8s.io/community/contributors/devel/sig-architecture/api-conventions.md#metadata";

inline TableColumn NameColumn() { return {"Name", "string", "name", kNameColumnDescription, 0}; }

// The printer of kinds without one of their own: NAME and CREATED AT (RFC 3339).
TablePrinter GenericPrinter();

}  // namespace kube::sim
