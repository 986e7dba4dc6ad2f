"""A real OCI runtime (runc) starting busybox containers whose prestart and poststop hooks run
tarvigrip against the real tarvicd."""

import os
import secrets
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hook_support import (RUNC_STATE, Daemon, Sleeper, SyslogServer, allowed_cpus,
                          available_cpus, isolation_records, parse_records, wait_for)
from runc_support import Bundles, require_runc, runc


def setUpModule():
    require_runc()


class RuncTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.bundles = Bundles("runc-test-")
        cls.daemon = Daemon()
        cls.syslog = SyslogServer("/var/run/syslog")

    @classmethod
    def tearDownClass(cls):
        cls.syslog.close()
        cls.daemon.stop()
        cls.bundles.close()

    def setUp(self):
        self.syslog.messages()  # drops what earlier tests left

    def bundle(self, cid, cores, cpus):
        """A bundle for a busybox container asking for `cores`, with the cpuset `cpus`."""
        self.addCleanup(Bundles.remove, cid)
        return self.bundles.bundle(cid, cores, cpus)

    def start(self, cid, path):
        """runc run --detach; returns its status and output."""
        rc, output, _ = Bundles.start(cid, path)
        return rc, output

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
