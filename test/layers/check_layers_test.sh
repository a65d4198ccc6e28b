#!/usr/bin/env bash
# Runs scripts/check-layers over small made-up trees, one include each, and checks that it
# refuses what it must refuse (with a line that names the file) and lets the rest pass.
# Usage: check_layers_test.sh SOURCE_DIR
set -uo pipefail

CHECK=$1/scripts/check-layers
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
FAILED=0

# expect pass|fail FILE HEADER: a tree holding FILE alone, which includes HEADER.
expect() {
  local want=$1 file=$2 header=$3 root out rc
  root=$(mktemp -d "$WORK/tree.XXXX")
  mkdir -p "$root/tools/kube-sim" "$root/$(dirname "$file")"
  printf '#include "%s"\n' "$header" >"$root/$file"
  out=$(bash "$CHECK" "$root" 2>&1)
  rc=$?
  if [[ $want == pass && $rc -ne 0 ]]; then
    echo "FAIL: $file including $header was refused: $out"
    FAILED=1
  elif [[ $want == fail && ($rc -eq 0 || $out != *"$file"*) ]]; then
    echo "FAIL: $file including $header was not refused (exit $rc): $out"
    FAILED=1
  fi
}

# A controller's public header is open to start-up; its internal headers are not.
expect pass src/startup/controllers.cpp controller/opapolicy/opapolicy_controller.h
expect fail src/startup/controllers.cpp controller/opapolicy/opapolicy_internal.h
expect fail src/startup/controllers.cpp controller/opapolicy/constraint.h
expect fail src/startup/controllers.cpp controller/policydefinition/policydefinition_internal.h
expect fail src/startup/controllers.cpp controller/namespacequotapolicy/namespacequotapolicy_internal.h
expect fail src/opsmetrics/tallies.cpp controller/detachconfig/detachconfig_internal.h
# The detach gate and the cleanup record are public: the intent preamble builds on them.
expect pass src/controller/intentreconcile/preamble.h controller/detachconfig/detach_lock.h
expect pass src/controller/intentreconcile/preamble.h controller/detachconfig/detachconfig_reconciler.h
expect fail src/controller/intentreconcile/preamble.h controller/detachconfig/extension_status.h
# Inside its package the internal header is the package's own.
expect pass src/controller/opapolicy/status.cpp controller/opapolicy/opapolicy_internal.h
# The layer order itself.
expect fail src/kube/core/json.h common/decouple.h
expect fail src/controller/opapolicy/x.cpp controller/namespacequotapolicy/namespacequotapolicy_controller.h
expect fail tools/kube-sim/server.cpp kube/client/client.h
expect fail src/newpackage/x.cpp kube/core/result.h

((FAILED == 0)) && echo "check-layers refuses what it must"
exit $FAILED
