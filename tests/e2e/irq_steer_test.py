"""Interrupts off an isolated CPU, end to end on this machine's real /proc/irq: tarvicd
--isolate-irqs with CPU 1 isolated steers every movable IRQ off it, reports the ones the kernel
manages as unmovable, and gives every value back after the destroy, also after a crash.

/proc/irq and the workqueue mask are not namespaced: the test saves every value first (also to a
file under /tmp, for a run that is killed) and writes them back at the end, failure or not.
"""

import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ctl_support as cs  # noqa: E402
import isolation_ctl_test as it  # noqa: E402
from cpuiso_test import cpu_list  # noqa: E402
from e2e_common import wait_for  # noqa: E402
from saved_irqs import (DEFAULT, IRQ, WORKQUEUE, affinity_file, irqs, read,  # noqa: E402
                        saved_until_cleanup, snapshot)

STATE = "/run/tarvicd/irq.json"
RUNC = "/run/runc"
UNMOVABLE = re.compile(r"irq (\d+) is unmovable: the kernel manages its affinity")


def mask_cpus(text):
    bits = int(text.replace(",", ""), 16)
    return {c for c in range(bits.bit_length()) if bits >> c & 1}


def direct_io(path):
    """Whether the file system of `path` takes writes that bypass the page cache."""
    try:
        os.close(os.open(path, os.O_WRONLY | os.O_DIRECT))
        return True
    except OSError:
        return False


def managed():
    """IRQs the kernel refuses a new affinity for: writing an IRQ its own value back changes
    nothing for a movable one and fails with EPERM or EIO for a managed one."""
    out = set()
    for n in irqs():
        try:
            with open(affinity_file(n), "w") as f:
                f.write(read(affinity_file(n)))
        except OSError as e:
            if e.errno in (1, 5):
                out.add(n)
    return out


def cpu1_counts():
    """{irq: interrupts served by CPU 1} from /proc/interrupts."""
    out = {}
    with open("/proc/interrupts") as f:
        header = f.readline().split()
        col = header.index("CPU1")
        for line in f:
            parts = line.split()
            if parts and parts[0].rstrip(":").isdigit() and len(parts) > col + 1:
                out[int(parts[0].rstrip(":"))] = int(parts[col + 1])
    return out


