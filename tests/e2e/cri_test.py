"""The Kubernetes path through containerd's CRI plugin: containerd (the distribution's) on
scratch roots with the configuration tarvic-node install writes, a local image as its sandbox
image, pods on the runtime handler tarvic driven through the runtime service as the kubelet
drives it (host network, so no CNI), the real tarvicd. A container asks for the CPUs of its own
cpuset, by environment or by pod annotation."""

import hashlib
import io
import json
import os
import platform
import shutil
import subprocess
import sys
import tarfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_common import BIN, wait_for
from engine_support import RUNTIME, Scratch, make_rootfs
from hook_support import Daemon, Sleeper, available_cpus, isolation_records, require_sandbox

SRC = os.environ.get("TARVI_SRC", "")
NODE = os.path.join(SRC, "packaging/image/tarvic-node")
CRI_CALL = os.path.join(BIN, "tarvi_cri_call")
SOCK = "/run/containerd/containerd.sock"
IMAGE = "docker.io/tarvi/busybox:e2e"
NAMESPACE = "k8s.io"
ANNOTATION = "tarvic.io/isolation-cores"
EXCLUSIVE = ("give the container exclusive CPUs, e.g. a Guaranteed pod with whole CPUs under "
             "the static CPU manager policy")


def setUpModule():
    require_sandbox()
    if not all(shutil.which(p) for p in ("containerd", "ctr", "runc")):
        raise unittest.SkipTest("needs containerd, ctr and runc")
    for p in (RUNTIME, CRI_CALL):
        if not os.access(p, os.X_OK):
            raise AssertionError(p + " is not built")
    if available_cpus()[1] < 1:
        raise unittest.SkipTest("needs a second CPU")


def oci_archive(rootfs, name):
    """An OCI image layout as a tar (what `ctr images import` reads): one uncompressed layer of
    `rootfs`, an image that sleeps, named `name`."""
    layer = io.BytesIO()
    with tarfile.open(fileobj=layer, mode="w") as t:
        t.add(rootfs, arcname=".")
    layer = layer.getvalue()
    arch = {"x86_64": "amd64", "aarch64": "arm64"}.get(platform.machine(), platform.machine())
    blobs = {}

    def blob(data, media_type):
        digest = "sha256:" + hashlib.sha256(data).hexdigest()
        blobs[digest] = data
        return {"mediaType": media_type, "digest": digest, "size": len(data)}

    layer_desc = blob(layer, "application/vnd.oci.image.layer.v1.tar")
    config = json.dumps({
        "architecture": arch, "os": "linux",
        "config": {"Entrypoint": ["/bin/sleep"], "Cmd": ["3600"], "Env": ["PATH=/bin"]},
        "rootfs": {"type": "layers", "diff_ids": [layer_desc["digest"]]}}).encode()
    manifest = json.dumps({
        "schemaVersion": 2, "mediaType": "application/vnd.oci.image.manifest.v1+json",
        "config": blob(config, "application/vnd.oci.image.config.v1+json"),
        "layers": [layer_desc]}).encode()
    desc = blob(manifest, "application/vnd.oci.image.manifest.v1+json")
    desc["platform"] = {"architecture": arch, "os": "linux"}
    desc["annotations"] = {"io.containerd.image.name": name,
                           "org.opencontainers.image.ref.name": name.rsplit(":", 1)[1]}
    files = {"oci-layout": b'{"imageLayoutVersion":"1.0.0"}',
             "index.json": json.dumps({"schemaVersion": 2, "manifests": [desc]}).encode()}
    for digest, data in blobs.items():
        files["blobs/sha256/" + digest.split(":", 1)[1]] = data
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w") as t:
        for path, data in files.items():
            info = tarfile.TarInfo(path)
            info.size = len(data)
            t.addfile(info, io.BytesIO(data))
    return out.getvalue()


class CRI:
    """containerd with its CRI plugin, configured by tarvic-node install, and calls of its
    runtime service."""

    def __init__(self):
        self.scratch = Scratch("tarvi-cri-")
        try:
            self._start()
        except BaseException:
            self.close()
            raise

    def _start(self):
        s = self.scratch.dir
        self.config = os.path.join(s, "config.toml")
        cri = 'plugins."io.containerd.grpc.v1.cri"'
        # restrict_oom_score_adj: the pause container's score of -998 needs CAP_SYS_RESOURCE,
        # which a test host inside a container or VM sandbox may not grant.
        with open(self.config, "w") as f:
            f.write('version = 2\nroot = "%s/root"\nstate = "/run/containerd"\n'
                    '[grpc]\n  address = "%s"\n[%s]\n  sandbox_image = "%s"\n'
                    '  restrict_oom_score_adj = true\n'
                    '  [%s.cni]\n    bin_dir = "%s/cni/bin"\n    conf_dir = "%s/cni/conf"\n'
                    % (s, SOCK, cri, IMAGE, cri, s, s))
        install = subprocess.run(
            ["sh", NODE, "install", "--containerd-config", self.config, "--bin-dir", s + "/bin",
             "--programs", BIN, "--restart-command", "", "--settings", s + "/tarvigrip.args"],
            capture_output=True, text=True, timeout=60)
        if install.returncode != 0:
            raise RuntimeError("tarvic-node install: " + install.stderr)
        self.containerd = self.scratch.start(["containerd", "--config", self.config],
                                             "containerd.log")
        if not wait_for(lambda: self.call("Version", {}, check=False)[0] == 0, 30, 0.1):
            raise RuntimeError("containerd's CRI plugin did not start:\n" +
                               self.scratch.log("containerd.log"))
        rootfs = os.path.join(s, "rootfs")
        make_rootfs(rootfs)
        archive = os.path.join(s, "image.tar")
        with open(archive, "wb") as f:
            f.write(oci_archive(rootfs, IMAGE))
        p = subprocess.run(["ctr", "--address", SOCK, "-n", NAMESPACE, "images", "import",
                            archive], capture_output=True, text=True, timeout=120)
        if p.returncode != 0:
            raise RuntimeError("ctr images import: " + p.stdout + p.stderr)

    def call(self, method, request, check=True):
        """(status, response or error text) of one runtime service call."""
        p = subprocess.run([CRI_CALL, SOCK, method], input=json.dumps(request),
                           capture_output=True, text=True, timeout=90)
        if check and p.returncode != 0:
            raise AssertionError("%s: %s\n%s" % (method, p.stderr,
                                                 self.scratch.log("containerd.log")[-4000:]))
        return p.returncode, json.loads(p.stdout) if p.returncode == 0 else p.stderr

    def close(self):
        self.scratch.close()


