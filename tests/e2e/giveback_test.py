"""The give-back hands each task its own mask back, end to end: a thread pinned to CPU 0 before
a record, a thread that pins itself while it lives, a thread that widens itself (corrected, then
given back what it asked for), a process started while it lives, an untouched thread; two
records holding one CPU given back one after the other; a daemon restarted between the create
and the destroy. Runs inside tests/e2e/sandbox.sh; needs CPUs 0 and 1. With
TARVI_KERNEL_EVENTS=off the daemon walks /proc."""

import json
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ctl_support as cs  # noqa: E402
from e2e_common import RUN_DIR, wait_for  # noqa: E402

KERNEL_EVENTS = os.environ.get("TARVI_KERNEL_EVENTS", "on") != "off"
MODE_ARGS = [] if KERNEL_EVENTS else ["--kernel-events=off"]
RUNC = "/run/runc"
BOTH = {0, 1}

# A process with one parked thread. It prints "ready <thread tid>", then obeys lines on stdin:
# "main CPUS" / "thread CPUS" set that task's mask to the comma-separated CPUs and print "ok".
HELPER = r"""
import os, sys, threading, time
tid = []
ready = threading.Event()
def park():
    tid.append(threading.get_native_id())
    ready.set()
    time.sleep(3600)
threading.Thread(target=park, daemon=True).start()
ready.wait()
print("ready", tid[0], flush=True)
for line in sys.stdin:
    who, cpus = line.split()
    target = 0 if who == "main" else tid[0]
    os.sched_setaffinity(target, {int(c) for c in cpus.split(",")})
    print("ok", flush=True)
"""


class Helper:
    """Started on `cpus`, or on the mask it inherits from this test (None)."""

    def __init__(self, cpus=BOTH):
        pin = None if cpus is None else (lambda: os.sched_setaffinity(0, cpus))
        self.proc = subprocess.Popen([sys.executable, "-c", HELPER], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, preexec_fn=pin)
        word, tid = self.proc.stdout.readline().split()
        assert word == "ready"
        self.pid = self.proc.pid
        self.thread = int(tid)

    def set(self, who, cpus):
        self.proc.stdin.write("%s %s\n" % (who, ",".join(str(c) for c in sorted(cpus))))
        self.proc.stdin.flush()
        assert self.proc.stdout.readline().strip() == "ok"

    def masks(self):
        return os.sched_getaffinity(self.pid), os.sched_getaffinity(self.thread)

    def stop(self):
        self.proc.kill()
        self.proc.wait()
        self.proc.stdin.close()
        self.proc.stdout.close()


