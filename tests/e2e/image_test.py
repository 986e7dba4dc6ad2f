"""The node image run the way deploy/kubernetes/daemonset.yaml runs it, under the sandbox's own
Docker (privileged, the sandbox's PID namespace, the manifest's mounts): its installer puts the
programs, the hook's settings and the containerd handler into a scratch node directory and leaves
the kubelet's reserved CPUs in the pod's own volume, from which the daemon in the image starts
with them; a container started through the installed tarvic-runtime gets its CPU to itself, a
second install changes nothing, and uninstall gives back the containerd configuration byte for
byte. Podman loads the same archive."""

import glob
import os
import shutil
import subprocess
import sys
import tempfile
import time
import tomllib
import unittest

import yaml

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_common import BIN
from engine_support import IMAGE as BUSYBOX
from engine_support import Docker, Podman
from hook_support import (Sleeper, allowed_cpus, available_cpus, isolation_records,
                          require_sandbox, wait_for)

SRC = os.environ.get("TARVI_SRC", "")
ARCHIVE_GLOB = os.path.join(BIN, "..", "image", "tarvic-*.tar")
CONFIG = "/etc/containerd/config.toml"
SETTINGS = "/etc/tarvic/tarvigrip.args"
# A node's configuration whose last line has no newline, so that a byte-exact restore shows.
ORIGINAL = ('version = 2\n\n[plugins]\n  [plugins."io.containerd.grpc.v1.cri"]\n'
            '    sandbox_image = "registry.k8s.io/pause:3.9"')
# The sandbox runs its containers with Docker, whose runc keeps their state under /run/docker:
# the daemon reads it there, as it reads containerd's under /run/containerd on a node.
ENGINE_STATE = "/run/docker"


def pod_spec(manifest="daemonset.yaml"):
    with open(os.path.join(SRC, "deploy/kubernetes", manifest)) as f:
        return yaml.safe_load(f)["spec"]["template"]["spec"]


# Capability names by number, as Docker spells them.
CAPS = ["CHOWN", "DAC_OVERRIDE", "DAC_READ_SEARCH", "FOWNER", "FSETID", "KILL", "SETGID", "SETUID",
        "SETPCAP", "LINUX_IMMUTABLE", "NET_BIND_SERVICE", "NET_BROADCAST", "NET_ADMIN", "NET_RAW",
        "IPC_LOCK", "IPC_OWNER", "SYS_MODULE", "SYS_RAWIO", "SYS_CHROOT", "SYS_PTRACE",
        "SYS_PACCT", "SYS_ADMIN", "SYS_BOOT", "SYS_NICE", "SYS_RESOURCE", "SYS_TIME",
        "SYS_TTY_CONFIG", "MKNOD", "LEASE", "AUDIT_WRITE", "AUDIT_CONTROL", "SETFCAP",
        "MAC_OVERRIDE", "MAC_ADMIN", "SYSLOG", "WAKE_ALARM", "BLOCK_SUSPEND", "AUDIT_READ",
        "PERFMON", "BPF", "CHECKPOINT_RESTORE"]


def privileged_options():
    """Docker's --privileged, or where the sandbox's bounding set lacks capabilities (which
    --privileged asks for all the same, and runc then cannot give) the nearest to it: every
    capability the sandbox has, no seccomp filter, /proc and /sys unmasked."""
    with open("/proc/self/status") as f:
        bounding = int(next(line for line in f if line.startswith("CapBnd:")).split()[1], 16)
    with open("/proc/sys/kernel/cap_last_cap") as f:
        last = int(f.read())
    missing = [CAPS[n] for n in range(min(last + 1, len(CAPS))) if not bounding & (1 << n)]
    if not missing:
        return ["--privileged"]
    opts = ["--cap-add", "ALL", "--security-opt", "seccomp=unconfined",
            "--security-opt", "systempaths=unconfined"]
    for cap in missing:
        opts += ["--cap-drop", cap]
    return opts


def run_options(spec, container, host_root=None, pod_dir=None):
    """`docker run` options for one container of the pod: the pod shares the node's PID
    namespace, a privileged container stays privileged, each hostPath volume is bound at its
    mountPath (the node's path under host_root when given) and each emptyDir volume, which the
    pod's containers share, is a directory of pod_dir. The sandbox's mounts are private, so
    mount propagation is left at Docker's default."""
    opts = ["--network", "none"]
    if spec.get("hostPID"):
        opts.append("--pid=host")
    if container.get("securityContext", {}).get("privileged"):
        opts += privileged_options()
    volumes = {}
    for v in spec["volumes"]:
        if "hostPath" in v:
            volumes[v["name"]] = (host_root or "") + v["hostPath"]["path"]
        elif "emptyDir" in v:
            volumes[v["name"]] = os.path.join(pod_dir, v["name"])
    for m in container.get("volumeMounts", []):
        src = volumes[m["name"]]
        os.makedirs(src, exist_ok=True)
        opts += ["-v", "%s:%s" % (src, m["mountPath"])]
    return opts


