"""End to end: `tarvictl isolation` (list, create, destroy, check) and the daemon's metrics,
against the real tarvicd in the sandbox, with helper tasks on CPUs 0 and 1.

Runs only inside tests/e2e/sandbox.sh: the daemon rewrites the affinity of every task it sees.
"""

import json
import os
import re
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ctl_support as cs  # noqa: E402
import cpuiso_test as ct  # noqa: E402
import daemon_support as ds  # noqa: E402
from e2e_common import wait_for  # noqa: E402

RUNC = "/run/runc"
SAMPLE = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{.*\})? (\S+)$')


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def parse_metrics(text):
    """{(name, labels text): value} of every sample in exposition text."""
    out = {}
    for line in text.splitlines():
        if not line or line.startswith("#"):
            continue
        m = SAMPLE.match(line)
        if not m:
            raise AssertionError("not a sample line: %r" % line)
        out[(m.group(1), m.group(2) or "")] = float(m.group(3))
    return out


def comm(pid, tid):
    with open("/proc/%d/task/%d/comm" % (pid, tid)) as f:
        return f.read().rstrip("\n")


class IsolationCtlTest(unittest.TestCase):
    def setUp(self):
        cs.fresh_isolation_host()
        self.port = free_port()
        # With /proc passes a task that widens itself stays on the isolated CPU until the next
        # sweep, long enough for check and the sweep's metrics to see it; kernel events would
        # move it back at once.
        self.daemon = cs.Daemon("--metrics-listen", "127.0.0.1:%d" % self.port,
                                "--kernel-events=off")
        self.addCleanup(self.daemon.stop)

    def helper(self, cls=ct.Helper):
        h = cls()
        self.addCleanup(h.stop)
        return h

    def iso(self, *args):
        return cs.ctl("isolation", *args)

    def scrape(self):
        r = subprocess.run(["curl", "-sf", "http://127.0.0.1:%d/metrics" % self.port],
                           capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout

    def metrics(self):
        return parse_metrics(self.scrape())

    def sweeps(self):
        return self.metrics()[("tarvicd_cpuiso_walk_duration_seconds_count",
                               '{kind="sweep"}')]

    def right_after_a_sweep(self):
        """Returns once a sweep pass has just ended: the next one is 5 seconds away."""
        n = self.sweeps()
        self.assertTrue(wait_for(lambda: self.sweeps() > n, timeout=8, step=0.01))

    def test_list_create_destroy(self):
        r = self.iso("list")
        self.assertEqual((r.returncode, r.stdout), (0, ""), r.stderr)
        self.assertEqual(json.loads(self.iso("list", "--output", "json").stdout), [])

        for cid in ("b2", "a1"):
            os.makedirs(os.path.join(RUNC, cid))
        self.assertEqual(self.iso("create", "b2", "1").returncode, 0)
        r = self.iso("create", "a1", "1,1")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("create isolation success!", r.stderr)
        r = self.iso("list")
        self.assertEqual((r.returncode, r.stdout), (0, "a1\t1\nb2\t1\n"), r.stderr)
        r = self.iso("list", "--output=json")
        self.assertEqual(json.loads(r.stdout), [{"id": "a1", "cpus": [1]},
                                                {"id": "b2", "cpus": [1]}])

        for args, err in (
                (("create", "b2", "1,1"),
                 "rpc error: code = Unknown desc = conflict happened in data of isolation "),
                (("create", "c3", "0-1"), "Contain 0 core"),
                (("create", "c3", "1-0"), "invalid format: 1-0"),
        ):
            r = self.iso(*args)
            self.assertEqual(r.returncode, 1, args)
            self.assertEqual(r.stdout, "")
            self.assertEqual(r.stderr.splitlines()[-1], err)

        self.assertEqual(self.iso("destroy", "a1").returncode, 0)
        self.assertEqual(self.iso("destroy", "b2").returncode, 0)
        r = self.iso("destroy", "b2")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr.splitlines()[-1],
                         "rpc error: code = Unknown desc = container not exist")
        self.assertEqual(self.iso("list").stdout, "")

        r = self.iso("create", "c1")
        self.assertEqual(r.returncode, 1)
        self.assertTrue(r.stdout.startswith(
            "Incorrect Usage: create takes 2 arguments, got 1\n"), r.stdout)
        r = cs.ctl("--help")
        self.assertIn("   isolation", r.stdout)
        self.assertLess(r.stdout.index("nodeinfo"), r.stdout.index("isolation"))

    def test_check(self):
        # No record: nothing can be on an isolated CPU.
        h = self.helper()
        r = self.iso("check")
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "", ""))

        os.makedirs(os.path.join(RUNC, "c1"))
        pinned = self.helper(ct.Pinned)
        self.assertEqual(self.iso("create", "c1", "1").returncode, 0)
        self.assertEqual(h.masks(), [{0}] * 4)
        self.assertEqual(ct.allowed(pinned.pid), {1})
        r = self.iso("check")
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "", ""))

        # The helper's main thread puts itself back on CPUs 0 and 1 before the next sweep.
        self.right_after_a_sweep()
        h.reset()
        r = self.iso("check")
        want = "%d\t%d\t%s\t1\n" % (h.pid, h.pid, comm(h.pid, h.pid))
        self.assertEqual((r.returncode, r.stdout), (1, want), r.stderr)
        r = self.iso("check", "--output", "json")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(json.loads(r.stdout), [{"pid": h.pid, "tid": h.pid,
                                                 "comm": comm(h.pid, h.pid), "cpus": [1]}])

        # The sweep moves it back.
        self.assertTrue(wait_for(lambda: self.iso("check").returncode == 0, timeout=8, step=0.2))
        self.assertEqual(h.masks(), [{0}] * 4)
        self.assertEqual(ct.allowed(pinned.pid), {1})

    def status(self):
        """status in text and in JSON, which must tell the same: {cpu: (holder, tasks)} and
        the totals."""
        r = self.iso("status")
        self.assertEqual(r.returncode, 0, r.stderr)
        header, *lines = r.stdout.splitlines()
        self.assertEqual(header.split()[:5], ["CPU", "STATE", "HOLDER", "TASKS", "IRQS"])
        j = self.iso("status", "--output", "json")
        self.assertEqual(j.returncode, 0, j.stderr)
        doc = json.loads(j.stdout)
        cpus = {}
        # The daemon's own threads come and go between the two runs: the counts may differ.
        # With kernel events off the noise figures are absent.
        for line, c in zip(lines, doc["cpus"]):
            self.assertRegex(line, r"^%d +%s +%s +\d+ +-( +-){5} +(-|\d+)$" % (
                c["cpu"], "online" if c["online"] else "offline", re.escape(c["holder"])))
            self.assertIsNone(c["irqs"])
            self.assertIsNone(c["share"])
            cpus[c["cpu"]] = (c["holder"], c["tasks"])
        t = doc["total"]
        self.assertRegex(lines[-1], r"^total +%d/%d online +%d isolated +\d+ +- +\d+$" % (
            t["online"], t["cpus"], t["isolated"]))
        self.assertEqual(len(lines), len(doc["cpus"]) + 1)
        return cpus, t

    def test_status(self):
        pinned = self.helper(ct.Pinned)
        h = self.helper()
        cpus, total = self.status()
        self.assertEqual([cpus[0][0], cpus[1][0]], ["host", "host"])
        self.assertEqual((total["online"], total["isolated"]), (2, 0))
        # Every task may run on CPU 0 but the pinned one.
        self.assertEqual(cpus[0][1], total["tasks"] - 1)

        for cid in ("c1", "c2"):
            os.makedirs(os.path.join(RUNC, cid))
        self.assertEqual(self.iso("create", "c1", "1").returncode, 0)
        cpus, total = self.status()
        # One record: only the pinned task is left on CPU 1, every other one on CPU 0 alone.
        self.assertEqual(cpus[1], ("c1", 1))
        self.assertEqual((cpus[0][0], cpus[0][1] + 1), ("host", total["tasks"]))
        self.assertEqual(total["isolated"], 1)

        self.assertEqual(self.iso("create", "c2", "1").returncode, 0)
        cpus, total = self.status()
        self.assertEqual(cpus[1], ("c1,c2", 1))

        # A leak: the helper's main thread puts itself back on CPUs 0 and 1 until the sweep.
        self.right_after_a_sweep()
        h.reset()
        cpus, total = self.status()
        self.assertEqual(cpus[1], ("c1,c2", 2))
        self.assertEqual(cpus[0][1] + 1, total["tasks"])
        self.assertEqual(ct.allowed(pinned.pid), {1})

    def test_check_cannot_tell_without_the_service(self):
        d = cs.Daemon("--plugin", "nodeinfo", sock="/run/tarvicd/other.sock")
        self.addCleanup(d.stop)
        r = cs.ctl("-a", "/run/tarvicd/other.sock", "isolation", "check")
        self.assertEqual(r.returncode, 2)
        self.assertEqual(r.stderr.splitlines()[-1],
                         "rpc error: code = Unimplemented desc = unknown service cpuiso.CPUIsoAPI")

    def test_metrics(self):
        text = self.scrape()
        r = subprocess.run(["promtool", "check", "metrics"], input=text, capture_output=True,
                           text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        before = parse_metrics(text)
        self.assertEqual(before[("tarvicd_isolation_records", "")], 0)
        self.assertEqual(before[("tarvicd_cpuiso_restore_failures_total", "")], 0)

        h = self.helper()
        os.makedirs(os.path.join(RUNC, "c1"))
        self.assertEqual(self.iso("create", "c1", "1").returncode, 0)
        m = self.metrics()
        self.assertEqual(m[("tarvicd_isolation_records", "")], 1)
        self.assertEqual(m[("tarvicd_isolated_cpus", "")], 1)
        self.assertEqual(m[("tarvicd_cpuiso_walk_duration_seconds_count", '{kind="create"}')], 1)
        # Every task of the sandbox was on CPUs 0 and 1: the helper's four threads at least.
        self.assertGreaterEqual(m[("tarvicd_cpuiso_tasks_changed_total", '{kind="create"}')], 4)

        # One escape: the helper's main thread widens itself; the sweep moves it back.
        self.right_after_a_sweep()
        escapes = self.metrics()[("tarvicd_cpuiso_escapes_total", "")]
        swept = self.metrics()[("tarvicd_cpuiso_tasks_changed_total", '{kind="sweep"}')]
        h.reset()
        self.assertTrue(wait_for(lambda: h.masks() == [{0}] * 4, timeout=8))
        m = self.metrics()
        self.assertEqual(m[("tarvicd_cpuiso_escapes_total", "")], escapes + 1)
        self.assertEqual(m[("tarvicd_cpuiso_tasks_changed_total", '{kind="sweep"}')], swept + 1)

        self.assertEqual(self.iso("destroy", "c1").returncode, 0)
        self.assertEqual(self.iso("destroy", "c1").returncode, 1)
        text = self.scrape()
        r = subprocess.run(["promtool", "check", "metrics"], input=text, capture_output=True,
                           text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        m = parse_metrics(text)
        self.assertEqual(m[("tarvicd_isolation_records", "")], 0)
        self.assertEqual(m[("tarvicd_isolated_cpus", "")], 0)
        self.assertEqual(m[("tarvicd_cpuiso_walk_duration_seconds_count", '{kind="give_back"}')],
                         1)
        self.assertGreaterEqual(m[("tarvicd_cpuiso_tasks_changed_total", '{kind="give_back"}')],
                                4)
        self.assertEqual(h.masks(), [{0, 1}] * 4)
        # tarvictl creates through the call that checks the runtime roots; the hook's call is
        # the other one.
        for method, code, n in (("CreateCheckedCPUIsolation", "OK", 1),
                                ("DestroyCPUIsolation", "OK", 1),
                                ("DestroyCPUIsolation", "Unknown", 1)):
            key = ("tarvicd_rpc_requests_total",
                   '{code="%s",method="/cpuiso.CPUIsoAPI/%s"}' % (code, method))
            self.assertEqual(m.get(key), n, key)
        self.assertGreaterEqual(m[("tarvicd_cpuiso_walk_duration_seconds_count",
                                   '{kind="sweep"}')], 2)

    def test_metrics_address_in_use(self):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            s.listen(1)
            addr = "127.0.0.1:%d" % s.getsockname()[1]
            status, _, err = ds.run_tarvicd("--metrics-listen", addr,
                                            "--listen", "unix:///run/tarvicd/x.sock")
        self.assertEqual(status, 1)
        fatal = [m for (lv, m) in ds.records(err) if lv == "fatal"]
        self.assertEqual(len(fatal), 1, err)
        self.assertTrue(fatal[0].startswith("can't serve metrics on %s: " % addr), fatal)


if __name__ == "__main__":
    unittest.main(verbosity=2)
