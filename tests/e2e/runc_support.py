"""Busybox containers run by runc through the hook inside the sandbox (shared by runc_test and
policy_test): bundles on a scratch root, started detached, removed with their cgroups."""

import glob
import json
import os
import shutil
import subprocess
import tempfile
import time
import unittest

import e2e_common
from hook_support import HOOK, available_cpus, require_sandbox

RUNC = shutil.which("runc")
BUSYBOX = "/bin/busybox"
CGROUP_ROOT = "/sys/fs/cgroup"


def require_runc():
    """Skips unless in the sandbox with runc, busybox-static and a second CPU."""
    require_sandbox()
    if not RUNC or not os.access(BUSYBOX, os.X_OK):
        raise unittest.SkipTest("needs runc and busybox-static")
    if available_cpus()[1] < 1:
        raise unittest.SkipTest("needs a second CPU")


def runc(*args, check=True, timeout=120):
    proc = subprocess.run([RUNC, *args], capture_output=True, text=True, timeout=timeout)
    if check and proc.returncode != 0:
        raise AssertionError("runc %s: %s%s" % (" ".join(args), proc.stdout, proc.stderr))
    return proc


class Bundles:
    """A scratch directory with a busybox root and the containers' bundles; close() removes it
    and the docker parent cgroups that did not exist before."""

    def __init__(self, prefix):
        self.work = tempfile.mkdtemp(prefix=prefix)
        self.rootfs = os.path.join(self.work, "rootfs")
        os.makedirs(os.path.join(self.rootfs, "bin"))
        shutil.copy(BUSYBOX, os.path.join(self.rootfs, "bin", "busybox"))
        for d in ("proc", "dev", "sys", "tmp"):
            os.makedirs(os.path.join(self.rootfs, d), exist_ok=True)
        self.parents = set(glob.glob(CGROUP_ROOT + "/*/docker"))

    def bundle(self, cid, cores, cpus, hook_args=(), stages=("prestart", "poststop")):
        """The bundle of a busybox container asking for `cores` with the cpuset `cpus` (none when
        None), its hooks run with `hook_args` at `stages`; returns its path."""
        path = os.path.join(self.work, cid)
        os.makedirs(path)
        runc("spec", "--bundle", path)
        with open(os.path.join(path, "config.json")) as f:
            spec = json.load(f)
        spec["root"] = {"path": self.rootfs, "readonly": True}
        spec["process"]["terminal"] = False
        spec["process"]["args"] = ["/bin/busybox", "sleep", "600"]
        spec["process"]["env"].append("ISOLATION_CORES=" + cores)
        spec["linux"]["cgroupsPath"] = "/docker/" + cid
        if cpus is not None:
            spec["linux"].setdefault("resources", {})["cpu"] = {"cpus": cpus, "mems": "0"}
        spec["hooks"] = {
            mode: [{"path": HOOK, "args": ["tarvigrip", "--state", mode, *hook_args]}]
            for mode in stages}
        with open(os.path.join(path, "config.json"), "w") as f:
            json.dump(spec, f)
        return path

    @staticmethod
    def start(cid, path):
        """runc run --detach, the container's pid in PATH/pid; returns its status, output and
        seconds taken. The container keeps runc's output files open, so they are files, not
        pipes."""
        begin = time.monotonic()
        with open(os.path.join(path, "output"), "w") as out:
            rc = subprocess.run([RUNC, "run", "--detach", "--bundle", path,
                                 "--pid-file", os.path.join(path, "pid"), cid],
                                stdin=subprocess.DEVNULL, stdout=out, stderr=out,
                                timeout=120).returncode
        elapsed = time.monotonic() - begin
        with open(os.path.join(path, "output")) as f:
            return rc, f.read(), elapsed

    @staticmethod
    def remove(cid):
        runc("delete", "--force", cid, check=False)
        for d in glob.glob("%s/*/docker/%s" % (CGROUP_ROOT, cid)):
            try:
                e2e_common.rmdir_cgroup(d)
            except OSError:
                pass

    def close(self):
        for parent in set(glob.glob(CGROUP_ROOT + "/*/docker")) - self.parents:
            try:
                os.rmdir(parent)
            except OSError:
                pass
        shutil.rmtree(self.work, ignore_errors=True)
