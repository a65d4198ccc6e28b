#!/usr/bin/env bash
# Drives a kube-sim process with kubectl alone and checks outputs and error texts against
# what a real API server gives. Usage: kubectl_conformance.sh KUBE_SIM_BINARY SERVER_VERSION
# The machine's kubectl picks the client matching the server version, so the version
# argument also chooses the kubectl release under test.
set -uo pipefail

SIM=$1
VERSION=$2
# A check that cannot run here is skipped (77); under CI (CI=true) it fails instead.
cannot_run() { echo "$1"; [[ ${CI:-} == true ]] && { echo "FAIL: under CI=true a test that cannot run fails"; exit 1; }; exit 77; }
command -v kubectl >/dev/null || cannot_run "kubectl not installed"

WORK=$(mktemp -d)
export HOME=$WORK            # private discovery cache
export KUBECONFIG=$WORK/kubeconfig
"$SIM" --version "$VERSION" --kubeconfig-out "$KUBECONFIG" >"$WORK/sim.out" 2>"$WORK/sim.err" &
SIM_PID=$!
GK_PID=
cleanup() {
  kill "$SIM_PID" $GK_PID 2>/dev/null
  wait "$SIM_PID" $GK_PID 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT

for _ in $(seq 1 100); do [[ -s $KUBECONFIG ]] && break; sleep 0.1; done
[[ -s $KUBECONFIG ]] || { echo "kube-sim did not write its kubeconfig"; cat "$WORK/sim.err"; exit 1; }

FAILED=0
fail() { echo "FAIL: $*"; FAILED=1; }
# expect_eq DESCRIPTION EXPECTED ACTUAL
expect_eq() { [[ "$2" == "$3" ]] || fail "$1: expected [$2], got [$3]"; }
# expect_contains DESCRIPTION NEEDLE HAYSTACK
expect_contains() { [[ "$3" == *"$2"* ]] || fail "$1: expected to contain [$2], got [$3]"; }
# wait_gone KIND NAME [NS]: polls until kubectl reports NotFound
wait_gone() {
  for _ in $(seq 1 50); do
    kubectl get "$1" "$2" ${3:+-n "$3"} >/dev/null 2>&1 || return 0
    sleep 0.1
  done
  return 1
}
k() { kubectl "$@" 2>&1; }
# Objects are mostly created from manifests: kubectl's typed "create <kind>" commands send
# protobuf from 1.32 on, which kube-sim decodes for a few kinds only (checked below).
# mk NAMESPACE KIND NAME [EXTRA_JSON_FIELDS]
mk() {
  local ns=$1 kind=$2 name=$3 extra=${4:-}
  local meta="\"name\":\"$name\""
  k ${ns:+-n "$ns"} create -f - <<<"{\"apiVersion\":\"v1\",\"kind\":\"$kind\",\"metadata\":{$meta}${extra:+,$extra}}"
}

echo "== version"
expect_contains "server version" "\"gitVersion\":\"$VERSION\"" "$(k version -o json | tr -d ' \n' | grep -o '"serverVersion":{[^}]*}')"

echo "== create and get"
expect_eq "create namespace" "namespace/conf created" "$(mk "" Namespace conf)"
expect_eq "create configmap" "configmap/a created" "$(mk conf ConfigMap a '"data":{"k":"v"}')"
expect_eq "get -o json data" "v" "$(k -n conf get configmap a -o jsonpath='{.data.k}')"
expect_eq "kind" "ConfigMap" "$(k -n conf get configmap a -o json | grep -o '"kind": "ConfigMap"' | head -1 | cut -d'"' -f4)"
UID_A=$(k -n conf get configmap a -o jsonpath='{.metadata.uid}')
[[ $UID_A =~ ^[0-9a-f-]{36}$ ]] || fail "uid shape: [$UID_A]"
expect_eq "get -o name" "configmap/a" "$(k -n conf get configmap a -o name)"
expect_eq "not found" 'Error from server (NotFound): configmaps "nope" not found' "$(k -n conf get configmap nope)"
expect_eq "missing namespace" 'Error from server (NotFound): error when creating "STDIN": namespaces "ghost" not found' \
  "$(mk ghost ConfigMap x)"
expect_eq "typed create" "configmap/typed created" "$(k -n conf create configmap typed --from-literal=x=y)"
expect_eq "typed create data" "y" "$(k -n conf get configmap typed -o jsonpath='{.data.x}')"
expect_eq "typed secret type" "Opaque" "$(k -n conf create secret generic pw --from-literal=p=q >/dev/null; k -n conf get secret pw -o jsonpath='{.type}')"
k -n conf delete configmap typed >/dev/null
k -n conf get configmap a -o json >"$WORK/a.json"
expect_eq "already exists" "Error from server (AlreadyExists): error when creating \"$WORK/a.json\": configmaps \"a\" already exists" \
  "$(k create -f "$WORK/a.json")"

echo "== label, annotate, patch"
expect_eq "label" "configmap/a labeled" "$(k -n conf label configmap a tier=web)"
expect_eq "label read back" "web" "$(k -n conf get configmap a -o jsonpath='{.metadata.labels.tier}')"
# kubectl 1.27 prints "annotate", later releases "annotated".
expect_contains "annotate" "configmap/a annotate" "$(k -n conf annotate configmap a note=hello)"
expect_eq "annotation read back" "hello" "$(k -n conf get configmap a -o jsonpath='{.metadata.annotations.note}')"
expect_eq "label selector" "configmap/a" "$(k -n conf get configmap -l 'tier in (web,db)' -o name)"
expect_eq "label selector miss" "No resources found in conf namespace." "$(k -n conf get configmap -l 'tier!=web')"
expect_eq "field selector" "configmap/a" "$(k -n conf get configmap --field-selector metadata.name=a -o name)"
expect_eq "unknown field selector" \
  'Error from server (BadRequest): Unable to find "/v1, Resource=configmaps" that match label selector "", field selector "data.k=v": "data.k" is not a known field selector: only "metadata.name", "metadata.namespace"' \
  "$(k -n conf get configmap --field-selector data.k=v -o name)"
expect_eq "strategic patch" "configmap/a patched" "$(k -n conf patch configmap a -p '{"data":{"k2":"v2"}}')"
expect_eq "json patch" "configmap/a patched" "$(k -n conf patch configmap a --type=json -p '[{"op":"replace","path":"/data/k","value":"w"}]')"
expect_eq "patched data" "w v2" "$(k -n conf get configmap a -o jsonpath='{.data.k} {.data.k2}')"
expect_eq "no-op patch" "configmap/a patched (no change)" "$(k -n conf patch configmap a --type=merge -p '{"data":{"k":"w"}}')"

echo "== replace with a stale resourceVersion"
expect_contains "replace stale" "Error from server (Conflict): error when replacing \"$WORK/a.json\": Operation cannot be fulfilled on configmaps \"a\": the object has been modified; please apply your changes to the latest version and try again" \
  "$(k replace -f "$WORK/a.json")"
k -n conf get configmap a -o json >"$WORK/fresh.json"
expect_eq "replace fresh" "configmap/a replaced" "$(k replace -f "$WORK/fresh.json")"

echo "== quota canonicalisation"
mk conf ResourceQuota q '"spec":{"hard":{"memory":"1024Mi","cpu":"1000m","pods":"10"}}' >/dev/null
expect_eq "quota" "1Gi 1 10" "$(k -n conf get quota q -o jsonpath='{.spec.hard.memory} {.spec.hard.cpu} {.spec.hard.pods}')"

echo "== custom resources and the status subresource"
cat >"$WORK/crd.yaml" <<'YAML'
apiVersion: apiextensions.k8s.io/v1
kind: CustomResourceDefinition
metadata:
  name: widgets.example.com
spec:
  group: example.com
  names: {kind: Widget, plural: widgets, singular: widget, shortNames: [wd]}
  scope: Namespaced
  versions:
  - name: v1
    served: true
    storage: true
    schema: {openAPIV3Schema: {type: object, x-kubernetes-preserve-unknown-fields: true}}
    subresources: {status: {}}
YAML
expect_eq "create crd" "customresourcedefinition.apiextensions.k8s.io/widgets.example.com created" "$(k create -f "$WORK/crd.yaml")"
expect_eq "crd established" "True" "$(k get crd widgets.example.com -o jsonpath='{.status.conditions[?(@.type=="Established")].status}')"
# The apiextensions controllers inside kube-apiserver write the names and conditions.
crd_status_entry() { k get crd widgets.example.com --show-managed-fields -o jsonpath="{.metadata.managedFields[?(@.manager==\"kube-apiserver\")].$1}"; }
expect_eq "crd status writer" "Update status" "$(crd_status_entry operation) $(crd_status_entry subresource)"
expect_contains "crd status fields" '{"f:status":{"f:acceptedNames":{"f:kind":{},"f:listKind":{},"f:plural":{},"f:shortNames":{},"f:singular":{}},"f:conditions":{"k:{\"type\":\"Established\"}":{".":{},' \
  "$(crd_status_entry fieldsV1)"
expect_eq "create widget" "widget.example.com/w1 created" \
  "$(k -n conf create -f - <<<'{"apiVersion":"example.com/v1","kind":"Widget","metadata":{"name":"w1"},"spec":{"size":1}}')"
expect_eq "short name" "widget.example.com/w1" "$(k -n conf get wd -o name)"
expect_eq "status patch" "widget.example.com/w1 patched" \
  "$(k -n conf patch widget w1 --type=merge --subresource=status -p '{"status":{"phase":"Ready"},"spec":{"size":5}}')"
expect_eq "status written, spec kept" "Ready 1 1" "$(k -n conf get widget w1 -o jsonpath='{.status.phase} {.spec.size} {.metadata.generation}')"
expect_eq "spec patch" "widget.example.com/w1 patched" "$(k -n conf patch widget w1 --type=merge -p '{"spec":{"size":2},"status":{"phase":"X"}}')"
expect_eq "generation bumped, status kept" "Ready 2 2" "$(k -n conf get widget w1 -o jsonpath='{.status.phase} {.spec.size} {.metadata.generation}')"
expect_contains "strategic patch refused on CRs" "application/strategic-merge-patch+json is not supported by example.com/v1, Kind=Widget" \
  "$(k -n conf patch widget w1 -p '{"spec":{"size":3}}')"

echo "== fields the schema does not declare are pruned"
cat >"$WORK/gadgets.yaml" <<'YAML'
apiVersion: apiextensions.k8s.io/v1
kind: CustomResourceDefinition
metadata:
  name: gadgets.example.com
spec:
  group: example.com
  names: {kind: Gadget, plural: gadgets, singular: gadget}
  scope: Namespaced
  versions:
  - name: v1
    served: true
    storage: true
    schema: {openAPIV3Schema: {type: object, properties: {spec: {type: object, properties: {size: {type: integer}}}}}}
YAML
k create -f "$WORK/gadgets.yaml" >/dev/null
for _ in $(seq 1 50); do k get gadgets -A >/dev/null 2>&1 && break; sleep 0.1; done
expect_eq "create gadget with an undeclared field" "gadget.example.com/g1 created" \
  "$(k -n conf create --validate=false -f - <<<'{"apiVersion":"example.com/v1","kind":"Gadget","metadata":{"name":"g1"},"spec":{"size":1,"extra":"x"},"other":1}')"
expect_eq "undeclared fields pruned" '{"size":1} []' "$(k -n conf get gadget g1 -o jsonpath='{.spec} [{.other}]')"
expect_contains "a value of the wrong type" \
  'The Gadget "g2" is invalid: spec.size: Invalid value: "string": spec.size in body must be of type integer: "string"' \
  "$(k -n conf create --validate=false -f - <<<'{"apiVersion":"example.com/v1","kind":"Gadget","metadata":{"name":"g2"},"spec":{"size":"big"}}')"

echo "== field validation"
# kubectl sends fieldValidation=Strict by default (--validate=true and =strict), Warn for
# --validate=warn and Ignore for --validate=false. Its JSON has sorted keys, and a built-in
# kind's fields are reported in document order.
CM_EXTRA='{"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"NAME","foo":"x"},"data":{"k":"v"},"extra":1}'
expect_eq "strict refuses unknown fields of a built-in kind" \
  'Error from server (BadRequest): error when creating "STDIN": ConfigMap in version "v1" cannot be handled as a ConfigMap: strict decoding error: unknown field "extra", unknown field "metadata.foo"' \
  "$(k -n conf create --validate=strict -f - <<<"${CM_EXTRA/NAME/fv-strict}")"
expect_contains "strict is the default" 'strict decoding error: unknown field "extra", unknown field "metadata.foo"' \
  "$(k -n conf create -f - <<<"${CM_EXTRA/NAME/fv-default}")"
OUT=$(k -n conf create --validate=warn -f - <<<"${CM_EXTRA/NAME/fv-warn}")
expect_contains "warn prints a warning per field" 'Warning: unknown field "metadata.foo"' "$OUT"
expect_contains "warn prints a warning per field" 'Warning: unknown field "extra"' "$OUT"
expect_contains "warn creates" "configmap/fv-warn created" "$OUT"
expect_eq "ignore creates silently" "configmap/fv-ignore created" \
  "$(k -n conf create --validate=false -f - <<<"${CM_EXTRA/NAME/fv-ignore}")"
expect_eq "unknown fields dropped" 'v [] []' \
  "$(k -n conf get configmap fv-ignore -o jsonpath='{.data.k} [{.extra}] [{.metadata.foo}]')"
GADGET_EXTRA='{"apiVersion":"example.com/v1","kind":"Gadget","metadata":{"name":"NAME"},"spec":{"size":1,"extra":"x"},"other":1}'
expect_eq "strict refuses undeclared fields of a custom resource" \
  'Error from server (BadRequest): error when creating "STDIN": Gadget in version "v1" cannot be handled as a Gadget: strict decoding error: unknown field "other", unknown field "spec.extra"' \
  "$(k -n conf create --validate=strict -f - <<<"${GADGET_EXTRA/NAME/g-strict}")"
OUT=$(k -n conf create --validate=warn -f - <<<"${GADGET_EXTRA/NAME/g-warn}")
expect_contains "warn on a custom resource" 'Warning: unknown field "spec.extra"' "$OUT"
expect_contains "warn creates the custom resource" "gadget.example.com/g-warn created" "$OUT"
expect_eq "warned fields pruned" '{"size":1}' "$(k -n conf get gadget g-warn -o jsonpath='{.spec}')"
k -n conf get configmap fv-warn -o json | sed 's/"data": {/"bogus": true, "data": {/' >"$WORK/fv.json"
expect_contains "strict on replace" 'ConfigMap in version "v1" cannot be handled as a ConfigMap: strict decoding error: unknown field "bogus"' \
  "$(k replace -f "$WORK/fv.json")"
expect_eq "a valid replace still passes" "configmap/fv-warn replaced" \
  "$(k -n conf get configmap fv-warn -o json | k replace -f -)"
k -n conf delete configmap fv-warn fv-ignore >/dev/null

echo "== watch"
k -n conf get configmap -w --output-watch-events -o 'jsonpath={.type} {.object.metadata.name}{"\n"}' >"$WORK/watch.out" &
WATCH_PID=$!
for _ in $(seq 1 50); do grep -q "ADDED a" "$WORK/watch.out" 2>/dev/null && break; sleep 0.1; done
mk conf ConfigMap b >/dev/null
k -n conf label configmap b x=y >/dev/null
k -n conf delete configmap b >/dev/null
for _ in $(seq 1 50); do grep -q "DELETED b" "$WORK/watch.out" && break; sleep 0.1; done
kill "$WATCH_PID" 2>/dev/null; wait "$WATCH_PID" 2>/dev/null
expect_eq "watch events" "$(printf 'ADDED a\nADDED b\nMODIFIED b\nDELETED b')" "$(grep -v '^$' "$WORK/watch.out")"

echo "== cascading deletion"
make_owned() { # NAME OWNER_NAME OWNER_UID
  k -n conf create -f - <<<"{\"apiVersion\":\"v1\",\"kind\":\"ConfigMap\",\"metadata\":{\"name\":\"$1\",\"ownerReferences\":[{\"apiVersion\":\"v1\",\"kind\":\"ConfigMap\",\"name\":\"$2\",\"uid\":\"$3\",\"blockOwnerDeletion\":true}]}}" >/dev/null
}
for policy in background orphan foreground; do
  mk conf ConfigMap "owner-$policy" >/dev/null
  OWNER_UID=$(k -n conf get configmap "owner-$policy" -o jsonpath='{.metadata.uid}')
  make_owned "child-$policy" "owner-$policy" "$OWNER_UID"
  expect_eq "delete $policy" "configmap \"owner-$policy\" deleted" "$(k -n conf delete configmap "owner-$policy" --cascade=$policy)"
  wait_gone configmap "owner-$policy" conf || fail "owner-$policy still present"
done
wait_gone configmap child-background conf || fail "background dependent not collected"
wait_gone configmap child-foreground conf || fail "foreground dependent not collected"
expect_eq "orphan keeps dependent, drops reference" "child-orphan []" \
  "$(k -n conf get configmap child-orphan -o jsonpath='{.metadata.name} [{.metadata.ownerReferences}]')"

echo "== object metadata is validated"
SUBDOMAIN_RULE="a lowercase RFC 1123 subdomain must consist of lower case alphanumeric characters, '-' or '.', and must start and end with an alphanumeric character (e.g. 'example.com', regex used for validation is '[a-z0-9]([-a-z0-9]*[a-z0-9])?(\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*')"
expect_contains "upper-case name" "ConfigMap \"Bad_Name\" is invalid: metadata.name: Invalid value: \"Bad_Name\": $SUBDOMAIN_RULE" \
  "$(mk conf ConfigMap Bad_Name)"
LONG_NS=$(printf 'n%.0s' $(seq 64))
expect_contains "namespace name over 63" "metadata.name: Invalid value: \"$LONG_NS\": must be no more than 63 characters" \
  "$(mk "" Namespace "$LONG_NS")"
expect_contains "label key" "metadata.labels: Invalid value: \"bad key!\": name part must consist of alphanumeric characters" \
  "$(k -n conf label configmap a 'bad key!=x')"

echo "== server-side tables"
# Columns squeezed to single spaces and ages (which move on while the test runs) replaced by AGE.
squash() { tr -s ' ' | sed -E 's/ [0-9]+(s|m|m[0-9]+s|h)( |$)/ AGE\2/g; s/ $//'; }
expect_eq "get namespaces" "NAME STATUS AGE|conf Active AGE" \
  "$(k get namespaces conf default | squash | head -2 | paste -sd'|')"
expect_eq "get configmaps" "NAME DATA AGE|a 2 AGE" "$(k -n conf get configmaps a | squash | paste -sd'|')"
expect_eq "get secrets" "NAME TYPE DATA AGE|pw Opaque 1 AGE" "$(k -n conf get secret pw | squash | paste -sd'|')"
expect_eq "get resourcequotas" "NAME AGE REQUEST LIMIT|q AGE cpu: 0/1, memory: 0/1Gi, pods: 0/10" \
  "$(k -n conf get quota q | squash | paste -sd'|')"
expect_eq "get crds" "NAME CREATED AT" "$(k get crd gadgets.example.com | squash | head -1)"
expect_contains "crd created at" "gadgets.example.com $(date -u +%Y-%m-%d)T" "$(k get crd gadgets.example.com | squash)"
cat >"$WORK/gizmos.yaml" <<'YAML'
apiVersion: apiextensions.k8s.io/v1
kind: CustomResourceDefinition
metadata:
  name: gizmos.example.com
spec:
  group: example.com
  names: {kind: Gizmo, plural: gizmos, singular: gizmo}
  scope: Namespaced
  versions:
  - name: v1
    served: true
    storage: true
    schema: {openAPIV3Schema: {type: object, x-kubernetes-preserve-unknown-fields: true}}
    additionalPrinterColumns:
    - {name: Kind, type: string, jsonPath: .spec.target.kind}
    - {name: Size, type: integer, jsonPath: .spec.size}
    - {name: Ready, type: string, jsonPath: '.status.conditions[?(@.type=="Ready")].status'}
    - {name: First, type: string, jsonPath: '.spec.ports[0]'}
    - {name: Owner, type: string, jsonPath: .spec.owner, priority: 1}
    - {name: Age, type: date, jsonPath: .metadata.creationTimestamp}
YAML
k create -f "$WORK/gizmos.yaml" >/dev/null
for _ in $(seq 1 50); do k get gizmos -A >/dev/null 2>&1 && break; sleep 0.1; done
k -n conf create -f - >/dev/null <<<'{"apiVersion":"example.com/v1","kind":"Gizmo","metadata":{"name":"gz"},"spec":{"target":{"kind":"ConfigMap"},"size":3,"ports":[80,443],"owner":"ann"},"status":{"conditions":[{"type":"Synced","status":"False"},{"type":"Ready","status":"True"}]}}'
k -n conf create -f - >/dev/null <<<'{"apiVersion":"example.com/v1","kind":"Gizmo","metadata":{"name":"bare"}}'
# Cells a path finds nothing for are null, which kubectl leaves blank.
expect_eq "printer columns" "NAME KIND SIZE READY FIRST AGE|bare AGE|gz ConfigMap 3 True 80 AGE" \
  "$(k -n conf get gizmos | squash | paste -sd'|')"
expect_eq "printer columns, wide" "NAME KIND SIZE READY FIRST OWNER AGE|gz ConfigMap 3 True 80 ann AGE" \
  "$(k -n conf get gizmo gz -o wide | squash | paste -sd'|')"
expect_eq "printer columns, all namespaces" "NAMESPACE NAME KIND SIZE READY FIRST AGE|conf gz ConfigMap 3 True 80 AGE" \
  "$(k get gizmos -A --field-selector metadata.name=gz | squash | paste -sd'|')"
expect_eq "default columns of a custom resource" "NAME AGE|g1 AGE" "$(k -n conf get gadget g1 | squash | paste -sd"|")"
expect_eq "labels shown from the row's metadata" "NAME DATA AGE LABELS|a 2 AGE tier=web" \
  "$(k -n conf get configmap a --show-labels | squash | paste -sd'|')"
k -n conf get configmaps -w >"$WORK/table-watch.out" 2>&1 &
WATCH_PID=$!
for _ in $(seq 1 50); do grep -q "^a " "$WORK/table-watch.out" 2>/dev/null && break; sleep 0.1; done
mk conf ConfigMap tw '"data":{"x":"1","y":"2","z":"3"}' >/dev/null
for _ in $(seq 1 50); do grep -q "^tw " "$WORK/table-watch.out" && break; sleep 0.1; done
kill "$WATCH_PID" 2>/dev/null; wait "$WATCH_PID" 2>/dev/null
expect_eq "watched rows in the table's columns" "1|tw 3 AGE" \
  "$(grep -c '^NAME' "$WORK/table-watch.out")|$(grep '^tw ' "$WORK/table-watch.out" | squash)"
k -n conf delete configmap tw >/dev/null
k -n conf create -f - >/dev/null <<<'{"apiVersion":"v1","kind":"Service","metadata":{"name":"np"},"spec":{"type":"NodePort","clusterIP":"10.96.0.80","selector":{"app":"web"},"ports":[{"name":"http","port":80,"nodePort":30080},{"name":"dns","port":53,"protocol":"UDP","nodePort":30053}]}}'
k -n conf create -f - >/dev/null <<<'{"apiVersion":"v1","kind":"Service","metadata":{"name":"lb"},"spec":{"type":"LoadBalancer","clusterIP":"10.96.0.81","externalIPs":["192.0.2.7"],"ports":[{"port":443,"nodePort":30443}]}}'
k -n conf create -f - >/dev/null <<<'{"apiVersion":"v1","kind":"Service","metadata":{"name":"ext"},"spec":{"type":"ExternalName","externalName":"db.example.com"}}'
k -n conf create -f - >/dev/null <<<'{"apiVersion":"v1","kind":"Service","metadata":{"name":"pending"},"spec":{"type":"LoadBalancer","clusterIP":"10.96.0.82","ports":[{"port":80,"nodePort":30081}]}}'
expect_eq "get services" "NAME TYPE CLUSTER-IP EXTERNAL-IP PORT(S) AGE|ext ExternalName <none> db.example.com <none> AGE|lb LoadBalancer 10.96.0.81 192.0.2.7 443:30443/TCP AGE|np NodePort 10.96.0.80 <none> 80:30080/TCP,53:30053/UDP AGE|pending LoadBalancer 10.96.0.82 <pending> 80:30081/TCP AGE" \
  "$(k -n conf get svc | squash | paste -sd'|')"
expect_eq "get services, wide" "NAME TYPE CLUSTER-IP EXTERNAL-IP PORT(S) AGE SELECTOR|ext ExternalName <none> db.example.com <none> AGE <none>|np NodePort 10.96.0.80 <none> 80:30080/TCP,53:30053/UDP AGE app=web" \
  "$(k -n conf get svc ext np -o wide | squash | paste -sd'|')"
k -n conf delete svc np lb ext pending >/dev/null
k -n conf create -f - >/dev/null <<<'{"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":"tbl"},"spec":{"replicas":2,"selector":{"matchLabels":{"app":"tbl"}},"template":{"metadata":{"labels":{"app":"tbl"}},"spec":{"containers":[{"name":"c","image":"nginx"},{"name":"s","image":"envoy"}]}}}}'
expect_eq "get deployments" "NAME READY UP-TO-DATE AVAILABLE AGE|tbl 0/2 0 0 AGE" "$(k -n conf get deploy tbl | squash | paste -sd'|')"
expect_eq "get deployments, wide" "NAME READY UP-TO-DATE AVAILABLE AGE CONTAINERS IMAGES SELECTOR|tbl 0/2 0 0 AGE c,s nginx,envoy app=tbl" \
  "$(k -n conf get deploy tbl -o wide | squash | paste -sd'|')"
k -n conf delete deploy tbl >/dev/null

echo "== strategic merge patch of a Deployment"
# Client-side apply and kubectl patch send strategic merge patches: lists merge by their
# merge keys (containers by name, env by name), directives act and are never stored.
deploy_yaml() { # IMAGE_OF_A [EXTRA_CONTAINER_LINE]
  cat <<EOF
apiVersion: apps/v1
kind: Deployment
metadata: {name: web, namespace: conf}
spec:
  selector: {matchLabels: {app: web}}
  strategy: {type: RollingUpdate, rollingUpdate: {maxSurge: 1}}
  template:
    metadata: {labels: {app: web}}
    spec:
      containers:
      - {name: a, image: $1, env: [{name: FOO, value: "1"}, {name: BAR, value: "2"}]}
      - {name: b, image: b:1}
${2:-}
EOF
}
containers() { k -n conf get deploy web -o jsonpath='{range .spec.template.spec.containers[*]}{.name}={.image} {end}'; }
expect_eq "apply creates" "deployment.apps/web created" "$(deploy_yaml a:1 | k apply -f -)"
expect_eq "patch adds a container" "deployment.apps/web patched" \
  "$(k -n conf patch deploy web -p '{"spec":{"template":{"spec":{"containers":[{"name":"sidecar","image":"s:1"}]}}}}')"
expect_eq "a new container goes first, the others stay" "sidecar=s:1 a=a:1 b=b:1 " "$(containers)"
expect_eq "apply of an edited manifest" "deployment.apps/web configured" \
  "$(deploy_yaml a:2 '      - {name: c, image: c:1}' | k apply -f -)"
expect_eq "apply merges containers by name" "sidecar=s:1 a=a:2 b=b:1 c=c:1 " "$(containers)"
k -n conf patch deploy web -p '{"spec":{"template":{"spec":{"containers":[{"name":"sidecar","$patch":"delete"}]}}}}' >/dev/null
expect_eq "\$patch: delete removes one container" "a=a:2 b=b:1 c=c:1 " "$(containers)"
k -n conf patch deploy web --type=strategic \
  -p '{"spec":{"template":{"spec":{"$setElementOrder/containers":[{"name":"c"},{"name":"b"},{"name":"a"}],"containers":[{"name":"a","env":[{"name":"BAR","value":"3"}]}]}}}}' >/dev/null
expect_eq "\$setElementOrder orders" "c=c:1 b=b:1 a=a:2 " "$(containers)"
expect_eq "env merges by name" "FOO=1 BAR=3 " \
  "$(k -n conf get deploy web -o jsonpath='{range .spec.template.spec.containers[?(@.name=="a")].env[*]}{.name}={.value} {end}')"
k -n conf patch deploy web --type=strategic -p '{"spec":{"strategy":{"$retainKeys":["type"],"type":"Recreate"}}}' >/dev/null
expect_eq "\$retainKeys drops the other keys" '{"type":"Recreate"}' "$(k -n conf get deploy web -o jsonpath='{.spec.strategy}')"
expect_eq "no directive stored" "0" "$(k -n conf get deploy web -o json | grep -c '\$')"
k -n conf delete deploy web >/dev/null

echo "== deleting a CRD removes its objects"
expect_eq "delete crd" 'customresourcedefinition.apiextensions.k8s.io "widgets.example.com" deleted' "$(k delete crd widgets.example.com)"
wait_gone crd widgets.example.com || fail "crd still present"

echo "== namespace deletion"
k -n conf create -f - <<<'{"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"held","finalizers":["example.com/hold"]}}' >/dev/null
expect_eq "protected namespace" \
  'Error from server (Forbidden): namespaces "kube-system" is forbidden: this namespace may not be deleted' \
  "$(k delete namespace kube-system)"
k delete namespace conf --wait=false >/dev/null
expect_eq "terminating" "Terminating" "$(k get namespace conf -o jsonpath='{.status.phase}')"
expect_eq "create in terminating namespace" \
  'Error from server (Forbidden): error when creating "STDIN": configmaps "late" is forbidden: unable to create new content in namespace conf because it is being terminated' \
  "$(mk conf ConfigMap late)"
k -n conf patch configmap held --type=json -p '[{"op":"remove","path":"/metadata/finalizers"}]' >/dev/null
wait_gone namespace conf || fail "namespace not removed"
expect_eq "namespace gone" 'Error from server (NotFound): namespaces "conf" not found' "$(k get namespace conf)"

echo "== the project's manifests pass strict field validation"
# A second server with Gatekeeper's CRDs: every sample kind and CRD of the repository is
# created as a user would, with kubectl's default (strict) field validation.
REPO=$(cd "$(dirname "$0")/../../.." && pwd)
export KUBECONFIG=$WORK/kubeconfig-gk
"$SIM" --version "$VERSION" -gatekeeper --kubeconfig-out "$KUBECONFIG" >"$WORK/sim-gk.out" 2>"$WORK/sim-gk.err" &
GK_PID=$!
for _ in $(seq 1 100); do [[ -s $KUBECONFIG ]] && break; sleep 0.1; done
for crd in "$REPO"/deploy/crds/*.yaml; do
  expect_contains "create $(basename "$crd")" "created" "$(k create -f "$crd")"
done
for template in "$REPO"/deploy/samples/*-template.json; do
  expect_contains "create $(basename "$template")" "created" "$(k create -f "$template")"
done
for _ in $(seq 1 50); do k get k8sblockloadbalancers >/dev/null 2>&1 && break; sleep 0.1; done
expect_contains "create a sample constraint" "created" "$(k create -f "$REPO/deploy/samples/k8sblockloadbalancer-constraint.json")"
expect_contains "create a sample intent" "created" "$(k create -f "$REPO/deploy/samples/opapolicy-k8srequiredlabels.json")"
kill "$GK_PID" 2>/dev/null; wait "$GK_PID" 2>/dev/null

echo "== RBAC: a service account's token, the agent's manifests, Deployments and Services"
# A third server whose client token is the agent's service account's; set-up goes through
# the admin kubeconfig.
ADMIN=$WORK/kubeconfig-admin
export KUBECONFIG=$WORK/kubeconfig-sa
"$SIM" --version "$VERSION" --rbac corvex-system-orrin/rulewarden --admin-kubeconfig-out "$ADMIN" \
  --kubeconfig-out "$KUBECONFIG" >"$WORK/sim-rbac.out" 2>"$WORK/sim-rbac.err" &
GK_PID=$!
for _ in $(seq 1 100); do [[ -s $KUBECONFIG ]] && break; sleep 0.1; done
SA='User "system:serviceaccount:corvex-system-orrin:rulewarden"'
expect_eq "forbidden list" "Error from server (Forbidden): pods is forbidden: $SA cannot list resource \"pods\" in API group \"\" in the namespace \"x\"" \
  "$(k get pods -n x)"
expect_eq "forbidden at cluster scope" "Error from server (Forbidden): clusterroles.rbac.authorization.k8s.io \"rulewarden\" is forbidden: $SA cannot get resource \"clusterroles\" in API group \"rbac.authorization.k8s.io\" at the cluster scope" \
  "$(k get clusterrole rulewarden)"
expect_eq "can-i before the binding" "no" "$(kubectl auth can-i list namespaces 2>/dev/null)"
# kustomize takes folders below the kustomization's only.
mkdir -p "$WORK/kustomize"
cp -r "$REPO/deploy/rbac" "$WORK/kustomize/rbac"
cat >"$WORK/kustomize/kustomization.yaml" <<EOF
resources:
- workload.yaml
- rbac
EOF
cat >"$WORK/kustomize/workload.yaml" <<EOF
apiVersion: v1
kind: Namespace
metadata:
  name: corvex-system-orrin
---
apiVersion: apps/v1
kind: Deployment
metadata:
  name: rulewarden
  namespace: corvex-system-orrin
spec:
  replicas: 1
  selector:
    matchLabels: {app: rulewarden}
  template:
    metadata:
      labels: {app: rulewarden}
    spec:
      serviceAccountName: rulewarden
      containers:
      - name: manager
        image: rulewarden:dev
---
apiVersion: v1
kind: Service
metadata:
  name: rulewarden-metrics
  namespace: corvex-system-orrin
spec:
  selector: {app: rulewarden}
  ports:
  - port: 8080
EOF
APPLIED=$(KUBECONFIG=$ADMIN k apply -k "$WORK/kustomize")
for made in "namespace/corvex-system-orrin created" "serviceaccount/rulewarden created" \
            "clusterrole.rbac.authorization.k8s.io/rulewarden created" "deployment.apps/rulewarden created" \
            "service/rulewarden-metrics created" "rolebinding.rbac.authorization.k8s.io/rulewarden-leader-election created"; do
  expect_contains "apply -k" "$made" "$APPLIED"
done
expect_eq "apply -k again" "" "$(KUBECONFIG=$ADMIN k apply -k "$WORK/kustomize" | grep -v unchanged)"
expect_eq "deploy short name" "deployment.apps/rulewarden" "$(KUBECONFIG=$ADMIN k get deploy -n corvex-system-orrin -o name)"
expect_eq "svc short name" "service/rulewarden-metrics" "$(KUBECONFIG=$ADMIN k get svc -n corvex-system-orrin -o name)"
expect_eq "scale" "deployment.apps/rulewarden scaled" \
  "$(KUBECONFIG=$ADMIN k scale deploy rulewarden -n corvex-system-orrin --replicas=3)"
expect_eq "scaled replicas" "3" "$(KUBECONFIG=$ADMIN k get deploy rulewarden -n corvex-system-orrin -o jsonpath='{.spec.replicas}')"
expect_contains "scale subresource" '"spec":{"replicas":3},"status":{"replicas":' \
  "$(KUBECONFIG=$ADMIN k get --raw /apis/apps/v1/namespaces/corvex-system-orrin/deployments/rulewarden/scale)"
expect_contains "scale selector" '"selector":"app=rulewarden"' \
  "$(KUBECONFIG=$ADMIN k get --raw /apis/apps/v1/namespaces/corvex-system-orrin/deployments/rulewarden/scale)"
expect_eq "can-i once bound" "yes" "$(kubectl auth can-i list namespaces 2>/dev/null)"
expect_eq "can-i what the role leaves out" "no" "$(kubectl auth can-i delete namespaces 2>/dev/null)"
expect_eq "granted list" "" "$(k get namespaces -o name | grep -v '^namespace/')"
expect_eq "forbidden deployments" "Error from server (Forbidden): deployments.apps is forbidden: $SA cannot list resource \"deployments\" in API group \"apps\" in the namespace \"corvex-system-orrin\"" \
  "$(k get deploy -n corvex-system-orrin)"
kill "$GK_PID" 2>/dev/null; wait "$GK_PID" 2>/dev/null

echo "== server-side apply"
# As the cluster admin, whatever identity the checks above left in KUBECONFIG.
ssa() { KUBECONFIG=$WORK/kubeconfig kubectl "$@" 2>&1; }
ssa_cm() {
  printf 'apiVersion: v1\nkind: ConfigMap\nmetadata: {name: ssa-cm, namespace: default}\ndata: {key: %s, other: o}\n' "$1"
}
ssa_managers() { ssa get configmap ssa-cm --show-managed-fields -o json | grep -o '"manager": "[^"]*"' | cut -d'"' -f4 | sort | tr '\n' ' '; }
expect_eq "ssa creates" "configmap/ssa-cm serverside-applied" \
  "$(ssa_cm one | ssa apply --server-side --field-manager=mgr-a -f -)"
expect_contains "ssa conflict" 'Apply failed with 1 conflict: conflict with "mgr-a": .data.key' \
  "$(ssa_cm two | ssa apply --server-side --field-manager=mgr-b -f -)"
expect_eq "ssa conflict changes nothing" "one" "$(ssa get configmap ssa-cm -o jsonpath='{.data.key}')"
expect_eq "ssa same values are shared" "configmap/ssa-cm serverside-applied" \
  "$(ssa_cm one | ssa apply --server-side --field-manager=mgr-c -f -)"
expect_eq "ssa force" "configmap/ssa-cm serverside-applied" \
  "$(ssa_cm two | ssa apply --server-side --field-manager=mgr-b --force-conflicts -f -)"
expect_eq "ssa forced value" "two" "$(ssa get configmap ssa-cm -o jsonpath='{.data.key}')"
expect_eq "ssa label" "configmap/ssa-cm labeled" "$(ssa label configmap ssa-cm tier=x)"
expect_eq "ssa managers" "kubectl-label mgr-a mgr-b mgr-c " "$(ssa_managers)"
expect_eq "ssa managed fields hidden by default" "" "$(ssa get configmap ssa-cm -o json | grep managedFields)"
# Lists keyed by several fields, the scale subresource's own entry, and a patch the server
# cannot type.
ssa_deploy() { # REPLICAS [ENV_FLOW_LIST]
  cat <<EOF
apiVersion: apps/v1
kind: Deployment
metadata: {name: ssa-web, namespace: default}
spec:
  replicas: $1
  selector: {matchLabels: {app: ssa-web}}
  template:
    metadata: {labels: {app: ssa-web}}
    spec:
      containers:
      - {name: a, image: a:1, ports: [{containerPort: 53}, {containerPort: 53, protocol: UDP}]${2:+, env: $2}}
EOF
}
ssa_fields() { ssa get deploy ssa-web --show-managed-fields -o jsonpath="{.metadata.managedFields[?(@.$1)].fieldsV1}"; }
expect_eq "ssa deployment" "deployment.apps/ssa-web serverside-applied" \
  "$(ssa_deploy 1 | ssa apply --server-side --field-manager=mgr-a -f -)"
expect_contains "ssa ports keyed by port and protocol" '"k:{\"containerPort\":53,\"protocol\":\"TCP\"}"' \
  "$(ssa_fields 'manager=="mgr-a"')"
expect_contains "ssa ports keyed by port and protocol" '"k:{\"containerPort\":53,\"protocol\":\"UDP\"}"' \
  "$(ssa_fields 'manager=="mgr-a"')"
expect_eq "scale" "deployment.apps/ssa-web scaled" "$(ssa scale deploy ssa-web --replicas=3)"
expect_eq "scale owns the replicas" '{"f:spec":{"f:replicas":{}}}' "$(ssa_fields 'subresource=="scale"')"
expect_contains "ssa conflicts with the scaler" 'with subresource "scale" using apps/v1: .spec.replicas' \
  "$(ssa_deploy 1 | ssa apply --server-side --field-manager=mgr-a -f -)"
expect_contains "ssa refuses duplicate keys" \
  'Error from server: failed to create typed patch object (apps/v1, Kind=Deployment): .spec.template.spec.containers[name="a"].env: duplicate entries for key [name="X"]' \
  "$(ssa_deploy 3 '[{name: X, value: "1"}, {name: X, value: "2"}]' | ssa apply --server-side --field-manager=mgr-a -f -)"
ssa delete deploy ssa-web >/dev/null

echo "== built-in defaults"
# A server of its own, so that the section depends on nothing before it.
DEFAULTS_KUBECONFIG=$WORK/kubeconfig-defaults
"$SIM" --version "$VERSION" --kubeconfig-out "$DEFAULTS_KUBECONFIG" >"$WORK/sim-defaults.out" 2>"$WORK/sim-defaults.err" &
DEFAULTS_PID=$!
for _ in $(seq 1 100); do [[ -s $DEFAULTS_KUBECONFIG ]] && break; sleep 0.1; done
ka() { KUBECONFIG=$DEFAULTS_KUBECONFIG k "$@"; }
ka create namespace defaults >/dev/null
dflt_deploy() {  # dflt_deploy NAME CONTAINER_JSON: a Deployment of app=web with one container
  ka -n defaults create -f - <<<"{\"apiVersion\":\"apps/v1\",\"kind\":\"Deployment\",\"metadata\":{\"name\":\"$1\"},
    \"spec\":{\"selector\":{\"matchLabels\":{\"app\":\"web\"}},\"template\":{\"metadata\":{\"labels\":{\"app\":\"web\"}},
    \"spec\":{\"containers\":[$2]}}}}"
}
expect_eq "deployment created" "deployment.apps/web created" "$(dflt_deploy web '{"name":"c","image":"nginx","ports":[{"containerPort":80}]}')"
DEPLOY_YAML=$(ka -n defaults get deploy web -o yaml)
for line in "replicas: 1" "revisionHistoryLimit: 10" "progressDeadlineSeconds: 600" "type: RollingUpdate" \
            "maxSurge: 25%" "maxUnavailable: 25%" "creationTimestamp: null" "restartPolicy: Always" \
            "terminationGracePeriodSeconds: 30" "dnsPolicy: ClusterFirst" "securityContext: {}" \
            "schedulerName: default-scheduler" "imagePullPolicy: Always" "protocol: TCP" \
            "terminationMessagePath: /dev/termination-log" "terminationMessagePolicy: File"; do
  expect_contains "deployment default" "$line" "$DEPLOY_YAML"
done
expect_eq "deployment without an image" \
  'The Deployment "noimage" is invalid: spec.template.spec.containers[0].image: Required value' \
  "$(dflt_deploy noimage '{"name":"c"}')"
expect_eq "selector is immutable" \
  'The Deployment "web" is invalid: spec.selector: Invalid value: v1.LabelSelector{MatchLabels:map[string]string{"app":"web", "tier":"front"}, MatchExpressions:[]v1.LabelSelectorRequirement(nil)}: field is immutable' \
  "$(ka -n defaults patch deploy web -p '{"spec":{"selector":{"matchLabels":{"tier":"front"}},"template":{"metadata":{"labels":{"tier":"front"}}}}}')"
ka -n defaults create -f - >/dev/null <<<'{"apiVersion":"v1","kind":"Service","metadata":{"name":"web"},"spec":{"selector":{"app":"web"},"ports":[{"port":80}]}}'
expect_eq "service defaults" "ClusterIP None 80 TCP Cluster SingleStack IPv4" \
  "$(ka -n defaults get svc web -o jsonpath='{.spec.type} {.spec.sessionAffinity} {.spec.ports[0].targetPort} {.spec.ports[0].protocol} {.spec.internalTrafficPolicy} {.spec.ipFamilyPolicy} {.spec.ipFamilies[0]}')"
CLUSTER_IP=$(ka -n defaults get svc web -o jsonpath='{.spec.clusterIP}')
[[ $CLUSTER_IP =~ ^10\.(9[6-9]|10[0-9]|11[01])\.[0-9]+\.[0-9]+$ ]] || fail "cluster IP from 10.96.0.0/12: got [$CLUSTER_IP]"
ka -n defaults create -f - >/dev/null <<<'{"apiVersion":"v1","kind":"Service","metadata":{"name":"db"},"spec":{"clusterIP":"None","selector":{"app":"db"},"ports":[{"port":5432}]}}'
expect_eq "headless" "None" "$(ka -n defaults get svc db -o jsonpath='{.spec.clusterIP}')"
expect_eq "address taken" \
  "The Service \"copy\" is invalid: spec.clusterIPs: Invalid value: []string{\"$CLUSTER_IP\"}: failed to allocate IP $CLUSTER_IP: provided IP is already allocated" \
  "$(ka -n defaults create -f - <<<"{\"apiVersion\":\"v1\",\"kind\":\"Service\",\"metadata\":{\"name\":\"copy\"},\"spec\":{\"clusterIP\":\"$CLUSTER_IP\",\"ports\":[{\"port\":80}]}}")"
ka -n defaults apply -f - >/dev/null <<<'{"apiVersion":"v1","kind":"Service","metadata":{"name":"applied"},"spec":{"selector":{"app":"web"},"ports":[{"name":"http","port":80,"targetPort":"http"}]}}'
expect_eq "re-apply of a defaulted service" "service/applied unchanged" \
  "$(ka -n defaults apply -f - <<<'{"apiVersion":"v1","kind":"Service","metadata":{"name":"applied"},"spec":{"selector":{"app":"web"},"ports":[{"name":"http","port":80,"targetPort":"http"}]}}')"
svc_json() {  # svc_json NAME SPEC_JSON
  echo "{\"apiVersion\":\"v1\",\"kind\":\"Service\",\"metadata\":{\"name\":\"$1\"},\"spec\":$2}"
}
ka -n defaults create -f - >/dev/null <<<"$(svc_json np '{"type":"NodePort","ports":[{"name":"http","port":80,"nodePort":30080},{"name":"https","port":443}]}')"
HTTPS_NODE_PORT=$(ka -n defaults get svc np -o jsonpath='{.spec.ports[1].nodePort}')
[[ $HTTPS_NODE_PORT =~ ^3[0-9]{4}$ && $HTTPS_NODE_PORT -le 32767 && $HTTPS_NODE_PORT -ne 30080 ]] ||
  fail "node port from 30000-32767: got [$HTTPS_NODE_PORT]"
expect_eq "node port taken" \
  'The Service "np2" is invalid: spec.ports[0].nodePort: Invalid value: 30080: provided port is already allocated' \
  "$(ka -n defaults create -f - <<<"$(svc_json np2 '{"type":"NodePort","ports":[{"port":80,"nodePort":30080}]}')")"
expect_eq "node port out of range" \
  'The Service "np2" is invalid: spec.ports[0].nodePort: Invalid value: 8080: provided port is not in the valid range. The range of valid ports is 30000-32767' \
  "$(ka -n defaults create -f - <<<"$(svc_json np2 '{"type":"NodePort","ports":[{"port":80,"nodePort":8080}]}')")"
ka -n defaults replace -f - >/dev/null <<<"$(svc_json np '{"type":"NodePort","ports":[{"name":"http","port":80},{"name":"https","port":443}]}')"
expect_eq "node ports kept by a replace" "30080 $HTTPS_NODE_PORT" \
  "$(ka -n defaults get svc np -o jsonpath='{.spec.ports[0].nodePort} {.spec.ports[1].nodePort}')"
ka -n defaults patch svc np -p '{"spec":{"type":"ClusterIP"}}' >/dev/null
expect_eq "node ports dropped with the type" "" "$(ka -n defaults get svc np -o jsonpath='{.spec.ports[*].nodePort}')"
expect_eq "node port given back" "service/np2 created" \
  "$(ka -n defaults create -f - <<<"$(svc_json np2 '{"type":"NodePort","ports":[{"port":80,"nodePort":30080}]}')")"
ka -n defaults create -f - >/dev/null <<<"$(svc_json local '{"type":"LoadBalancer","externalTrafficPolicy":"Local","ports":[{"port":80}]}')"
[[ $(ka -n defaults get svc local -o jsonpath='{.spec.healthCheckNodePort}') =~ ^3[0-9]{4}$ ]] ||
  fail "a LoadBalancer keeping traffic local has a health check node port"
ka -n defaults create -f - >/dev/null <<<'{"apiVersion":"v1","kind":"Pod","metadata":{"name":"p"},"spec":{"containers":[{"name":"c","image":"nginx"}]}}'
expect_eq "a pod's image may change" "pod/p patched" \
  "$(ka -n defaults patch pod p -p '{"spec":{"containers":[{"name":"c","image":"nginx:1.27"}]}}')"
expect_contains "nothing else of its spec" \
  'The Pod "p" is invalid: spec: Forbidden: pod updates may not change fields other than `spec.containers[*].image`,`spec.initContainers[*].image`,`spec.activeDeadlineSeconds`,`spec.tolerations` (only additions to existing tolerations),`spec.terminationGracePeriodSeconds` (allow it to be set to 1 if it was previously negative)' \
  "$(ka -n defaults patch pod p -p '{"spec":{"restartPolicy":"Never"}}')"
expect_eq "a pod's deadline only comes down" \
  'The Pod "p" is invalid: spec.activeDeadlineSeconds: Invalid value: 60: must be less than or equal to previous value' \
  "$(ka -n defaults patch pod p -p '{"spec":{"activeDeadlineSeconds":30}}' >/dev/null; ka -n defaults patch pod p -p '{"spec":{"activeDeadlineSeconds":60}}')"
# Decoding into the Go types drops an empty map of an omitempty field, and writes a list
# the type always carries as null.
ka -n defaults create -f - >/dev/null <<<'{"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"bare","labels":{},"annotations":{}},"data":{}}'
CM_JSON=$(ka -n defaults get cm bare -o json)
for field in '"labels"' '"annotations"' '"data"'; do
  [[ $CM_JSON != *"$field"* ]] || fail "an empty $field is not stored: got [$CM_JSON]"
done
ka create -f - >/dev/null <<<'{"apiVersion":"rbac.authorization.k8s.io/v1","kind":"ClusterRole","metadata":{"name":"no-rules"}}'
expect_contains "a role without rules" '"rules": null' "$(ka get clusterrole no-rules -o json)"
kill "$DEFAULTS_PID" 2>/dev/null; wait "$DEFAULTS_PID" 2>/dev/null

if [[ $FAILED -ne 0 ]]; then
  echo "kube-sim stderr:"; cat "$WORK/sim.err"
  exit 1
fi
echo "PASS ($VERSION)"