def snapshot(root):
    """Every file under root with its bytes and modification time."""
    out = {}
    for d, _, files in os.walk(root):
        for name in files:
            p = os.path.join(d, name)
            with open(p, "rb") as f:
                out[p] = (f.read(), os.stat(p).st_mtime_ns)
    return out


def setUpModule():
    require_sandbox()
    if not Docker.available():
        raise unittest.SkipTest("needs docker.io and containerd")
    if available_cpus()[1] < 1:
        raise unittest.SkipTest("needs a second CPU")
    if not glob.glob(ARCHIVE_GLOB):
        raise AssertionError("no image archive (the image_build test makes it): " + ARCHIVE_GLOB)


class ImageTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.archive = sorted(glob.glob(ARCHIVE_GLOB))[-1]
        cls.image = "tarvic:" + os.path.basename(cls.archive)[len("tarvic-"):-len(".tar")]
        print("image archive %s: %.1f MB" % (cls.archive, os.path.getsize(cls.archive) / 2**20),
              file=sys.stderr)
        cls.node = tempfile.mkdtemp(prefix="tarvi-node-", dir="/var/tmp")
        cls.pod = tempfile.mkdtemp(prefix="tarvi-pod-", dir="/var/tmp")
        cls.docker = Docker(runtime=cls.node + "/opt/tarvic/bin/tarvic-runtime")
        try:
            cls.docker.run("load", "-i", cls.archive, timeout=300)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.docker.close()
        shutil.rmtree(cls.node, True)
        shutil.rmtree(cls.pod, True)

    def tarvic_node(self, manifest):
        """The init container of the manifest's DaemonSet (install or uninstall); restarts of
        containerd are counted in a file on the scratch node."""
        spec = pod_spec(manifest)
        (init,) = spec["initContainers"]
        restart = "echo restart >>/host/opt/tarvic/restarts"
        return self.docker.run("run", "--rm", *run_options(spec, init, self.node, self.pod),
                               self.image,
                               *init["command"], "--restart-command", restart, check=False,
                               timeout=120)

    def restarts(self):
        try:
            with open(self.node + "/opt/tarvic/restarts") as f:
                return len(f.read().splitlines())
        except FileNotFoundError:
            return 0

    def start_daemon(self):
        spec = pod_spec()
        (ctr,) = spec["containers"]
        opts = run_options(spec, ctr, pod_dir=self.pod) + [
            "-v", "%s:%s" % (ENGINE_STATE, ENGINE_STATE)]
        p = self.docker.run("run", "-d", *opts, self.image, *ctr["command"], *ctr["args"])
        cid = p.stdout.strip()
        self.addCleanup(self.docker.run, "rm", "-f", cid, check=False)
        probe = ctr["readinessProbe"]["exec"]["command"]
        ready = wait_for(lambda: self.docker.run("exec", cid, *probe, check=False).returncode == 0,
                         30, 0.2)
        self.assertTrue(ready, self.docker.run("logs", cid, check=False).stderr)
        return cid, ctr

    def test_node_install_isolation_and_uninstall(self):
        config = self.node + CONFIG
        os.makedirs(os.path.dirname(config))
        with open(config, "w") as f:
            f.write(ORIGINAL)
        # CPU 0 is never isolated anyway: reserving it changes no outcome below.
        os.makedirs(self.node + "/var/lib/kubelet")
        with open(self.node + "/var/lib/kubelet/config.yaml", "w") as f:
            f.write('kind: KubeletConfiguration\nreservedSystemCPUs: "0"\n')

        first = self.tarvic_node("daemonset.yaml")
        self.assertEqual(first.returncode, 0, first.stderr)
        self.assertEqual(first.stdout.splitlines()[:3], [
            "install /opt/tarvic/bin/tarvigrip", "install /opt/tarvic/bin/tarvic-runtime",
            "write " + SETTINGS])
        self.assertIn("write " + CONFIG, first.stdout.splitlines())
        self.assertIn("kubelet reservedSystemCPUs: 0; tarvicd runs with --reserved-cpus 0",
                      first.stdout.splitlines())
        # The node's hooks run strict: no CPU outside the cpuset, no start without the daemon.
        with open(self.node + SETTINGS) as f:
            settings = f.read()
        for option in ("--cpus-outside-cpuset=refuse", "--daemon-down=refuse"):
            self.assertIn(option, settings.splitlines())
        self.assertEqual(self.restarts(), 1)
        with open(config, "rb") as f:
            doc = tomllib.load(f)
        self.assertEqual(
            doc["plugins"]["io.containerd.grpc.v1.cri"]["containerd"]["runtimes"]["tarvic"],
            {"runtime_type": "io.containerd.runc.v2",
             "pod_annotations": ["tarvic.io/*"],
             "options": {"BinaryName": "/opt/tarvic/bin/tarvic-runtime"}})
        for p in ("tarvigrip", "tarvic-runtime"):
            self.assertTrue(os.access(self.node + "/opt/tarvic/bin/" + p, os.X_OK), p)

        installed = snapshot(self.node)
        second = self.tarvic_node("daemonset.yaml")
        self.assertEqual(second.returncode, 0, second.stderr)
        self.assertIn("containerd configuration unchanged", second.stdout)
        self.assertEqual(snapshot(self.node), installed)
        self.assertEqual(self.restarts(), 1)

        daemon, ctr = self.start_daemon()
        # The daemon runs with the node's reserved CPUs before the manifest's arguments.
        pid = int(self.docker.run("inspect", "-f", "{{.State.Pid}}", daemon).stdout)
        with open("/proc/%d/cmdline" % pid) as f:
            self.assertEqual(f.read().split("\0")[:-1],
                             ["/usr/bin/tarvicd", "--reserved-cpus=0", "--strangers=move",
                              *ctr["args"]])
        port = next(p["containerPort"] for p in ctr["ports"] if p["name"] == "metrics")
        scrape = ("exec 3<>/dev/tcp/127.0.0.1/%d && printf 'GET /metrics HTTP/1.0\\r\\n\\r\\n' >&3 "
                  "&& cat <&3" % port)
        metrics = self.docker.run("exec", daemon, "bash", "-c", scrape).stdout
        self.assertIn("tarvicd_isolation_records 0", metrics)

        # A container started through the installed tarvic-runtime, which finds the installed
        # tarvigrip beside itself.
        helper = Sleeper()
        self.addCleanup(helper.stop)
        before = helper.cpus()
        p = self.docker.run("run", "-d", "--network", "none", "--runtime", "tarvic",
                            "-e", "ISOLATION_CORES=1", "--cpuset-cpus", "1", BUSYBOX, "sleep",
                            "600", check=False)
        self.assertEqual(p.returncode, 0, p.stderr + self.docker.run("logs", daemon).stderr)
        cid = p.stdout.strip()
        self.addCleanup(self.docker.run, "rm", "-f", cid, check=False)
        pid = int(self.docker.run("inspect", "-f", "{{.State.Pid}}", cid).stdout)
        self.assertEqual(allowed_cpus(pid), "1")
        self.assertNotIn("1", helper.cpus().replace("-", ",").split(","))
        self.assertEqual(isolation_records().get(cid, {}).get("CPUList"), [1])
        time.sleep(1.2)
        self.assertIn(cid, isolation_records())
        self.docker.run("rm", "-f", cid)
        self.assertTrue(wait_for(lambda: cid not in isolation_records(), 10),
                        self.docker.run("logs", daemon).stderr)
        self.assertEqual(helper.cpus(), before)
        self.docker.run("stop", "-t", "20", daemon)

        gone = self.tarvic_node("uninstall/uninstall.yaml")
        self.assertEqual(gone.returncode, 0, gone.stderr)
        with open(config, "rb") as f:
            self.assertEqual(f.read(), ORIGINAL.encode())
        self.assertEqual(os.listdir(self.node + "/opt/tarvic/bin") if os.path.isdir(
            self.node + "/opt/tarvic/bin") else [], [])
        self.assertFalse(os.path.exists(self.node + SETTINGS))
        self.assertEqual(self.restarts(), 2)

    def test_podman_loads_the_archive(self):
        if not Podman.available():
            self.skipTest("needs podman")
        podman = Podman(SRC)
        self.addCleanup(podman.close)
        podman.run("load", "-i", self.archive, timeout=300)
        p = podman.run("image", "inspect", "--format", "{{.Config.Cmd}}", self.image)
        self.assertEqual(p.stdout.strip(), "[/usr/bin/tarvicd]")


if __name__ == "__main__":
    unittest.main(verbosity=2)
