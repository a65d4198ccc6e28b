#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api_error.h"
#include "kube/core/json.h"
#include "resource_type.h"
#include "table_printer.h"

namespace kube::sim {

// A read the client asked to have answered as a meta.k8s.io Table.
struct TableRequest {
  std::string apiVersion = "meta.k8s.io/v1";  // or meta.k8s.io/v1beta1, as asked
  std::string includeObject;                  // "", Metadata, Object or None
};

// Reads the Accept header as the server negotiates it: the first clause the server can
// serve wins, so a Table clause counts only before the first plain JSON one. nullopt means
// a plain answer; an unknown includeObject with a Table clause is a 400.
ApiResult<std::optional<TableRequest>> NegotiateTable(std::string_view accept, const std::string& includeObject);

// How the server prints a served resource: its built-in printer, a custom resource's
// printer columns, or NAME and CREATED AT.
TablePrinter PrinterFor(const ResourceType& rt);

struct TableListMeta {
  std::string resourceVersion;
  std::string continueToken;
  std::optional<std::int64_t> remainingItemCount;
};

// The Table of `objects` (stored objects, served at `servedAPIVersion`). `headers` false
// leaves the column definitions out, as every watch event after the first has them.
Json BuildTable(const TablePrinter& printer, const std::vector<const Json*>& objects, const TableListMeta& meta,
                const TableRequest& request, const std::string& servedAPIVersion, TableClock::time_point now,
                bool headers = true);

// A watch event line with its object turned into a one-row Table; bookmarks, errors and
// lines that do not parse pass unchanged.
std::string TableWatchLine(const std::string& line, const TablePrinter& printer, const TableRequest& request,
                           TableClock::time_point now, bool headers);

}  // namespace kube::sim
