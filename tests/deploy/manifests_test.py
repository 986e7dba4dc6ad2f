"""The Kubernetes manifests: kubectl reads every file (`kubectl create --dry-run=client
--validate=false`, against a stub that answers only API discovery on the loopback address, since
kubectl maps kinds through it even for a client-side dry run) and builds the kustomizations; the
objects name the paths, options and names the package and the installer use."""

import http.server
import json
import os
import re
import shutil
import subprocess
import tempfile
import threading
import unittest

SRC = os.environ.get("TARVI_SRC", os.path.join(os.path.dirname(__file__), "..", ".."))
BIN = os.environ.get("TARVI_BIN", "")
VERSION = os.environ.get("TARVI_VERSION", "")
DEPLOY = os.path.join(SRC, "deploy/kubernetes")
NODE = os.path.join(SRC, "packaging/image/tarvic-node")

# Only what the manifests use: group version -> [(resource, kind, namespaced)].
RESOURCES = {
    "v1": [("namespaces", "Namespace", False), ("pods", "Pod", True)],
    "apps/v1": [("daemonsets", "DaemonSet", True)],
    "node.k8s.io/v1": [("runtimeclasses", "RuntimeClass", False)],
    "monitoring.coreos.com/v1": [("podmonitors", "PodMonitor", True)],
}


def discovery(path):
    """The discovery document a server answers for path, or None."""
    if path == "/api":
        return {"kind": "APIVersions", "versions": ["v1"], "serverAddressByClientCIDRs": []}
    if path == "/apis":
        groups = []
        for gv in RESOURCES:
            if "/" in gv:
                name, version = gv.split("/")
                v = {"groupVersion": gv, "version": version}
                groups.append({"name": name, "versions": [v], "preferredVersion": v})
        return {"kind": "APIGroupList", "apiVersion": "v1", "groups": groups}
    gv = path[len("/api/"):] if path.startswith("/api/") else path[len("/apis/"):]
    if gv not in RESOURCES:
        return None
    return {"kind": "APIResourceList", "apiVersion": "v1", "groupVersion": gv,
            "resources": [{"name": r, "singularName": k.lower(), "namespaced": ns, "kind": k,
                           "verbs": ["create", "get", "list", "delete"]}
                          for r, k, ns in RESOURCES[gv]]}


class Discovery(http.server.BaseHTTPRequestHandler):
    def do_GET(self):  # noqa: N802 (the handler's fixed name)
        doc = discovery(self.path.split("?")[0])
        body = json.dumps(doc).encode() if doc else b"{}"
        self.send_response(200 if doc else 404)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def daemon_help():
    """tarvicd --help, run in the sandbox as every run of the daemon is."""
    if os.geteuid() != 0:
        raise unittest.SkipTest("tarvicd runs only in the sandbox, which needs root")
    p = subprocess.run([os.path.join(SRC, "tests/e2e/sandbox.sh"), os.path.join(BIN, "tarvicd"),
                        "--help"], capture_output=True, text=True, timeout=60)
    if p.returncode != 0:
        raise AssertionError("tarvicd --help: " + p.stderr)
    return p.stdout + p.stderr


def package_files():
    with open(os.path.join(SRC, "tests/package/files.txt")) as f:
        return {line.strip().lstrip(".") for line in f if line.strip()}


def by_kind(objs, kind, name=None):
    found = [o for o in objs if o["kind"] == kind and name in (None, o["metadata"]["name"])]
    assert len(found) == 1, (kind, name, [o["metadata"]["name"] for o in objs])
    return found[0]


def host_paths(pod_spec):
    return {v["name"]: v["hostPath"]["path"] for v in pod_spec["volumes"] if "hostPath" in v}


class ManifestsTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        if not shutil.which("kubectl"):
            raise unittest.SkipTest("kubectl not installed (scripts/setup.sh --tests)")
        cls.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Discovery)
        threading.Thread(target=cls.server.serve_forever, daemon=True).start()
        cls.home = tempfile.mkdtemp(prefix="tarvi-kubectl-")
        cls.objs = []
        for d, _, files in os.walk(DEPLOY):
            for name in sorted(files):
                if name.endswith(".yaml") and name != "kustomization.yaml":
                    cls.objs += cls.create(os.path.join(d, name))

    @classmethod
    def tearDownClass(cls):
        cls.server.shutdown()
        cls.server.server_close()
        shutil.rmtree(cls.home, True)

    @classmethod
    def kubectl(cls, *args):
        env = dict(os.environ, HOME=cls.home, KUBECONFIG=os.path.join(cls.home, "none"))
        server = "http://127.0.0.1:%d" % cls.server.server_address[1]
        return subprocess.run(["kubectl", "--server", server, "--cache-dir", cls.home + "/cache",
                               *args], capture_output=True, text=True, env=env, timeout=120)

    @classmethod
    def create(cls, path):
        """The objects of one file as kubectl reads them for creation."""
        p = cls.kubectl("create", "--dry-run=client", "--validate=false", "-o", "json", "-f", path)
        if p.returncode != 0:
            raise AssertionError("kubectl create %s: %s" % (path, p.stderr))
        doc = json.loads(p.stdout)
        return doc["items"] if doc.get("kind") == "List" else [doc]

    def test_kustomization_builds_the_namespace_runtime_class_and_daemon_set(self):
        p = self.kubectl("kustomize", DEPLOY)
        self.assertEqual(p.returncode, 0, p.stderr)
        kinds = re.findall(r"^kind: (\w+)$", p.stdout, re.M)
        self.assertEqual(sorted(kinds), ["DaemonSet", "Namespace", "RuntimeClass"])
        self.assertEqual(set(re.findall(r"image: (\S+)", p.stdout)), {"tarvic:" + VERSION})

    def test_one_image_entry_reaches_every_kustomization(self):
        # A registry named in the shared component reaches the DaemonSet, the example pod and the
        # uninstaller alike, each applied with -k; no kustomization names the image elsewhere.
        rows = [("", ["DaemonSet", "Namespace", "RuntimeClass"]), ("example", ["Pod"]),
                ("uninstall", ["DaemonSet"])]
        with tempfile.TemporaryDirectory(prefix="tarvi-kustomize-") as tmp:
            tree = os.path.join(tmp, "kubernetes")
            shutil.copytree(DEPLOY, tree)
            for d, _ in rows:
                with open(os.path.join(tree, d, "kustomization.yaml")) as f:
                    self.assertNotRegex(f.read(), r"(?m)^images:", d)
            with open(os.path.join(tree, "image/kustomization.yaml"), "w") as f:
                f.write("apiVersion: kustomize.config.k8s.io/v1alpha1\nkind: Component\n"
                        "images:\n  - name: tarvic\n    newName: registry.example.org/tarvic\n"
                        "    newTag: 9.9.9\n")
            for d, kinds in rows:
                for root, image in ((DEPLOY, "tarvic:" + VERSION),
                                    (tree, "registry.example.org/tarvic:9.9.9")):
                    with self.subTest(kustomization=d or ".", image=image):
                        p = self.kubectl("kustomize", os.path.join(root, d))
                        self.assertEqual(p.returncode, 0, p.stderr)
                        self.assertEqual(sorted(re.findall(r"^kind: (\w+)$", p.stdout, re.M)),
                                         kinds)
                        self.assertEqual(set(re.findall(r"image: (\S+)", p.stdout)), {image})

    def test_uninstaller_runs_where_the_daemon_ran(self):
        # Only the nodes the DaemonSet installed on: the same selector, affinity and tolerations.
        pods = [by_kind(self.objs, "DaemonSet", n)["spec"]["template"]["spec"]
                 for n in ("tarvicd", "tarvic-uninstall")]
        self.assertIn("tarvic.io/enabled", pods[0]["nodeSelector"])
        for key in ("nodeSelector", "affinity", "tolerations"):
            self.assertEqual(pods[1].get(key), pods[0].get(key), key)

    def test_scrape_labels_each_series_with_the_node_the_dashboard_picks_by(self):
        # The pod's address changes at every rollout; the node's name does not.
        with open(os.path.join(SRC, "deploy/grafana/tarvic-cpuiso.json")) as f:
            (var,) = [v for v in json.load(f)["templating"]["list"] if v["name"] == "node"]
        label = re.fullmatch(r"label_values\(\w+, (\w+)\)", var["query"]["query"]).group(1)
        pm = by_kind(self.objs, "PodMonitor", "tarvicd")["spec"]
        ds = by_kind(self.objs, "DaemonSet", "tarvicd")
        self.assertEqual(pm["namespaceSelector"]["matchNames"], [ds["metadata"]["namespace"]])
        self.assertEqual(pm["selector"]["matchLabels"], ds["spec"]["selector"]["matchLabels"])
        (ctr,) = ds["spec"]["template"]["spec"]["containers"]
        (endpoint,) = pm["podMetricsEndpoints"]
        self.assertIn(endpoint["port"], [p["name"] for p in ctr["ports"]])
        self.assertIn({"sourceLabels": ["__meta_kubernetes_pod_node_name"], "targetLabel": label,
                       "action": "replace"}, endpoint["relabelings"])

    def test_daemon_runs_the_packaged_programs_with_their_own_options(self):
        ds = by_kind(self.objs, "DaemonSet", "tarvicd")
        spec = ds["spec"]["template"]["spec"]
        self.assertTrue(spec["hostPID"])
        (ctr,) = spec["containers"]
        files = package_files()
        # tarvic-node daemon starts the packaged tarvicd with the node's options, then the
        # container's args.
        self.assertEqual(ctr["command"][:2], ["/usr/local/bin/tarvic-node", "daemon"])
        self.assertEqual(ctr["command"][-1], "--")
        node_help = subprocess.run(["sh", NODE, "--help"], capture_output=True, text=True).stdout
        tarvicd = re.search(r"--tarvicd PATH .*\(default (\S+)\)", node_help).group(1)
        self.assertIn(tarvicd, files)
        self.assertEqual(os.path.basename(tarvicd), "tarvicd")
        self.assertTrue(ctr["securityContext"]["privileged"])
        helptext = daemon_help()
        for opt in (a.split("=")[0] for a in ctr["args"] if a.startswith("-")):
            self.assertIn(opt, helptext)
        listen = ctr["args"][ctr["args"].index("--metrics-listen") + 1]
        (port,) = ctr["ports"]
        self.assertEqual(port["name"], "metrics")
        self.assertEqual(str(port["containerPort"]), listen.rsplit(":", 1)[1])
        probe = ctr["readinessProbe"]["exec"]["command"]
        self.assertEqual(probe[1:], ["isolation", "list"])
        self.assertIn(probe[0], files)
        self.assertEqual(os.path.basename(probe[0]), "tarvictl")
        for res in ("cpu", "memory"):
            self.assertIn(res, ctr["resources"]["requests"])
        for c in spec["initContainers"] + spec["containers"]:
            self.assertEqual(c["image"], "tarvic:" + VERSION)

        # The daemon's own paths, its socket's directory and the runtime state roots and cgroup
        # tree it reads, are the node's at the same place.
        mounts = {m["mountPath"]: m["name"] for m in ctr["volumeMounts"]}
        hosts = host_paths(spec)
        socket_dir = os.path.dirname(re.search(r"unix://(/\S+)\.sock", helptext).group(1))
        for path in (socket_dir, "/run/runc", "/run/containerd", "/sys/fs/cgroup"):
            self.assertIn(path, mounts)
            self.assertEqual(hosts[mounts[path]], path)
        # The state directories of runc and of containerd's Kubernetes namespace, as the daemon
        # names them, lie in those mounts.
        with open(os.path.join(SRC, "utils/roots.cpp")) as f:
            state_dirs = re.findall(r'r\.run \+ "(/runc|/containerd/runc/k8s\.io)"', f.read())
        self.assertEqual(len(state_dirs), 2)
        for d in ("/run" + s for s in state_dirs):
            self.assertTrue(any(d == m or d.startswith(m + "/") for m in mounts), d)

    def test_installers_reach_the_node_paths_tarvic_node_writes(self):
        node_help = subprocess.run(["sh", NODE, "--help"], capture_output=True, text=True).stdout
        bin_dir = re.search(r"--bin-dir DIR .*\(default (\S+)\)", node_help).group(1)
        config = re.search(r"\(default\s+(/\S+)\)", node_help[node_help.index(
            "--containerd-config"):]).group(1)
        settings = re.search(r"settings to the node's (/\S+)", node_help).group(1)
        # The hook reads its settings there on every node, wherever it is installed.
        with open(os.path.join(SRC, "cmd/tarvigrip/settings.h")) as f:
            self.assertIn('kSettingsFile = "%s"' % settings, f.read())
        for ds_name, mode in (("tarvicd", "install"), ("tarvic-uninstall", "uninstall")):
            with self.subTest(ds_name):
                spec = by_kind(self.objs, "DaemonSet", ds_name)["spec"]["template"]["spec"]
                self.assertTrue(spec["hostPID"])
                (init,) = spec["initContainers"]
                self.assertEqual(init["command"][0], "/usr/local/bin/tarvic-node")
                self.assertEqual(init["command"][1], mode)
                root = init["command"][init["command"].index("--host-root") + 1]
                self.assertTrue(init["securityContext"]["privileged"])
                hosts = host_paths(spec)
                reached = {hosts[m["name"]]: m["mountPath"] for m in init["volumeMounts"]
                           if m["name"] in hosts}
                for node_path in (bin_dir, os.path.dirname(config), os.path.dirname(settings)):
                    owner = [h for h in reached if node_path == h or node_path.startswith(h + "/")]
                    self.assertEqual(len(owner), 1, node_path)
                    self.assertEqual(reached[owner[0]], root + owner[0])

    def test_install_leaves_the_node_options_where_the_daemon_reads_them(self):
        # The kubelet's reservedSystemCPUs go from the init container to tarvicd through a
        # volume of the pod's own, not a path of the node.
        spec = by_kind(self.objs, "DaemonSet", "tarvicd")["spec"]["template"]["spec"]
        (init,) = spec["initContainers"]
        (ctr,) = spec["containers"]
        written = init["command"][init["command"].index("--daemon-args") + 1]
        read = ctr["command"][ctr["command"].index("--daemon-args") + 1]
        self.assertEqual(written, read)
        self.assertNotIn("--reserved-cpus", ctr["args"])
        volumes = {v["name"]: v for v in spec["volumes"]}
        for c in (init, ctr):
            (mount,) = [m for m in c["volumeMounts"] if read.startswith(m["mountPath"] + "/")]
            self.assertIn("emptyDir", volumes[mount["name"]], c["name"])

    def test_runtime_class_names_the_handler_the_installer_and_package_add(self):
        rc = by_kind(self.objs, "RuntimeClass", "tarvic")
        with open(NODE) as f:
            node = f.read()
        with open(os.path.join(SRC, "packaging/doc/containerd-tarvic.toml.in")) as f:
            snippet = f.read()
        self.assertIn("containerd.runtimes.%s'" % rc["handler"], node)
        self.assertIn("containerd.runtimes.%s]" % rc["handler"], snippet)
        # Pods of the class land only on nodes where the daemon runs.
        ds = by_kind(self.objs, "DaemonSet", "tarvicd")["spec"]["template"]["spec"]
        wanted = rc["scheduling"]["nodeSelector"]
        self.assertTrue(wanted)
        self.assertEqual({k: ds["nodeSelector"].get(k) for k in wanted}, wanted)

    def test_every_container_runs_this_version_of_the_image(self):
        for o in self.objs:
            spec = o["spec"]["template"]["spec"] if "template" in o.get("spec", {}) else o.get(
                "spec", {})
            for c in spec.get("initContainers", []) + spec.get("containers", []):
                self.assertEqual(c["image"], "tarvic:" + VERSION, o["metadata"]["name"])

    def test_example_pod_is_guaranteed_and_asks_for_its_cpus(self):
        pod = by_kind(self.objs, "Pod")
        spec = pod["spec"]
        self.assertEqual(spec["runtimeClassName"], "tarvic")
        # The kubelet picks the CPUs: the pod asks for its cpuset, never for numbers.
        self.assertEqual(pod["metadata"]["annotations"]["tarvic.io/isolation-cores"], "cpuset")
        for c in spec["containers"]:
            res = c["resources"]
            self.assertEqual(res["requests"], res["limits"])
            self.assertEqual(str(int(res["limits"]["cpu"])), str(res["limits"]["cpu"]))
            self.assertNotIn("ISOLATION_CORES", [e["name"] for e in c.get("env", [])])


if __name__ == "__main__":
    unittest.main(verbosity=2)
