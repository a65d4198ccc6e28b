#pragma once

#include "table_printer.h"

namespace kube::sim {

// The real server's printer for Services: type, the primary cluster IP, external addresses
// (load balancer ingress, external IPs, the external name), ports with their node ports,
// and the selector in the wide columns.
TablePrinter ServicePrinter();

}  // namespace kube::sim
