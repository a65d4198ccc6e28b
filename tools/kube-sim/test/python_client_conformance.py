#!/usr/bin/env python3
"""Drives a kube-sim process through the Python Kubernetes client (Debian's
python3-kubernetes) and checks what its typed and dynamic APIs read back against what a
v1.30 API server gives. Usage: python_client_conformance.py KUBE_SIM_BINARY

The library decodes every answer into its models, so a field of the wrong type or a
missing required one fails here even where kubectl would print the object unharmed."""

import json
import os
import subprocess
import sys
import tempfile
import time


def cannot_run(why):
    """A check that cannot run here is skipped (77); under CI (CI=true) it fails instead."""
    print(why)
    if os.environ.get("CI") == "true":
        print("FAIL: under CI=true a test that cannot run fails")
        sys.exit(1)
    sys.exit(77)


try:
    from kubernetes import client, config, dynamic, watch
    from kubernetes.client.rest import ApiException
except ImportError as e:
    cannot_run(f"the kubernetes module cannot be imported ({e}); scripts/install-deps installs python3-kubernetes")

VERSION = "v1.30.0"
NS = "pyconf"
WRONG_UID = "00000000-0000-0000-0000-000000000000"
failed = False


def fail(message):
    global failed
    print(f"FAIL: {message}")
    failed = True


def expect_eq(description, expected, actual):
    if expected != actual:
        fail(f"{description}: expected [{expected}], got [{actual}]")


def section(name):
    print(f"== {name}", flush=True)


def refusal(description, call, *args, **kwargs):
    """Runs a call the server must refuse; returns (HTTP status, Status body as a dict),
    or (None, {}) after a failure when the call went through."""
    try:
        call(*args, **kwargs)
    except ApiException as e:
        try:
            body = json.loads(e.body) if e.body else {}
        except ValueError:
            body = {"unparsed": e.body}
        return e.status, body
    fail(f"{description}: the server accepted the call")
    return None, {}


def expect_refusal(description, status, reason, message, call, *args, **kwargs):
    """The call is refused with this HTTP status, Status reason and message; returns the Status."""
    got_status, body = refusal(description, call, *args, **kwargs)
    if got_status is None:
        return body
    expect_eq(f"{description}: code", status, got_status)
    expect_eq(f"{description}: Status code", status, body.get("code"))
    expect_eq(f"{description}: reason", reason, body.get("reason"))
    expect_eq(f"{description}: message", message, body.get("message"))
    return body


def names(config_map_list):
    return [item.metadata.name for item in config_map_list.items]


def make_config_map(core, name, data):
    return core.create_namespaced_config_map(
        NS, client.V1ConfigMap(metadata=client.V1ObjectMeta(name=name), data=data))


def start_sim(binary, work):
    kubeconfig = os.path.join(work, "kubeconfig")
    with open(os.path.join(work, "sim.err"), "w") as err:
        sim = subprocess.Popen([binary, "--version", VERSION, "--kubeconfig-out", kubeconfig],
                               stdout=subprocess.DEVNULL, stderr=err)
    for _ in range(100):
        if os.path.exists(kubeconfig) and os.path.getsize(kubeconfig) > 0:
            return sim, kubeconfig
        time.sleep(0.1)
    sim.kill()
    sim.wait()
    print("kube-sim did not write its kubeconfig")
    print(open(os.path.join(work, "sim.err")).read())
    sys.exit(1)


