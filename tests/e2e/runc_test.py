"""A real OCI runtime (runc) starting busybox containers whose prestart and poststop hooks run
tarvigrip against the real tarvicd."""

import glob
import json
import os
import secrets
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hook_support import (HOOK, RUNC_STATE, Daemon, Sleeper, SyslogServer, allowed_cpus,
                          available_cpus, isolation_records, parse_records, require_sandbox,
                          wait_for)

RUNC = shutil.which("runc")
BUSYBOX = "/bin/busybox"
CGROUP_ROOT = "/sys/fs/cgroup"


def setUpModule():
    require_sandbox()
    if not RUNC or not os.access(BUSYBOX, os.X_OK):
        raise unittest.SkipTest("needs runc and busybox-static")
    if available_cpus()[1] < 1:
        raise unittest.SkipTest("needs a second CPU")


def runc(*args, check=True, timeout=60):
    proc = subprocess.run([RUNC, *args], capture_output=True, text=True, timeout=timeout)
    if check and proc.returncode != 0:
        raise AssertionError("runc %s: %s%s" % (" ".join(args), proc.stdout, proc.stderr))
    return proc


class RuncTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="runc-test-")
        cls.rootfs = os.path.join(cls.work, "rootfs")
        os.makedirs(os.path.join(cls.rootfs, "bin"))
        shutil.copy(BUSYBOX, os.path.join(cls.rootfs, "bin", "busybox"))
        for d in ("proc", "dev", "sys", "tmp"):
            os.makedirs(os.path.join(cls.rootfs, d), exist_ok=True)
        # Docker parent cgroups that exist already are left alone at the end.
        cls.parents = set(glob.glob(CGROUP_ROOT + "/*/docker"))
        cls.daemon = Daemon()
        cls.syslog = SyslogServer("/var/run/syslog")

    @classmethod
    def tearDownClass(cls):
        cls.syslog.close()
        cls.daemon.stop()
        for parent in set(glob.glob(CGROUP_ROOT + "/*/docker")) - cls.parents:
            try:
                os.rmdir(parent)
            except OSError:
                pass
        shutil.rmtree(cls.work, ignore_errors=True)

    def setUp(self):
        self.syslog.messages()  # drops what earlier tests left

    def bundle(self, cid, cores, cpus):
        """A bundle for a busybox container asking for `cores`, with the cpuset `cpus`."""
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
        spec["linux"]["resources"]["cpu"] = {"cpus": cpus, "mems": "0"}
        spec["hooks"] = {
            mode: [{"path": HOOK, "args": ["tarvigrip", "--state", mode]}]
            for mode in ("prestart", "poststop")}
        with open(os.path.join(path, "config.json"), "w") as f:
            json.dump(spec, f)
        self.addCleanup(self.remove, cid)
        return path

    def remove(self, cid):
        runc("delete", "--force", cid, check=False)
        for d in glob.glob("%s/*/docker/%s" % (CGROUP_ROOT, cid)):
            try:
                os.rmdir(d)
            except OSError:
                pass

    def start(self, cid, path):
        """runc run --detach; returns its status and standard error. The container keeps runc's
        output files open, so they are files, not pipes."""
        with open(os.path.join(path, "output"), "w") as out:
            rc = subprocess.run([RUNC, "run", "--detach", "--bundle", path,
                                 "--pid-file", os.path.join(path, "pid"), cid],
                                stdin=subprocess.DEVNULL, stdout=out, stderr=out,
                                timeout=60).returncode
        with open(os.path.join(path, "output")) as f:
            return rc, f.read()

    def hook_records(self):
        lines = []
        for msg in self.syslog.messages():
            lines.append(msg.split("]: ", 1)[1] if "]: " in msg else msg)
        return parse_records("".join(lines))

    def test_container_gets_its_cpu_and_gives_it_back(self):
        _, high = available_cpus()
        cpu = str(high)
        cid = secrets.token_hex(32)
        helper = Sleeper()
        self.addCleanup(helper.stop)
        before = helper.cpus()
        path = self.bundle(cid, cpu, cpu)

        rc, output = self.start(cid, path)
        self.assertEqual(rc, 0, output)
        with open(os.path.join(path, "pid")) as f:
            task = int(f.read())
        self.assertTrue(os.path.isdir(os.path.join(RUNC_STATE, cid)))
        self.assertNotIn(cpu, helper.cpus().replace("-", ",").split(","))
        self.assertEqual(allowed_cpus(task), cpu)
        self.assertEqual(isolation_records().get(cid, {}).get("CPUList"), [high])
        msgs = [r["msg"] for r in self.hook_records()]
        self.assertIn("Isolation done", msgs)
        # The record outlives several sweeps while the container runs.
        time.sleep(1.2)
        self.assertIn(cid, isolation_records())

        runc("kill", cid, "KILL")
        self.assertTrue(wait_for(lambda: '"status": "stopped"' in runc("state", cid).stdout))
        runc("delete", cid)
        self.assertIn("destroy isolation %s success" % cid,
                      [r["msg"] for r in self.hook_records()])
        self.assertEqual(helper.cpus(), before)
        self.assertNotIn(cid, isolation_records())

    def test_container_asking_for_cpu_0_does_not_start(self):
        cid = secrets.token_hex(32)
        path = self.bundle(cid, "0", "0")
        rc, output = self.start(cid, path)
        self.assertNotEqual(rc, 0)
        self.assertIn("Isolation Failed with err:Contain 0 core", output)
        state = runc("state", cid, check=False)
        self.assertNotIn('"status": "running"', state.stdout)
        msgs = [r["msg"] for r in self.hook_records()]
        self.assertIn("Quarantine CPU cannot contain 0 core", msgs)
        self.assertIn("Isolation Failed with err:Contain 0 core", msgs)
        self.assertNotIn(cid, isolation_records())


if __name__ == "__main__":
    unittest.main(verbosity=2)
