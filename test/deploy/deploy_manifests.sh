#!/usr/bin/env bash
# Checks deploy/ as an operator meets it: the kustomization renders, applies (client dry
# run, then for real) to a kube-sim cluster and re-applies unchanged; the Deployment keeps
# the pod's hardening, its namespace from the downward API, sized resources, named ports and
# probes; and the binary accepts every flag the Deployment passes.
# Usage: deploy_manifests.sh KUBE_SIM_BINARY RULEWARDEN_BINARY SOURCE_DIR
set -uo pipefail

SIM=$1
AGENT=$2
SRC=$3
# A check that cannot run here is skipped (77); under CI (CI=true) it fails instead.
cannot_run() { echo "$1"; [[ ${CI:-} == true ]] && { echo "FAIL: under CI=true a test that cannot run fails"; exit 1; }; exit 77; }
command -v kubectl >/dev/null || cannot_run "kubectl not installed"

WORK=$(mktemp -d)
export HOME=$WORK            # private discovery cache
export KUBECONFIG=$WORK/kubeconfig
"$SIM" --kubeconfig-out "$KUBECONFIG" >"$WORK/sim.out" 2>"$WORK/sim.err" &
SIM_PID=$!
cleanup() {
  kill "$SIM_PID" 2>/dev/null
  wait "$SIM_PID" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT
for _ in $(seq 1 100); do [[ -s $KUBECONFIG ]] && break; sleep 0.1; done
[[ -s $KUBECONFIG ]] || { echo "kube-sim did not write its kubeconfig"; cat "$WORK/sim.err"; exit 1; }

FAILED=0
fail() { echo "FAIL: $*"; FAILED=1; }
expect_eq() { [[ "$2" == "$3" ]] || fail "$1: expected [$2], got [$3]"; }
expect_contains() { [[ "$3" == *"$2"* ]] || fail "$1: expected to contain [$2], got [$3]"; }

NS=corvex-system-orrin
out=$(kubectl kustomize "$SRC/deploy" 2>&1) || fail "kustomize: $out"

out=$(kubectl apply -k "$SRC/deploy" --dry-run=client 2>&1) || fail "client dry run: $out"
expect_contains "client dry run" 'deployment.apps/rulewarden created (dry run)' "$out"

out=$(kubectl apply -k "$SRC/deploy" 2>&1) || fail "apply: $out"
for created in 'namespace/corvex-system-orrin created' \
               'customresourcedefinition.apiextensions.k8s.io/opapolicies.intents.orrin.corvex.io created' \
               'serviceaccount/rulewarden created' 'clusterrole.rbac.authorization.k8s.io/rulewarden created' \
               'clusterrolebinding.rbac.authorization.k8s.io/rulewarden created' \
               'service/rulewarden-metrics created' 'deployment.apps/rulewarden created'; do
  expect_contains "apply" "$created" "$out"
done
out=$(kubectl apply -k "$SRC/deploy" 2>&1) || fail "second apply: $out"
expect_contains "second apply" 'deployment.apps/rulewarden unchanged' "$out"
[[ "$out" == *configured* ]] && fail "second apply changed something: $out"

d() { kubectl -n "$NS" get deployment rulewarden -o jsonpath="$1" 2>&1; }
c='{.spec.template.spec.containers[0]'
expect_eq "service account" rulewarden "$(d '{.spec.template.spec.serviceAccountName}')"
expect_eq "POD_NAMESPACE" metadata.namespace "$(d "$c.env[?(@.name==\"POD_NAMESPACE\")].valueFrom.fieldRef.fieldPath}")"
expect_eq "pod runAsNonRoot" true "$(d '{.spec.template.spec.securityContext.runAsNonRoot}')"
expect_eq "pod seccomp" RuntimeDefault "$(d '{.spec.template.spec.securityContext.seccompProfile.type}')"
expect_eq "runAsNonRoot" true "$(d "$c.securityContext.runAsNonRoot}")"
expect_eq "read-only root" true "$(d "$c.securityContext.readOnlyRootFilesystem}")"
expect_eq "no escalation" false "$(d "$c.securityContext.allowPrivilegeEscalation}")"
expect_eq "capabilities" '["ALL"]' "$(d "$c.securityContext.capabilities.drop}")"
expect_eq "seccomp" RuntimeDefault "$(d "$c.securityContext.seccompProfile.type}")"
for r in requests.cpu requests.memory limits.cpu limits.memory; do
  [[ -n $(d "$c.resources.$r}") ]] || fail "resources.$r is not set"
done
expect_eq "metrics port" 8080 "$(d "$c.ports[?(@.name==\"metrics\")].containerPort}")"
expect_eq "liveness" /healthz "$(d "$c.livenessProbe.httpGet.path}")"
expect_eq "readiness" /readyz "$(d "$c.readinessProbe.httpGet.path}")"
expect_eq "probe port" health "$(d "$c.readinessProbe.httpGet.port}")"
expect_eq "service port" metrics "$(kubectl -n "$NS" get service rulewarden-metrics -o jsonpath='{.spec.ports[0].targetPort}' 2>&1)"

# Every flag of the Deployment must be one the binary knows: a bad flag ends it with status
# 2 before it reaches the cluster; with a kubeconfig that does not exist it ends with 1.
mapfile -t args < <(d "$c.args}" | tr -d '[]"' | tr ',' '\n')
[[ ${#args[@]} -gt 0 ]] || fail "the Deployment passes no arguments"
POD_NAMESPACE=$NS timeout 20 "$AGENT" "${args[@]}" -metrics-addr=127.0.0.1:0 -health-probe-addr=127.0.0.1:0 \
  -kubeconfig "$WORK/missing" >"$WORK/agent.out" 2>&1
status=$?
expect_eq "agent exit status with the Deployment's flags" 1 "$status"
[[ $status -eq 1 ]] || cat "$WORK/agent.out"

exit $FAILED