class GiveBackTest(unittest.TestCase):
    def setUp(self):
        cs.fresh_isolation_host()
        for c in ("c1", "c2"):
            os.makedirs(os.path.join(RUNC, c))
        self.daemon = None

    def start_daemon(self):
        self.daemon = cs.Daemon(*MODE_ARGS)
        self.addCleanup(self.daemon.stop)
        # Kernels before 6.13 run some features a lesser way: "partly on".
        self.assertRegex(self.daemon.stderr(), "kernel events (partly )?on" if KERNEL_EVENTS
                         else "kernel events are off")

    def helper(self, cpus=BOTH):
        h = Helper(cpus)
        self.addCleanup(h.stop)
        return h

    def ctl_ok(self, *args):
        r = cs.ctl(*args)
        self.assertEqual(r.returncode, 0, r.stderr + self.daemon.stderr())
        return r.stdout

    def waiting(self):
        """The total of tasks waiting for their own masks, from `isolation status`."""
        doc = json.loads(self.ctl_ok("isolation", "status", "--output", "json"))
        return doc["total"]["waiting"]

    def test_each_task_gets_its_own_mask_back(self):
        self.start_daemon()
        pinned = self.helper({0})  # both its tasks pinned to CPU 0 before the record
        plain = self.helper()
        pins_itself = self.helper()
        widens = self.helper()
        self.ctl_ok("isolation", "create", "c1", "1")
        for h in (plain, pins_itself, widens):
            self.assertEqual(h.masks(), ({0}, {0}))
        self.assertGreaterEqual(self.waiting(), 6)
        pins_itself.set("main", {0})  # the very mask it was left: a choice the kernel sees
        pins_itself.set("thread", {0})
        widens.set("thread", BOTH)
        # Corrected at once by the kernel's report, or by the 5-second pass over /proc.
        self.assertTrue(wait_for(lambda: widens.masks() == ({0}, {0}), 8))
        born = self.helper(None)  # started while the record lives, on the narrowed mask
        self.assertEqual(born.masks(), ({0}, {0}))

        self.ctl_ok("isolation", "destroy", "c1")
        self.assertEqual(pinned.masks(), ({0}, {0}))
        self.assertEqual(plain.masks(), (BOTH, BOTH))
        # Without the kernel's reports a pin to the same mask cannot be told from no pin.
        self.assertEqual(pins_itself.masks(), ({0}, {0}) if KERNEL_EVENTS else (BOTH, BOTH))
        self.assertEqual(widens.masks(), (BOTH, BOTH))
        self.assertEqual(born.masks(), (BOTH, BOTH))

    def test_a_mask_set_to_other_cpus_is_kept_in_either_mode(self):
        self.start_daemon()
        h = self.helper()
        self.ctl_ok("isolation", "create", "c1", "1")
        self.assertEqual(h.masks(), ({0}, {0}))
        h.set("thread", {1})  # onto the isolated CPU alone: its own CPUs, left alone
        self.ctl_ok("isolation", "destroy", "c1")
        self.assertEqual(h.masks(), (BOTH, {1}))

    def test_two_records_holding_one_cpu_are_given_back_one_after_the_other(self):
        self.start_daemon()
        pinned = self.helper({0})
        plain = self.helper()
        self.ctl_ok("isolation", "create", "c1", "1")
        pins_itself = self.helper(None)  # born while the first record lives
        self.ctl_ok("isolation", "create", "c2", "1")
        pins_itself.set("main", {0})
        self.ctl_ok("isolation", "destroy", "c1")
        # CPU 1 is still held by the second record: nothing is given back yet.
        for h in (pinned, plain, pins_itself):
            self.assertEqual(h.masks(), ({0}, {0}))
        self.ctl_ok("isolation", "destroy", "c2")
        self.assertEqual(pinned.masks(), ({0}, {0}))
        self.assertEqual(plain.masks(), (BOTH, BOTH))
        # Its main thread pinned itself; its other thread was born while the record lived.
        self.assertEqual(pins_itself.masks(),
                         ({0} if KERNEL_EVENTS else BOTH, BOTH))

    def test_a_restart_between_create_and_destroy_keeps_the_memory(self):
        self.start_daemon()
        pinned = self.helper({0})
        plain = self.helper()
        moved = self.helper()
        self.ctl_ok("isolation", "create", "c1", "1")
        born = self.helper(None)
        self.assertTrue(os.path.exists(os.path.join(RUN_DIR, "masks.json")))
        self.assertEqual(self.daemon.stop(), 0)
        moved.set("thread", {1})  # no longer the mask the daemon wrote
        born_while_down = self.helper(None)
        self.start_daemon()
        self.assertNotIn("are not known", self.daemon.stderr())
        with open(os.path.join(RUN_DIR, "masks.json")) as f:
            memory = f.read()
        self.ctl_ok("isolation", "destroy", "c1")
        self.assertEqual(pinned.masks(), ({0}, {0}))
        self.assertEqual(plain.masks(), (BOTH, BOTH),
                         "%s %d %d\n%s" % (memory, plain.pid, plain.thread, self.daemon.stderr()))
        self.assertEqual(moved.masks(), (BOTH, {1}))
        self.assertEqual(born.masks(), (BOTH, BOTH))
        self.assertEqual(born_while_down.masks(), (BOTH, BOTH))

    def test_without_the_memory_the_cpus_are_added_as_before(self):
        self.start_daemon()
        pinned = self.helper({0})
        self.ctl_ok("isolation", "create", "c1", "1")
        self.assertEqual(self.daemon.stop(), 0)
        os.unlink(os.path.join(RUN_DIR, "masks.json"))
        self.start_daemon()
        self.assertEqual(self.daemon.stderr().count("are not known"), 1, self.daemon.stderr())
        self.assertEqual(self.waiting(), 0)  # nobody waits: the CPUs go to every task lacking them
        self.ctl_ok("isolation", "destroy", "c1")
        self.assertEqual(pinned.masks(), (BOTH, BOTH))


if __name__ == "__main__":
    unittest.main(verbosity=2)
