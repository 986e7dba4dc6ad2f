"""Strangers with a real runc container: a task pinned with taskset onto the container's isolated
CPU that is not the container's is listed by `tarvictl isolation check` and counted, and with
--strangers=move moved within one pass over every task; the container's own task, pinned the
same way, stays where it is."""

import json
import os
import shutil
import signal
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_common
from ctl_support import Daemon, ctl
from hook_support import SyslogServer, allowed_cpus, available_cpus
from isolation_ctl_test import free_port, parse_metrics
from runc_support import Bundles, require_runc, runc

# The pass over every task comes every 5 s; one pass and some slack.
ONE_PASS = 8


def setUpModule():
    require_runc()


class StrangersTest(unittest.TestCase):
    made = 0  # containers made, for unique IDs

    @classmethod
    def setUpClass(cls):
        cls.bundles = Bundles("strangers-test-")
        # The hooks log to the system log, whose queue blocks them when full: read all the time.
        cls.syslog = SyslogServer("/var/run/syslog")
        cls.reading = True
        cls.reader = threading.Thread(target=cls.drain_syslog, daemon=True)
        cls.reader.start()

    @classmethod
    def drain_syslog(cls):
        while cls.reading:
            cls.syslog.messages()

    @classmethod
    def tearDownClass(cls):
        cls.reading = False
        cls.reader.join()
        cls.syslog.close()
        cls.bundles.close()

    def setUp(self):
        self.high = available_cpus()[1]
        shutil.rmtree(e2e_common.RUN_DIR, ignore_errors=True)

    def daemon(self, *args):
        d = Daemon("--log-level", "debug", *args)
        self.addCleanup(d.stop)
        return d

    def container(self):
        """A running busybox container holding the highest CPU, its task pinned there with
        taskset as well as by its cpuset; answers its ID and its task's pid."""
        cpu = str(self.high)
        StrangersTest.made += 1
        cid = "strangers%d-%d" % (os.getpid(), StrangersTest.made)
        self.addCleanup(Bundles.remove, cid)
        path = self.bundles.bundle(cid, cpu, cpu)
        with open(os.path.join(path, "config.json")) as f:
            spec = json.load(f)
        spec["process"]["args"] = ["/bin/busybox", "taskset", "-c", cpu, *spec["process"]["args"]]
        with open(os.path.join(path, "config.json"), "w") as f:
            json.dump(spec, f)
        rc, output, _ = Bundles.start(cid, path)
        self.assertEqual(rc, 0, output)
        with open(os.path.join(path, "pid")) as f:
            own = int(f.read())
        self.addCleanup(self.stop_container, cid, own)
        self.assertTrue(e2e_common.wait_for(lambda: allowed_cpus(own) == cpu))
        return cid, own

    def stop_container(self, cid, own):
        """Kills the container's task and deletes the container, its poststop hook giving its
        CPU back. The task is killed by its pid as well: in the sandbox the signal runc sends
        does not always end it, and a task left behind would be a stranger to the next test."""
        runc("kill", cid, "KILL", check=False)
        try:
            os.kill(own, signal.SIGKILL)
        except ProcessLookupError:
            pass
        e2e_common.wait_for(lambda: '"status": "running"' not in runc("state", cid,
                                                                        check=False).stdout)
        runc("delete", cid, check=False)

    def stranger(self):
        """`taskset -c <isolated CPU> sleep` started by the test, outside any container."""
        p = subprocess.Popen(["taskset", "-c", str(self.high), "sleep", "600"])
        self.addCleanup(p.wait)
        self.addCleanup(p.kill)
        self.assertTrue(e2e_common.wait_for(lambda: allowed_cpus(p.pid) == str(self.high)))
        return p.pid

    def test_a_stranger_is_reported_and_left(self):
        port = free_port()
        self.daemon("--metrics-listen", "127.0.0.1:%d" % port)
        cid, own = self.container()
        pid = self.stranger()
        cpu = str(self.high)

        def check():
            return ctl("isolation", "check")

        def listed():
            return [l for l in check().stdout.splitlines() if l.startswith("stranger\t")]

        self.assertTrue(e2e_common.wait_for(lambda: listed(), timeout=ONE_PASS), check())
        r = check()
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertEqual(listed(), ["stranger\t%d\t%d\tsleep\t%s\t%s\t/sys/fs/cgroup/cpuset"
                                    % (pid, pid, cpu, cid)])
        r = ctl("isolation", "check", "--output", "json")
        self.assertEqual(r.returncode, 1)
        self.assertIn({"stranger": pid, "tid": pid, "comm": "sleep", "cpus": [self.high],
                       "holder": cid, "cgroup": "/sys/fs/cgroup/cpuset"}, json.loads(r.stdout))
        metrics = subprocess.run(["curl", "-sf", "http://127.0.0.1:%d/metrics" % port],
                                 capture_output=True, text=True, timeout=30).stdout
        self.assertEqual(parse_metrics(metrics).get(("tarvicd_cpuiso_strangers", "")), 1)
        self.assertIn("note: stranger pid %d tid %d (sleep)" % (pid, pid),
                      ctl("isolation", "status").stdout)
        # Reported only: both stay where they pinned themselves.
        self.assertEqual(allowed_cpus(pid), cpu)
        self.assertEqual(allowed_cpus(own), cpu)

    def test_a_stranger_is_moved_within_one_pass(self):
        for events in ("on", "off"):
            with self.subTest(kernel_events=events):
                d = self.daemon("--strangers=move", "--kernel-events=" + events)
                cid, own = self.container()
                pid = self.stranger()
                cpu = str(self.high)
                began = time.monotonic()
                self.assertTrue(e2e_common.wait_for(lambda: allowed_cpus(pid) != cpu,
                                                    timeout=ONE_PASS), d.stderr())
                moved = time.monotonic() - began
                rest = "0" if self.high == 1 else "0-%d" % (self.high - 1)
                self.assertEqual(allowed_cpus(pid), rest)
                self.assertEqual(allowed_cpus(own), cpu)
                said = ("stranger pid %d tid %d (sleep) in cgroup /sys/fs/cgroup/cpuset on "
                        "isolated cpus %s of container %s moved to cpus %s"
                        % (pid, pid, cpu, cid, rest))
                self.assertEqual(d.stderr().count(said), 1, d.stderr())
                self.assertNotIn("stranger\t", ctl("isolation", "check").stdout)
                print("kernel-events=%s: moved %.1f s after it pinned itself" % (events, moved),
                      file=sys.stderr)
                # The container first, while its poststop hook can reach the daemon.
                self.stop_container(cid, own)
                gone = "End destroy isolation env for container %s" % cid
                self.assertTrue(e2e_common.wait_for(lambda: gone in d.stderr()), d.stderr())
                d.stop()


if __name__ == "__main__":
    unittest.main(verbosity=2)
