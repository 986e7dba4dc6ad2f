"""Nobody can stall the daemon by locking a task's /proc files: a user holds LOCK_SH on every
stat file of a task of its own and of another user's task, and a create, a pass over every task
and a give-back each end within a second, with both tasks moved off the isolated CPU and given it
back as usual. Once with the kernel listing the tasks, once walking /proc. Runs inside
tests/e2e/sandbox.sh; needs CPUs 0 and 1."""

import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ctl_support as cs  # noqa: E402
import isolation_ctl_test as it  # noqa: E402
from e2e_common import TIME_SCALE, as_nobody, wait_for  # noqa: E402

RUNC = "/run/runc"
# The locker runs as nobody, who may not reach the interpreter running this test (under /root).
SYSTEM_PYTHON = "/usr/bin/python3"
BOTH = {0, 1}
# Generous: a walk that waited on a lock would wait for as long as the lock is held.
BOUND = 1.0 * TIME_SCALE

# Sleeps in two threads; run as root, it is "another user's task".
SLEEPER = r"""
import threading, time
threading.Thread(target=lambda: time.sleep(3600), daemon=True).start()
print("ready", flush=True)
time.sleep(3600)
"""

# Run as nobody: takes LOCK_SH on every stat file of itself and of process argv[1] (each
# thread's, under /proc/PID and under /proc/PID/task), holds them, and on "widen" puts itself
# back on CPUs 0 and 1.
LOCKER = r"""
import fcntl, os, sys, threading, time
threading.Thread(target=lambda: time.sleep(3600), daemon=True).start()
held = []
for pid in (os.getpid(), int(sys.argv[1])):
    paths = ["/proc/%d/stat" % pid]
    paths += ["/proc/%d/task/%s/stat" % (pid, t) for t in os.listdir("/proc/%d/task" % pid)]
    for p in paths:
        fd = os.open(p, os.O_RDONLY)
        fcntl.flock(fd, fcntl.LOCK_SH)
        held.append(fd)
print("locked", len(held), flush=True)
for line in sys.stdin:
    for t in os.listdir("/proc/self/task"):
        os.sched_setaffinity(int(t), {0, 1})
    print("ok", flush=True)
"""


def masks(pid):
    return [os.sched_getaffinity(int(t)) for t in os.listdir("/proc/%d/task" % pid)]


class StatLockTest(unittest.TestCase):
    def setUp(self):
        cs.fresh_isolation_host()
        if not os.access(SYSTEM_PYTHON, os.X_OK):
            raise unittest.SkipTest("no " + SYSTEM_PYTHON)
        os.makedirs(os.path.join(RUNC, "c1"))
        self.port = it.free_port()

    def spawn(self, code, *args, python=sys.executable, **kw):
        p = subprocess.Popen([python, "-c", code, *args], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True, cwd="/", **kw)

        def stop():
            p.kill()
            p.wait()
            p.stdin.close()
            p.stdout.close()
        self.addCleanup(stop)
        return p

    def timed_ctl(self, *args):
        start = time.monotonic()
        try:
            r = cs.ctl(*args, timeout=30 * TIME_SCALE)
        except subprocess.TimeoutExpired:
            self.fail("tarvictl %s hung:\n%s" % (" ".join(args), self.daemon.stderr()))
        took = time.monotonic() - start
        self.assertEqual(r.returncode, 0, r.stderr + self.daemon.stderr())
        return took

    def sweeps(self):
        r = subprocess.run(["curl", "-sf", "http://127.0.0.1:%d/metrics" % self.port],
                           capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        m = it.parse_metrics(r.stdout)
        key = '{kind="sweep"}'
        return (m[("tarvicd_cpuiso_walk_duration_seconds_count", key)],
                m[("tarvicd_cpuiso_walk_duration_seconds_sum", key)])

    def check_mode(self, *mode):
        other = self.spawn(SLEEPER, preexec_fn=lambda: os.sched_setaffinity(0, BOTH))
        self.assertEqual(other.stdout.readline().strip(), "ready")
        locker = self.spawn(LOCKER, str(other.pid), python=SYSTEM_PYTHON, preexec_fn=as_nobody)
        word, n = locker.stdout.readline().split()
        self.assertEqual(word, "locked")
        self.assertGreaterEqual(int(n), 6)  # two stat files per thread, two threads each
        self.daemon = cs.Daemon("--metrics-listen", "127.0.0.1:%d" % self.port, *mode)
        self.addCleanup(self.daemon.stop)

        took = self.timed_ctl("isolation", "create", "c1", "1")
        self.assertLess(took, BOUND, "create")
        for pid in (other.pid, locker.pid):
            self.assertEqual(masks(pid), [{0}, {0}], "task %d after the create" % pid)

        # The locker widens itself again: whatever moves it back (its escape, or the pass) goes
        # through its locked stat files, and so does the next pass over every task.
        before = self.sweeps()
        locker.stdin.write("widen\n")
        locker.stdin.flush()
        self.assertEqual(locker.stdout.readline().strip(), "ok")
        self.assertTrue(wait_for(lambda: self.sweeps()[0] > before[0], 12 * TIME_SCALE),
                        "no pass over every task ended:\n" + self.daemon.stderr())
        after = self.sweeps()
        self.assertLess((after[1] - before[1]) / (after[0] - before[0]), BOUND, "pass")
        self.assertTrue(wait_for(lambda: masks(locker.pid) == [{0}, {0}], 5 * TIME_SCALE),
                        masks(locker.pid))
        self.assertEqual(masks(other.pid), [{0}, {0}])

        took = self.timed_ctl("isolation", "destroy", "c1")
        self.assertLess(took, BOUND, "give-back")
        for pid in (other.pid, locker.pid):
            self.assertEqual(masks(pid), [BOTH, BOTH], "task %d after the give-back" % pid)

    def test_kernel_listing(self):
        self.check_mode()

    def test_proc_walk(self):
        self.check_mode("--kernel-events=off")


if __name__ == "__main__":
    unittest.main(verbosity=2)