def check_paging(core):
    section("paging is a snapshot")
    for i in range(1, 6):
        make_config_map(core, f"cm-{i}", {"v": "old"})
    first = core.list_namespaced_config_map(NS, limit=2)
    snapshot_rv = first.metadata.resource_version
    expect_eq("first page", ["cm-1", "cm-2"], names(first))
    expect_eq("remaining items", 3, first.metadata.remaining_item_count)
    # Between the pages: one object still to come is deleted, one is changed, one is added.
    core.delete_namespaced_config_map("cm-4", NS)
    core.patch_namespaced_config_map("cm-3", NS, {"data": {"v": "new"}})
    make_config_map(core, "cm-6", {"v": "new"})
    pages = [first]
    while pages[-1].metadata._continue and len(pages) < 10:
        pages.append(core.list_namespaced_config_map(NS, limit=2, _continue=pages[-1].metadata._continue))
    expect_eq("pages", [["cm-1", "cm-2"], ["cm-3", "cm-4"], ["cm-5"]], [names(p) for p in pages])
    expect_eq("every page at the first page's revision", [snapshot_rv] * len(pages),
              [p.metadata.resource_version for p in pages])
    expect_eq("a continued page shows the data as it was", "old", pages[1].items[0].data["v"])
    expect_eq("a fresh list sees the changes", ["cm-1", "cm-2", "cm-3", "cm-5", "cm-6"],
              names(core.list_namespaced_config_map(NS)))

    exact = core.list_namespaced_config_map(NS, resource_version=snapshot_rv, resource_version_match="Exact")
    expect_eq("Exact lists the objects at that revision", ["cm-1", "cm-2", "cm-3", "cm-4", "cm-5"], names(exact))
    expect_eq("Exact reports that revision", snapshot_rv, exact.metadata.resource_version)
    expect_eq("Exact shows the data as it was", "old", exact.items[2].data["v"])
    return snapshot_rv


def check_compacted_history(core, api, snapshot_rv):
    section("a continue token past the kept history")
    token = core.list_namespaced_config_map(NS, limit=2).metadata._continue
    make_config_map(core, "cm-7", {})
    # The admin API drops the history, as a compaction of the storage would.
    api.call_api("/sim/forget-history", "POST", auth_settings=["BearerToken"], _return_http_data_only=True)
    status = expect_refusal(
        "continue after compaction", 410, "Expired",
        "The provided continue parameter is too old to display a consistent list result. You can start a new list "
        "without the continue parameter, or use the continue token in this response to retrieve the remainder of "
        "the results. Continuing with the provided token results in an inconsistent list - objects that were "
        "created, modified, or deleted between the time the first chunk was returned and now may show up in the "
        "list.",
        core.list_namespaced_config_map, NS, limit=2, _continue=token)
    fresh_token = status.get("metadata", {}).get("continue")
    if not fresh_token:
        fail(f"continue after compaction: no continue token in the Status: {status}")
    else:
        rest = core.list_namespaced_config_map(NS, limit=10, _continue=fresh_token)
        expect_eq("the Status's token lists the rest as it is now", ["cm-3", "cm-5", "cm-6", "cm-7"], names(rest))
    expect_refusal("Exact at a compacted revision", 410, "Expired",
                   "The resourceVersion for the provided list is too old.",
                   core.list_namespaced_config_map, NS, resource_version=snapshot_rv, resource_version_match="Exact")


def check_preconditions(core):
    section("UID preconditions")
    live = make_config_map(core, "pre", {"k": "v"})
    uid = live.metadata.uid
    live.metadata.uid = WRONG_UID
    live.data = {"k": "changed"}
    status = expect_refusal(
        "replace with a wrong uid", 409, "Conflict",
        f'Operation cannot be fulfilled on configmaps "pre": StorageError: invalid object, Code: 4, '
        f"Key: /registry/configmaps/{NS}/pre, ResourceVersion: 0, AdditionalErrorMsg: Precondition failed: "
        f"UID in precondition: {WRONG_UID}, UID in object meta: {uid}",
        core.replace_namespaced_config_map, "pre", NS, live)
    expect_eq("replace refusal details", {"name": "pre", "kind": "configmaps"}, status.get("details"))
    status = expect_refusal(
        "delete with a wrong uid", 409, "Conflict",
        f'Operation cannot be fulfilled on ConfigMap "pre": the UID in the precondition ({WRONG_UID}) does not '
        f"match the UID in record ({uid}). The object might have been deleted and then recreated",
        core.delete_namespaced_config_map, "pre", NS,
        body=client.V1DeleteOptions(preconditions=client.V1Preconditions(uid=WRONG_UID)))
    expect_eq("delete refusal names the kind", "ConfigMap", status.get("details", {}).get("kind"))
    expect_eq("refused writes change nothing", "v", core.read_namespaced_config_map("pre", NS).data["k"])
    core.delete_namespaced_config_map("pre", NS, body=client.V1DeleteOptions(preconditions=client.V1Preconditions(uid=uid)))
    get_status, _ = refusal("read after delete", core.read_namespaced_config_map, "pre", NS)
    expect_eq("delete with the right uid", 404, get_status)


