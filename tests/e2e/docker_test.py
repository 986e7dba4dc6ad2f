"""Docker runs the isolation hook through tarvic-runtime: containerd and dockerd started inside
the sandbox on scratch roots, the real tarvicd, real busybox containers."""

import json
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from engine_support import HOOK, IMAGE, RUNTIME, Docker
from hook_support import (Daemon, Sleeper, allowed_cpus, available_cpus, isolation_records,
                          require_sandbox, wait_for)

DOCKER_STATE = "/run/docker/runtime-runc/moby"
BUNDLES = "/run/containerd/io.containerd.runtime.v2.task/moby"


def hook_paths(cid):
    """The paths of the prestart and poststop hooks in a running container's bundle config."""
    with open(os.path.join(BUNDLES, cid, "config.json")) as f:
        hooks = json.load(f).get("hooks", {})
    return [h["path"] for stage in ("prestart", "poststop") for h in hooks.get(stage) or []]


def setUpModule():
    require_sandbox()
    if not Docker.available():
        raise unittest.SkipTest("needs docker.io and containerd")
    for b in (RUNTIME, HOOK):
        if not os.access(b, os.X_OK):
            raise AssertionError(b + " is not built")
    if available_cpus()[1] < 1:
        raise unittest.SkipTest("needs a second CPU")


class DockerTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.daemon = Daemon()
        try:
            cls.docker = Docker()
        except BaseException:
            cls.daemon.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.docker.close()
        cls.daemon.stop()

    def run_container(self, *args):
        return self.docker.run("run", "-d", "--network", "none", "--runtime", "tarvic", *args,
                               IMAGE, "sleep", "600", check=False)

    def test_container_isolates_its_cpu_and_gives_it_back(self):
        helper = Sleeper()
        self.addCleanup(helper.stop)
        before = helper.cpus()
        p = self.run_container("-e", "ISOLATION_CORES=1", "--cpuset-cpus", "1")
        self.assertEqual(p.returncode, 0, p.stderr + self.daemon.log())
        cid = p.stdout.strip()
        self.assertEqual(len(cid), 64)
        self.addCleanup(self.docker.run, "rm", "-f", cid, check=False)
        pid = int(self.docker.run("inspect", "-f", "{{.State.Pid}}", cid).stdout)
        self.assertEqual(allowed_cpus(pid), "1")
        self.assertNotIn("1", helper.cpus().replace("-", ",").split(","))
        self.assertEqual(isolation_records().get(cid, {}).get("CPUList"), [1])
        self.assertTrue(os.path.isdir(os.path.join(DOCKER_STATE, cid)))
        self.assertEqual(hook_paths(cid).count(HOOK), 2)
        # The record outlives several fast sweeps while the container runs.
        time.sleep(1.2)
        self.assertIn(cid, isolation_records())

        self.docker.run("rm", "-f", cid)
        self.assertTrue(wait_for(lambda: cid not in isolation_records(), 10), self.daemon.log())
        self.assertEqual(helper.cpus(), before)

    def test_container_asking_for_cpu_0_is_refused(self):
        p = self.run_container("-e", "ISOLATION_CORES=0")
        self.assertEqual(p.returncode, 125, p.stdout + p.stderr)
        self.assertIn("Contain 0 core", p.stderr)
        self.assertEqual(isolation_records(), {})

    def test_container_asking_for_nothing_leaves_no_record(self):
        p = self.run_container()
        self.assertEqual(p.returncode, 0, p.stderr)
        cid = p.stdout.strip()
        self.addCleanup(self.docker.run, "rm", "-f", cid, check=False)
        state = self.docker.run("inspect", "-f", "{{.State.Running}}", cid).stdout.strip()
        self.assertEqual(state, "true")
        self.assertEqual(isolation_records(), {})
        # Its config was passed on as the engine wrote it: no hook to run at start or stop.
        self.assertNotIn(HOOK, hook_paths(cid))

    def test_an_empty_request_runs_the_hook_and_isolates_nothing(self):
        p = self.run_container("-e", "ISOLATION_CORES=")
        self.assertEqual(p.returncode, 0, p.stderr)
        cid = p.stdout.strip()
        self.addCleanup(self.docker.run, "rm", "-f", cid, check=False)
        self.assertEqual(hook_paths(cid).count(HOOK), 2)
        self.assertEqual(isolation_records(), {})


if __name__ == "__main__":
    unittest.main(verbosity=2)
