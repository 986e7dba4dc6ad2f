"""The noise counted by the kernel on an isolated CPU, end to end: a helper that puts itself on
the isolated CPU 1 raises `other`, a quiet interval raises none, the counters start with the
record, the container's own threads count as `container`; without kernel events the figures
are absent. Runs inside tests/e2e/sandbox.sh; needs CPUs 0 and 1."""

import json
import os
import subprocess
import sys
import time
import unittest

import ctl_support as cs
import daemon_support
import e2e_common
from e2e_common import SOCK, TARVICD, wait_for
from isolation_ctl_test import free_port, parse_metrics

RUNC = "/run/runc"

# Prints "ready", then for each line "escape N" puts itself on CPU 1 alone N times, spinning
# there for 2 ms before going back to CPU 0, and prints "done".
ESCAPER = r"""
import os, sys, time
print("ready", flush=True)
for line in sys.stdin:
    for _ in range(int(line.split()[1])):
        os.sched_setaffinity(0, {1})
        end = time.perf_counter() + 0.002
        while time.perf_counter() < end:
            pass
        os.sched_setaffinity(0, {0})
        time.sleep(0.01)
    print("done", flush=True)
"""

# The container's thread: on CPU 1, waking every 5 ms.
SLEEPER = "import time\nwhile True: time.sleep(0.005)\n"

KINDS = ("container", "kthread", "other", "unseen")


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