class IrqSteerTest(unittest.TestCase):
    def setUp(self):
        cs.fresh_isolation_host()
        if not os.path.isdir(IRQ) or not irqs():
            raise unittest.SkipTest("no /proc/irq")
        self.saved = saved_until_cleanup(self)
        # A stop by the test runner's timeout still writes everything back.
        signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
        os.makedirs(os.path.join(RUNC, "c1"))
        self.port = it.free_port()

    def daemon(self):
        d = cs.Daemon("--isolate-irqs", "--metrics-listen", "127.0.0.1:%d" % self.port)
        self.addCleanup(d.stop)
        return d

    def metrics(self):
        r = subprocess.run(["curl", "-sf", "http://127.0.0.1:%d/metrics" % self.port],
                           capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        return it.parse_metrics(r.stdout)

    def movable_with_cpu1(self, refused):
        """The IRQs the daemon must steer: CPU 1 and another CPU in their saved list."""
        return [n for n in irqs()
                if n not in refused and affinity_file(n) in self.saved
                and 1 in cpu_list(self.saved[affinity_file(n)])
                and cpu_list(self.saved[affinity_file(n)]) - {1}]

    def test_steered_off_and_given_back(self):
        refused = managed()
        d = self.daemon()
        r = cs.ctl("isolation", "create", "c1", "1")
        self.assertEqual(r.returncode, 0, r.stderr)

        steered = self.movable_with_cpu1(refused)
        for n in irqs():
            if n in steered:
                self.assertNotIn(1, cpu_list(read(affinity_file(n))), n)
        for path in (DEFAULT, WORKQUEUE):
            if path in self.saved and mask_cpus(self.saved[path]) - {1}:
                self.assertNotIn(1, mask_cpus(read(path)), path)
        with open(STATE) as f:
            state = json.load(f)
        self.assertEqual(state["cpus"], "1")
        # The refused IRQs that were on CPU 1 are the unmovable ones, each said once.
        want_unmovable = sorted(n for n in refused
                                if 1 in cpu_list(self.saved[affinity_file(n)])
                                and cpu_list(self.saved[affinity_file(n)]) - {1})
        self.assertEqual(state["unmovable"], want_unmovable)
        said = [int(n) for n in UNMOVABLE.findall(d.stderr())]
        self.assertEqual(sorted(said), want_unmovable, d.stderr())
        m = self.metrics()
        self.assertEqual(m[("tarvicd_cpuiso_irqs_steered", "")], len(steered))
        self.assertEqual(m[("tarvicd_cpuiso_irqs_unmovable", "")], len(want_unmovable))

        r = cs.ctl("isolation", "check", "--output", "json")
        listed = [e for e in json.loads(r.stdout) if "irq" in e]
        self.assertNotIn("unsteered", [e["state"] for e in listed], r.stdout)
        for n in want_unmovable:
            if 1 in cpu_list(read("%s/%d/effective_affinity_list" % (IRQ, n))):
                self.assertIn((n, [1], "unmovable"),
                              [(e["irq"], e["cpus"], e["state"]) for e in listed], r.stdout)

        r = cs.ctl("isolation", "status", "--output", "json")
        self.assertEqual(r.returncode, 0, r.stderr)
        doc = json.loads(r.stdout)
        self.assertEqual(doc["total"]["irqs"], len(irqs()))
        self.assertGreaterEqual(doc["cpus"][1]["irqs"], len(want_unmovable))
        self.assertRegex(cs.ctl("isolation", "status").stdout.splitlines()[2],
                         r"^1 +online +c1 +\d+ +\d+ ")

        # A few seconds of disk writes: the steered IRQs fire on CPU 0 now; each may reach
        # CPU 1 once more, the move itself.
        before = cpu1_counts()
        with tempfile.NamedTemporaryFile(dir="/var/tmp", prefix="tarvi-irq-") as scratch:
            # Past the page cache where the file system allows it (not tmpfs before Linux 6.6).
            flags = "oflag=direct,sync" if direct_io(scratch.name) else "oflag=sync"
            end = time.monotonic() + 3
            while time.monotonic() < end:
                subprocess.run(["dd", "if=/dev/zero", "of=" + scratch.name, "bs=64k",
                                "count=64", flags, "status=none"], check=True)
        after = cpu1_counts()
        print("steered %s, unmovable %s, CPU 1 growth over the disk writes: %s" % (
            steered, want_unmovable, {n: after[n] - before[n] for n in after if n in before}),
            file=sys.stderr)
        for n in steered:
            if n in before and n in after:
                self.assertLessEqual(after[n] - before[n], 1, "irq %d" % n)

        r = cs.ctl("isolation", "destroy", "c1")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(snapshot(), self.saved)
        self.assertFalse(os.path.exists(STATE))
        self.assertIn("interrupts given back: ", d.stderr())
        m = self.metrics()
        self.assertEqual(m[("tarvicd_cpuiso_irqs_steered", "")], 0)

    def test_given_back_after_a_crash(self):
        d = cs.Daemon("--isolate-irqs")
        self.addCleanup(d.stop)
        self.assertEqual(cs.ctl("isolation", "create", "c1", "1").returncode, 0)
        self.assertTrue(os.path.exists(STATE))
        steered = snapshot()
        d.stop(signal.SIGKILL)
        self.assertEqual(snapshot(), steered, "a killed daemon changes nothing back")
        # The container has gone by the next start: its record is dropped, every value back.
        os.rmdir(os.path.join(RUNC, "c1"))
        d = cs.Daemon("--isolate-irqs")
        self.addCleanup(d.stop)
        # The values are written back before the state file goes.
        self.assertTrue(wait_for(lambda: snapshot() == self.saved and not os.path.exists(STATE),
                                 timeout=10), d.stderr())
        self.assertIn("an earlier run steered interrupts off cpus 1", d.stderr())


if __name__ == "__main__":
    unittest.main(verbosity=2)