def check_server_side_apply(dyn):
    section("server-side apply")
    cms = dyn.resources.get(api_version="v1", kind="ConfigMap")

    def apply(value, **kwargs):
        # This release of the library sends a dict body only as JSON, which apply refuses,
        # so the manifest goes as text (JSON is YAML).
        manifest = {"apiVersion": "v1", "kind": "ConfigMap", "metadata": {"name": "ssa", "namespace": NS},
                    "data": {"key": value}}
        return dyn.server_side_apply(cms, body=json.dumps(manifest), name="ssa", namespace=NS, **kwargs)

    expect_eq("apply creates", "one", apply("one", field_manager="mgr-a").data.key)
    status = expect_refusal("a second manager's value", 409, "Conflict",
                            'Apply failed with 1 conflict: conflict with "mgr-a": .data.key',
                            apply, "two", field_manager="mgr-b")
    # A StatusCause carries its type under the key "reason".
    expect_eq("conflict cause",
              [{"reason": "FieldManagerConflict", "message": 'conflict with "mgr-a"', "field": ".data.key"}],
              status.get("details", {}).get("causes", []))
    expect_eq("a conflict changes nothing", "one", dyn.get(cms, "ssa", NS).data.key)
    expect_eq("force takes the field", "two", apply("two", field_manager="mgr-b", force_conflicts=True).data.key)
    managed = {m["manager"]: m for m in dyn.get(cms, "ssa", NS).to_dict()["metadata"].get("managedFields", [])}
    owner = managed.get("mgr-b", {})
    expect_eq("the forcing manager's entry", ("Apply", {"f:data": {"f:key": {}}}),
              (owner.get("operation"), owner.get("fieldsV1")))
    expect_eq("the field left the old manager", False,
              "f:key" in json.dumps(managed.get("mgr-a", {}).get("fieldsV1", {})))
    status = expect_refusal(
        "apply without a field manager", 422, "Invalid",
        'PatchOptions.meta.k8s.io "" is invalid: fieldManager: Required value: is required for apply patch',
        apply, "three")
    expect_eq("refusal details",
              {"group": "meta.k8s.io", "kind": "PatchOptions",
               "causes": [{"reason": "FieldValueRequired", "message": "Required value: is required for apply patch",
                           "field": "fieldManager"}]},
              status.get("details"))


def deployment(name, containers):
    labels = {"app": name}
    return client.V1Deployment(
        metadata=client.V1ObjectMeta(name=name),
        spec=client.V1DeploymentSpec(
            selector=client.V1LabelSelector(match_labels=labels),
            template=client.V1PodTemplateSpec(
                metadata=client.V1ObjectMeta(labels=labels),
                spec=client.V1PodSpec(containers=[client.V1Container(name=n, image=i) for n, i in containers]))))


def check_strategic_merge(apps):
    section("strategic merge patch of a Deployment")
    apps.create_namespaced_deployment(NS, deployment("smp", [("a", "a:1"), ("b", "b:1")]))
    # A dict body goes as a strategic merge patch: containers merge by name.
    patched = apps.patch_namespaced_deployment(
        "smp", NS, {"spec": {"template": {"spec": {"containers": [{"name": "a", "image": "a:2"},
                                                                   {"name": "c", "image": "c:1"}]}}}})
    expect_eq("containers merged by name", {"a": "a:2", "b": "b:1", "c": "c:1"},
              {c.name: c.image for c in patched.spec.template.spec.containers})
    apps.delete_namespaced_deployment("smp", NS)