class NoiseTest(unittest.TestCase):
    def setUp(self):
        cs.fresh_isolation_host()
        os.makedirs(RUNC + "/c1")
        self.port = free_port()

    def start(self, *args):
        argv = [TARVICD, "--metrics-listen", "127.0.0.1:%d" % self.port, *args]
        d = e2e_common.DaemonProcess(argv)
        self.addCleanup(d.stop)
        ok = wait_for(lambda: os.path.exists(SOCK) and "daemon process started" in d.stderr(), 20)
        self.assertTrue(ok, "tarvicd did not start:\n" + d.stderr())
        return d

    def popen(self, code, **kw):
        p = subprocess.Popen([sys.executable, "-c", code], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True, **kw)

        def stop():
            p.kill()
            p.wait()
            p.stdin.close()
            p.stdout.close()
        self.addCleanup(stop)
        return p

    def noise(self):
        """{(name, kind): value} of the noise counters of CPU 1."""
        r = subprocess.run(["curl", "-sf", "http://127.0.0.1:%d/metrics" % self.port],
                           capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 0)
        out = {}
        for (name, labels), v in parse_metrics(r.stdout).items():
            if name.startswith("tarvicd_cpuiso_cpu_") and 'cpu="1"' in labels:
                out[(name[len("tarvicd_cpuiso_cpu_"):], labels.split('kind="')[1][:-2])] = v
        return out

    def status_cpu1(self):
        r = cs.ctl("isolation", "status", "--output", "json")
        self.assertEqual(r.returncode, 0, r.stderr)
        return json.loads(r.stdout)["cpus"][1]

    def container_cgroup(self):
        """A cpuset cgroup named after c1 under a parent the daemon is told to look in; removed
        at the end. Its pattern for --container-cgroup, and its directory."""
        base = "%s/tarvi-noise-%d" % (e2e_common.cpuset_root(), os.getpid())
        for path in (base, base + "/c1"):
            e2e_common.make_cpuset(self, path, "0-1")
        return base + "/*", base + "/c1"

    def test_counters_start_with_the_record_and_tell_who_ran(self):
        pattern, ctr = self.container_cgroup()
        d = self.start("--container-cgroup", pattern)
        e2e_common.report("noise", daemon_support.first_msg(d.stderr(), "noise on isolated cpus"))
        self.assertIn("noise on isolated cpus counted by the kernel", d.stderr())
        escaper = self.popen(ESCAPER)
        self.assertEqual(escaper.stdout.readline().strip(), "ready")

        # Nothing isolated: nothing counted, and nothing shown.
        escaper.stdin.write("escape 50\n")
        escaper.stdin.flush()
        self.assertEqual(escaper.stdout.readline().strip(), "done")
        self.assertEqual(self.noise(), {})
        self.assertIsNone(self.status_cpu1()["share"])

        r = cs.ctl("isolation", "create", "c1", "1")
        self.assertEqual(r.returncode, 0, r.stderr)
        start = self.noise()
        self.assertEqual(sorted(k for (n, k) in start if n == "switches_total"), sorted(KINDS))
        self.assertLess(start[("switches_total", "other")], 50, "the escapes before the record")
        since = self.status_cpu1()
        self.assertLess(since["switches"]["other"], 50)

        # A quiet interval: the sandbox's own tasks stay off CPU 1.
        time.sleep(1)
        quiet = self.noise()
        print("quiet second on CPU 1: %s" % {k: quiet[("switches_total", k)] -
                                              start[("switches_total", k)] for k in KINDS},
              file=sys.stderr)
        self.assertEqual(quiet[("switches_total", "other")], start[("switches_total", "other")])

        # The container's thread, pinned to CPU 1 in its cgroup, counts as the holder's.
        sleeper = self.popen(SLEEPER, preexec_fn=lambda: (
            write(ctr + "/cgroup.procs", str(os.getpid())), os.sched_setaffinity(0, {1})))
        self.assertTrue(wait_for(lambda: self.noise()[("switches_total", "container")] >= 50, 5))
        self.assertEqual(self.noise()[("switches_total", "other")],
                         start[("switches_total", "other")])

        # Twenty escapes onto CPU 1, each a switch of another task, each 2 ms there.
        escaper.stdin.write("escape 20\n")
        escaper.stdin.flush()
        self.assertEqual(escaper.stdout.readline().strip(), "done")
        after = self.noise()
        self.assertGreaterEqual(after[("switches_total", "other")] - quiet[("switches_total",
                                                                            "other")], 20)
        self.assertGreaterEqual(after[("seconds_total", "other")] - quiet[("seconds_total",
                                                                           "other")], 0.035)
        self.assertGreater(after[("interrupts_total", "softirq")], 0)
        st = self.status_cpu1()
        self.assertGreaterEqual(st["switches"]["other"] - since["switches"]["other"], 20)
        self.assertGreater(st["switches"]["container"], 0)
        self.assertGreater(st["share"], 0)
        self.assertLess(st["share"], 1)

        # --watch: each frame the figures of its own interval, in which nothing escaped.
        w = subprocess.Popen([cs.TARVICTL, "isolation", "status", "--watch", "0.5", "--output",
                              "json"], stdout=subprocess.PIPE, text=True)
        try:
            frames = [json.loads(w.stdout.readline())["cpus"][1] for _ in range(2)]
        finally:
            w.kill()
            w.wait()
            w.stdout.close()
        for f in frames:
            self.assertEqual(f["switches"]["other"], 0, f)
            self.assertGreaterEqual(f["switches"]["container"], 20, f)
        text = cs.ctl("isolation", "status").stdout.splitlines()
        self.assertEqual(text[0].split(), ["CPU", "STATE", "HOLDER", "TASKS", "IRQS", "SHARE",
                                           "SW-CONTAINER", "SW-KTHREAD", "SW-OTHER",
                                           "SW-UNSEEN", "WAITING"])
        self.assertRegex(text[2],
                         r"^1 +online +c1 +\d+ +- +\d+\.\d% +\d+ +\d+ +\d+ +\d+ +(-|\d+)$")

        # Destroyed: the status shows nothing for CPU 1; the counters stay for the scrape.
        self.assertEqual(cs.ctl("isolation", "destroy", "c1").returncode, 0)
        self.assertIsNone(self.status_cpu1()["share"])
        self.assertIn(("switches_total", "other"), self.noise())
        e2e_common.report("noise-counted", "yes")

    def test_without_kernel_events_the_figures_are_absent(self):
        d = self.start("--kernel-events=off")
        self.assertIn("noise on isolated cpus is not counted (--kernel-events=off)", d.stderr())
        self.assertEqual(cs.ctl("isolation", "create", "c1", "1").returncode, 0)
        self.assertEqual(self.noise(), {})
        st = self.status_cpu1()
        self.assertEqual((st["share"], st["switches"]), (None, None))
        line = cs.ctl("isolation", "status").stdout.splitlines()[2]
        self.assertRegex(line, r"^1 +online +c1 +\d+ +- +- +- +- +- +- +(-|\d+)$")


if __name__ == "__main__":
    unittest.main(verbosity=2)
