"""Podman runs the isolation hook through our hooks-directory files: podman with runc inside
the sandbox on scratch roots, the real tarvicd, a real busybox container."""

import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from engine_support import HOOK, IMAGE, Podman
from hook_support import (RUNC_STATE, Daemon, Sleeper, allowed_cpus, available_cpus,
                          isolation_records, require_sandbox, wait_for)

SRC = os.environ.get("TARVI_SRC", "")


def setUpModule():
    require_sandbox()
    if not Podman.available():
        raise unittest.SkipTest("needs podman and runc")
    if not os.access(HOOK, os.X_OK):
        raise AssertionError(HOOK + " is not built")
    if available_cpus()[1] < 1:
        raise unittest.SkipTest("needs a second CPU")


class PodmanTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.daemon = Daemon()
        try:
            cls.podman = Podman(SRC)
        except BaseException:
            cls.daemon.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.podman.close()
        cls.daemon.stop()

    def test_container_isolates_its_cpu_and_gives_it_back(self):
        helper = Sleeper()
        self.addCleanup(helper.stop)
        before = helper.cpus()
        p = self.podman.run("run", "-d", "--network", "none", "-e", "ISOLATION_CORES=1",
                            "--cpuset-cpus", "1", IMAGE, "sleep", "600", check=False)
        self.assertEqual(p.returncode, 0, p.stderr + self.daemon.log())
        cid = p.stdout.strip()
        self.addCleanup(self.podman.run, "rm", "-f", "-t", "0", cid, check=False)
        pid = int(self.podman.run("inspect", "-f", "{{.State.Pid}}", cid).stdout)
        self.assertEqual(allowed_cpus(pid), "1")
        self.assertNotIn("1", helper.cpus().replace("-", ",").split(","))
        self.assertEqual(isolation_records().get(cid, {}).get("CPUList"), [1])
        self.assertTrue(os.path.isdir(os.path.join(RUNC_STATE, cid)))
        time.sleep(1.2)
        self.assertIn(cid, isolation_records())

        self.podman.run("rm", "-f", "-t", "0", cid)
        self.assertTrue(wait_for(lambda: cid not in isolation_records(), 10), self.daemon.log())
        self.assertEqual(helper.cpus(), before)

    def test_container_asking_by_annotation_for_its_cpuset(self):
        helper = Sleeper()
        self.addCleanup(helper.stop)
        before = helper.cpus()
        p = self.podman.run("run", "-d", "--network", "none",
                            "--annotation", "tarvic.io/isolation-cores=cpuset",
                            "--cpuset-cpus", "1", IMAGE, "sleep", "600", check=False)
        self.assertEqual(p.returncode, 0, p.stderr + self.daemon.log())
        cid = p.stdout.strip()
        self.addCleanup(self.podman.run, "rm", "-f", "-t", "0", cid, check=False)
        self.assertEqual(isolation_records().get(cid, {}).get("CPUList"), [1])
        self.assertNotIn("1", helper.cpus().replace("-", ",").split(","))
        self.podman.run("rm", "-f", "-t", "0", cid)
        self.assertTrue(wait_for(lambda: cid not in isolation_records(), 10), self.daemon.log())
        self.assertEqual(helper.cpus(), before)

    def test_container_asking_for_cpu_0_is_refused(self):
        p = self.podman.run("run", "-d", "--network", "none", "-e", "ISOLATION_CORES=0", IMAGE,
                            "sleep", "600", check=False)
        self.assertNotEqual(p.returncode, 0, p.stdout)
        self.assertEqual(isolation_records(), {})


if __name__ == "__main__":
    unittest.main(verbosity=2)
