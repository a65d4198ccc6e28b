#!/usr/bin/env bash
# Checks the monitoring kit (deploy/monitoring) as an operator takes it: the rule file
# parses and passes its unit tests (promtool), every alert has a unit test in which it fires
# and a runbook section in docs/operations.md, the PrometheusRule is what the rule file
# makes, the plain scrape config is valid, and the kustomization renders apart from deploy/.
# Skipped without promtool (scripts/install-deps installs it with Debian's prometheus); under
# CI=true a missing promtool or kubectl fails it instead.
# Usage: monitoring_kit.sh SOURCE_DIR
set -uo pipefail
SRC=$1
# A check that cannot run here is skipped (77); under CI (CI=true) it fails instead.
cannot_run() { echo "$1"; [[ ${CI:-} == true ]] && { echo "FAIL: under CI=true a test that cannot run fails"; exit 1; }; exit 77; }
command -v promtool >/dev/null || cannot_run "promtool not installed"

FAILED=0
fail() { echo "FAIL: $*"; FAILED=1; }
KIT=$SRC/deploy/monitoring
RULES=$KIT/prometheus/rules.yaml
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

out=$(promtool check rules "$RULES" 2>&1) || fail "promtool check rules: $out"
out=$(promtool test rules "$SRC/test/monitoring/rules_test.yaml" 2>&1) || fail "promtool test rules: $out"
out=$("$SRC/scripts/monitoring-kit" --check "$SRC" 2>&1) || fail "PrometheusRule: $out"

# Every alert fires in some unit test, and its runbook is a section of docs/operations.md
# (the anchor a Markdown renderer gives the heading).
mapfile -t alerts < <(sed -n 's/^ *- alert: *//p' "$RULES")
[[ ${#alerts[@]} -gt 0 ]] || fail "no alert found in $RULES"
for alert in "${alerts[@]}"; do
  grep -A1 -E "alertname: $alert\$" "$SRC/test/monitoring/rules_test.yaml" | grep -q "exp_alerts: *$" ||
    fail "$alert has no unit test in which it fires"
done
mapfile -t anchors < <(sed -n 's/^#\{1,6\} \{1,\}//p' "$SRC/docs/operations.md" |
                         tr '[:upper:]' '[:lower:]' | sed -e 's/[^a-z0-9 _-]//g' -e 's/ /-/g')
mapfile -t runbooks < <(sed -n 's/^ *runbook_url: *//p' "$RULES")
[[ ${#runbooks[@]} -eq ${#alerts[@]} ]] || fail "${#alerts[@]} alerts but ${#runbooks[@]} runbook_url annotations"
for url in "${runbooks[@]}"; do
  [[ $url == docs/operations.md#* ]] || { fail "runbook_url $url is not a section of docs/operations.md"; continue; }
  printf '%s\n' "${anchors[@]}" | grep -qx "${url#*#}" || fail "runbook_url $url: docs/operations.md has no such section"
done
for alert in "${alerts[@]}"; do
  for key in summary description runbook_url; do
    awk -v a="$alert" -v k="$key" '$0 ~ "- alert: " a "$" {in_alert=1; next} /- alert: / {in_alert=0}
      in_alert && $1 == k":" {found=1} END {exit !found}' "$RULES" || fail "$alert has no $key"
  done
done

# The plain scrape config with its rule file. Debian's Prometheus is built without Kubernetes
# service discovery, so the check sees the job with a static target in its place.
cp "$RULES" "$WORK/rules.yaml"
sed -e '/kubernetes_sd_configs:/,/names:/c\    static_configs:\n      - targets: ["127.0.0.1:8080"]' \
  "$KIT/prometheus/prometheus.yaml" >"$WORK/prometheus.yaml"
grep -q "static_configs" "$WORK/prometheus.yaml" || fail "the scrape config has no kubernetes_sd_configs block to stand in for"
out=$(promtool check config "$WORK/prometheus.yaml" 2>&1) || fail "promtool check config: $out"

if command -v kubectl >/dev/null; then
  out=$(kubectl kustomize "$KIT" 2>&1) || fail "kubectl kustomize deploy/monitoring: $out"
  for kind in ServiceMonitor PrometheusRule ConfigMap; do
    grep -q "^kind: $kind\$" <<<"$out" || fail "deploy/monitoring renders no $kind"
  done
  grep -q '"title": "rulewarden"' <<<"$out" || fail "the dashboard ConfigMap does not carry the dashboard"
  out=$(kubectl kustomize "$SRC/deploy" 2>&1) || fail "kubectl kustomize deploy: $out"
  grep -q "monitoring.coreos.com" <<<"$out" && fail "deploy/ renders an object of the Prometheus Operator"
elif [[ ${CI:-} == true ]]; then
  fail "kubectl not installed: the kustomizations cannot be rendered, and under CI=true every check runs"
else
  echo "kubectl not installed: the kustomizations are not rendered"
fi

exit $FAILED