class CRITest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.daemon = Daemon()
        try:
            cls.cri = CRI()
        except BaseException:
            cls.daemon.stop()
            raise
        cls.avail, cls.high = available_cpus()

    @classmethod
    def tearDownClass(cls):
        cls.cri.close()
        cls.daemon.stop()

    def run_pod(self, name, annotations=None):
        """A pod sandbox on the handler tarvic with the host's network; stopped and removed at
        the end of the test. Returns its id and its configuration."""
        config = {
            "metadata": {"name": name, "uid": name + "-uid", "namespace": "default"},
            "logDirectory": os.path.join(self.cri.scratch.dir, "logs", name),
            "annotations": annotations or {},
            "linux": {"cgroupParent": "/tarvi-cri",
                      "securityContext": {"namespaceOptions": {"network": "NODE"}}}}
        os.makedirs(config["logDirectory"], exist_ok=True)
        _, resp = self.cri.call("RunPodSandbox", {"config": config, "runtimeHandler": "tarvic"})
        pod = resp["podSandboxId"]
        self.addCleanup(self.cri.call, "RemovePodSandbox", {"podSandboxId": pod}, check=False)
        self.addCleanup(self.cri.call, "StopPodSandbox", {"podSandboxId": pod}, check=False)
        return pod, config

    def create(self, pod, pod_config, cpuset, env=None):
        """A container of the pod with the cpuset `cpuset`, as the kubelet writes it for a
        Guaranteed container under the static CPU manager policy; returns its id."""
        config = {
            "metadata": {"name": "app"},
            "image": {"image": IMAGE},
            "command": ["/bin/sleep", "600"],
            "envs": [{"key": k, "value": v} for k, v in (env or {}).items()],
            "logPath": "app.log",
            "linux": {"resources": {"cpusetCpus": cpuset, "cpusetMems": "0"}}}
        _, resp = self.cri.call("CreateContainer", {"podSandboxId": pod, "config": config,
                                                    "sandboxConfig": pod_config})
        cid = resp["containerId"]
        self.addCleanup(self.cri.call, "RemoveContainer", {"containerId": cid}, check=False)
        return cid

    def test_a_container_asking_for_its_cpuset_gets_it_to_itself(self):
        for how in ("environment", "pod annotation"):
            with self.subTest(how=how):
                helper = Sleeper()
                self.addCleanup(helper.stop)
                before = helper.cpus()
                by_env = how == "environment"
                pod, pod_config = self.run_pod(
                    "env-pod" if by_env else "annotated-pod",
                    None if by_env else {ANNOTATION: "cpuset"})
                cid = self.create(pod, pod_config, "1",
                                  {"ISOLATION_CORES": "cpuset"} if by_env else None)
                self.cri.call("StartContainer", {"containerId": cid})

                records = isolation_records()
                self.assertEqual(records.get(cid, {}).get("CPUList"), [1], records)
                # The pause container carries the pod's annotations too, yet never asks.
                self.assertEqual(list(records), [cid])
                self.assertNotIn(pod, records)
                self.assertNotIn("1", helper.cpus().replace("-", ",").split(","))
                time.sleep(1.2)  # the record outlives the daemon's sweeps while it runs
                self.assertIn(cid, isolation_records())

                self.cri.call("StopContainer", {"containerId": cid, "timeout": 0})
                self.cri.call("RemoveContainer", {"containerId": cid})
                self.assertTrue(wait_for(lambda: cid not in isolation_records(), 10),
                                self.daemon.log())
                self.assertEqual(helper.cpus(), before)
                self.cri.call("StopPodSandbox", {"podSandboxId": pod})
                self.cri.call("RemovePodSandbox", {"podSandboxId": pod})
                self.assertEqual(isolation_records(), {})

    def test_a_container_sharing_every_cpu_is_refused(self):
        pod, pod_config = self.run_pod("burstable-pod", {ANNOTATION: "cpuset"})
        cid = self.create(pod, pod_config, self.avail)
        status, err = self.cri.call("StartContainer", {"containerId": cid}, check=False)
        self.assertNotEqual(status, 0)
        self.assertIn(EXCLUSIVE, err)
        self.assertEqual(isolation_records(), {})


if __name__ == "__main__":
    unittest.main(verbosity=2)
