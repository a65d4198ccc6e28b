#pragma once

#include "kube/core/json.h"
#include "table_printer.h"

namespace kube::sim {

// The printer of a custom resource version from its additionalPrinterColumns: NAME, then
// each column evaluated by its JSONPath and typed as declared. Without columns the version
// prints NAME and AGE. A column whose path does not parse ends the list there, as the
// server keeps the columns it read before it.
TablePrinter CustomResourcePrinter(const Json& printerColumns);

// One typed cell from the first value a column's path selects (null when it selects none).
Json CustomColumnCell(const std::string& type, const Json* value, TableClock::time_point now);

}  // namespace kube::sim