def check_bookmarks(core):
    section("watch bookmarks")
    # From a listed resourceVersion, as a reflector watches: the API server serves that watch
    # from its watch cache, which sends a bookmark two seconds before the timeout. (A watch
    # without one is served by etcd, whose bookmarks follow its progress notifications.)
    listed = core.list_namespaced_config_map(NS).metadata.resource_version
    events = list(watch.Watch().stream(core.list_namespaced_config_map, NS, resource_version=listed,
                                       allow_watch_bookmarks=True, timeout_seconds=4))
    types = [e["type"] for e in events]
    if "BOOKMARK" not in types:
        fail(f"no BOOKMARK before the watch timed out: got {types}")
        return
    expect_eq("nothing but bookmarks on a quiet namespace", ["BOOKMARK"], sorted(set(types)))
    bookmark = next(e["raw_object"] for e in events if e["type"] == "BOOKMARK")
    expect_eq("bookmark kind", ("v1", "ConfigMap"), (bookmark.get("apiVersion"), bookmark.get("kind")))
    if not bookmark.get("metadata", {}).get("resourceVersion"):
        fail(f"bookmark without a resourceVersion: {bookmark}")


def check_deployment_defaults(apps):
    section("Deployment defaults and the scale subresource")
    apps.create_namespaced_deployment(NS, deployment("web", [("c", "nginx")]))
    spec = apps.read_namespaced_deployment("web", NS).spec
    expect_eq("defaults", (1, "RollingUpdate", "25%", "25%", 10, 600),
              (spec.replicas, spec.strategy.type, spec.strategy.rolling_update.max_surge,
               spec.strategy.rolling_update.max_unavailable, spec.revision_history_limit,
               spec.progress_deadline_seconds))
    scale = apps.read_namespaced_deployment_scale("web", NS)
    expect_eq("scale", ("autoscaling/v1", "Scale", "web", 1, "app=web"),
              (scale.api_version, scale.kind, scale.metadata.name, scale.spec.replicas, scale.status.selector))
    patched = apps.patch_namespaced_deployment_scale("web", NS, {"spec": {"replicas": 3}})
    expect_eq("scale patched", 3, patched.spec.replicas)
    expect_eq("the Deployment follows its scale", 3, apps.read_namespaced_deployment("web", NS).spec.replicas)


def check_protected_namespace(core):
    section("protected namespaces")
    status = expect_refusal("delete default", 403, "Forbidden",
                            'namespaces "default" is forbidden: this namespace may not be deleted',
                            core.delete_namespace, "default")
    expect_eq("refusal details", {"name": "default", "kind": "namespaces"}, status.get("details"))


def main():
    if len(sys.argv) != 2:
        print("usage: python_client_conformance.py KUBE_SIM_BINARY")
        return 2
    with tempfile.TemporaryDirectory() as work:
        sim, kubeconfig = start_sim(sys.argv[1], work)
        api = None
        try:
            config.load_kube_config(config_file=kubeconfig)
            api = client.ApiClient()
            core = client.CoreV1Api(api)
            apps = client.AppsV1Api(api)
            dyn = dynamic.DynamicClient(api, cache_file=os.path.join(work, "discovery.json"))
            section("version")
            expect_eq("server version", VERSION, client.VersionApi(api).get_code().git_version)
            core.create_namespace(client.V1Namespace(metadata=client.V1ObjectMeta(name=NS)))
            check_compacted_history(core, api, check_paging(core))
            check_preconditions(core)
            check_server_side_apply(dyn)
            check_strategic_merge(apps)
            check_bookmarks(core)
            check_deployment_defaults(apps)
            check_protected_namespace(core)
        except Exception as e:  # a decoding error or an unexpected refusal ends the run
            fail(f"{type(e).__name__}: {e}")
        finally:
            # An idle kept-alive connection would hold up the server's exit until it times out.
            if api is not None:
                api.rest_client.pool_manager.clear()
            sim.terminate()
            sim.wait()
        if failed:
            print("kube-sim stderr:")
            print(open(os.path.join(work, "sim.err")).read())
            return 1
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
