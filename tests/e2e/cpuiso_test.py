"""CPU isolation end to end: the real tarvicd in the sandbox moves real helper tasks off CPU 1.

Runs only inside tests/e2e/sandbox.sh (a private PID and mount namespace with a tmpfs on /run),
because the daemon rewrites the affinity of every task it can see. Needs CPUs 0 and 1.
"""

import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

BIN = os.environ.get("TARVI_BIN", "")
TARVICD = os.path.join(BIN, "tarvicd")
CALL = os.path.join(BIN, "cpuiso_call")
STATE = "/run/tarvicd/runtime.json"
SOCKET = "/run/tarvicd/tarvicd.sock"
RUNC = "/run/runc"
# The same cases run with the kernel listing the passes (the default) and with /proc walks.
KERNEL_EVENTS = os.environ.get("TARVI_KERNEL_EVENTS", "on") != "off"
MODE_ARGS = [] if KERNEL_EVENTS else ["--kernel-events=off"]

# A helper process: extra threads parked (argv[1] threads in all), then it obeys lines on stdin ("reset" puts its
# main thread back on CPUs 0 and 1).
HELPER = r"""
import os, sys, threading, time
for _ in range(int(sys.argv[1]) - 1):
    threading.Thread(target=lambda: time.sleep(3600), daemon=True).start()
print("ready", flush=True)
for line in sys.stdin:
    if line.strip() == "reset":
        os.sched_setaffinity(0, {0, 1})
    print("done", flush=True)
"""


def cpu_list(text):
    out = set()
    for part in text.strip().split(","):
        if "-" in part:
            lo, hi = part.split("-")
            out.update(range(int(lo), int(hi) + 1))
        elif part:
            out.add(int(part))
    return out


def allowed(pid, tid=None):
    path = f"/proc/{pid}/task/{tid}/status" if tid else f"/proc/{pid}/status"
    with open(path) as f:
        for line in f:
            if line.startswith("Cpus_allowed_list:"):
                return cpu_list(line.split(":", 1)[1])
    raise AssertionError(f"no Cpus_allowed_list in {path}")


def tids(pid):
    return sorted(int(t) for t in os.listdir(f"/proc/{pid}/task"))


def eventually(cond, timeout):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if cond():
            return True
        time.sleep(0.05)
    return cond()


def read_state():
    with open(STATE) as f:
        return f.read()


class Helper:
    """A Python helper process with four threads, allowed on CPUs 0 and 1 at start."""

    def __init__(self, threads=4):
        self.threads = threads
        self.proc = subprocess.Popen(
            [sys.executable, "-c", HELPER, str(threads)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            text=True, preexec_fn=lambda: os.sched_setaffinity(0, {0, 1}))
        assert self.proc.stdout.readline().strip() == "ready"
        self.pid = self.proc.pid

    def masks(self):
        return [allowed(self.pid, t) for t in tids(self.pid)]

    def reset(self):
        self.proc.stdin.write("reset\n")
        self.proc.stdin.flush()
        assert self.proc.stdout.readline().strip() == "done"

    def stop(self):
        self.proc.kill()
        self.proc.wait()
        self.proc.stdin.close()
        self.proc.stdout.close()


class Pinned:
    """A task allowed on CPU 1 alone."""

    def __init__(self):
        self.proc = subprocess.Popen(["sleep", "3600"],
                                     preexec_fn=lambda: os.sched_setaffinity(0, {1}))
        self.pid = self.proc.pid

    def stop(self):
        self.proc.kill()
        self.proc.wait()


class CpuisoE2E(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if os.environ.get("TARVI_SANDBOX") != "1":
            raise unittest.SkipTest("runs only inside tests/e2e/sandbox.sh")
        if not {0, 1} <= os.sched_getaffinity(0):
            raise unittest.SkipTest("needs CPUs 0 and 1")
        for path in (TARVICD, CALL):
            if not os.access(path, os.X_OK):
                raise AssertionError(f"{path} is not built")

    def setUp(self):
        self.started = []
        self.daemon = None
        self.log = tempfile.NamedTemporaryFile(prefix="tarvicd-", suffix=".log", delete=False)
        subprocess.run(["rm", "-rf", RUNC, "/run/tarvicd"], check=True)
        os.makedirs(RUNC)
        self.start_daemon()

    def tearDown(self):
        for h in self.started:
            h.stop()
        self.stop_daemon()
        self.log.close()
        os.unlink(self.log.name)

    # --- helpers ---------------------------------------------------------------------------

    def start_daemon(self):
        self.daemon = subprocess.Popen([TARVICD, "--log-level", "debug", *MODE_ARGS], stdout=self.log,
                                       stderr=self.log)
        ok = eventually(lambda: os.path.exists(SOCKET) and self.call("get")[0] == 0, 15)
        self.assertTrue(ok, "daemon did not come up:\n" + self.daemon_log())

    def stop_daemon(self):
        if self.daemon and self.daemon.poll() is None:
            self.daemon.send_signal(signal.SIGTERM)
            try:
                self.daemon.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.daemon.kill()
                self.daemon.wait()
                self.fail("daemon did not stop on SIGTERM")
        self.daemon = None

    def daemon_log(self):
        with open(self.log.name) as f:
            return f.read()

    def call(self, *args):
        r = subprocess.run([CALL, "-s", SOCKET, *args], capture_output=True, text=True, timeout=90)
        return r.returncode, r.stdout

    def helper(self, threads=4):
        h = Helper(threads)
        self.started.append(h)
        return h

    def pinned(self):
        h = Pinned()
        self.started.append(h)
        return h

    def create(self, cid, *cpus):
        return self.call("create", cid, *map(str, cpus))

    def records(self):
        rc, out = self.call("get")
        self.assertEqual(rc, 0, out)
        return sorted(out.splitlines()[1:])

    # --- tests -----------------------------------------------------------------------------

    def test_create_and_destroy_move_cpu_1(self):
        os.makedirs(f"{RUNC}/c1")
        helpers = [self.helper(), self.helper()]
        pinned = self.pinned()

        self.assertEqual(self.create("c1", 1), (0, "code=0 msg=\n"))
        for h in helpers:
            self.assertEqual(h.masks(), [{0}] * 4)
        self.assertEqual(allowed(pinned.pid), {1})
        self.assertEqual(read_state(), '{"cpuiso":{"c1":{"UserID":"c1","CPUList":[1]}}}')
        self.assertEqual(self.records(), ["c1: 1"])

        self.assertEqual(self.call("destroy", "c1"), (0, "code=0 msg=\n"))
        for h in helpers:
            self.assertEqual(h.masks(), [{0, 1}] * 4)
        self.assertEqual(allowed(pinned.pid), {1})
        self.assertEqual(read_state(), '{"cpuiso":{}}')
        self.assertEqual(self.records(), [])
        self.assertEqual(self.call("destroy", "c1"), (1, "code=2 msg=container not exist\n"))

    def test_refusals(self):
        os.makedirs(f"{RUNC}/c1")
        self.assertEqual(self.create("c1", 1)[0], 0)
        self.assertEqual(self.create("c1", 1), (0, "code=0 msg=\n"))
        self.assertEqual(self.create("c1", 0),
                         (1, "code=2 msg=conflict happened in data of isolation \n"))
        rc, out = self.call("create-noinfo")
        self.assertEqual((rc, out.split(" ")[0]), (1, "code=2"))
        rc, out = self.create("c2", 1024)
        self.assertEqual((rc, out.split(" ")[0]), (1, "code=2"))
        self.assertEqual(self.records(), ["c1: 1"])
        self.assertEqual(read_state(), '{"cpuiso":{"c1":{"UserID":"c1","CPUList":[1]}}}')

    def test_lists_no_caller_may_send_are_invalid(self):
        # A raw call skips the client's checks: the daemon makes them again, answers
        # InvalidArgument (3), records nothing and names the caller in a warning.
        os.makedirs(f"{RUNC}/c1")
        self.assertEqual(self.create("c1", 1)[0], 0)
        with open("/sys/devices/system/cpu/possible") as f:
            last = f.read().strip().split(",")[-1].split("-")[-1]
        possible = int(last) + 1
        start = time.monotonic()
        rc, out = self.call("create-repeat", "c2", "1", "1000000")
        took = time.monotonic() - start
        self.assertEqual((rc, out), (1, "code=3 msg=cpu list of 1000000 entries is longer than "
                                        "the host's %d cpus\n" % possible))
        print("a million entries refused in %.3f s" % took)
        self.assertEqual(self.create("c2", 0), (1, "code=3 msg=Contain 0 core\n"))
        rc, out = self.create("c2", 1000)
        self.assertEqual(rc, 1)
        self.assertTrue(out.startswith(
            "code=3 msg=requested CPUs are not available - requested 1000, available:"), out)
        self.assertEqual(self.records(), ["c1: 1"])
        self.assertEqual(read_state(), '{"cpuiso":{"c1":{"UserID":"c1","CPUList":[1]}}}')
        self.assertRegex(self.daemon_log(), r"refused the request of pid \d+ uid 0 gid 0: "
                                            r"Contain 0 core")

    def test_task_that_resets_its_mask_is_moved_off_by_the_slow_sweep(self):
        os.makedirs(f"{RUNC}/c1")
        h = self.helper()
        self.assertEqual(self.create("c1", 1)[0], 0)
        h.reset()
        if not KERNEL_EVENTS:  # with kernel events the reset is undone at once
            self.assertEqual(allowed(h.pid), {0, 1})
        self.assertTrue(eventually(lambda: allowed(h.pid) == {0}, 7))

    def test_record_of_a_gone_container_is_destroyed(self):
        os.makedirs(f"{RUNC}/c1")
        h = self.helper()
        self.assertEqual(self.create("c1", 1)[0], 0)
        self.assertEqual(h.masks(), [{0}] * 4)
        time.sleep(1)
        self.assertEqual(self.records(), ["c1: 1"])  # its state directory exists
        os.rmdir(f"{RUNC}/c1")
        self.assertTrue(eventually(lambda: self.records() == [], 1.5), self.daemon_log())
        self.assertEqual(h.masks(), [{0, 1}] * 4)
        self.assertEqual(read_state(), '{"cpuiso":{}}')

    def test_restart_restores_the_table(self):
        os.makedirs(f"{RUNC}/c1")
        self.assertEqual(self.create("c1", 1)[0], 0)
        self.stop_daemon()
        h = self.helper()
        self.assertEqual(allowed(h.pid), {0, 1})
        self.start_daemon()
        self.assertEqual(self.records(), ["c1: 1"])
        self.assertEqual(read_state(), '{"cpuiso":{"c1":{"UserID":"c1","CPUList":[1]}}}')
        self.assertTrue(eventually(lambda: h.masks() == [{0}] * 4, 7))

    def test_container_tasks_are_moved_off_by_the_fast_sweep(self):
        # A private cpuset hierarchy: the mount lives in the sandbox's own mount namespace.
        cpuset = "/sys/fs/cgroup/cpuset"
        os.makedirs(cpuset, exist_ok=True)
        subprocess.run(["mount", "-t", "tmpfs", "tarvi-cpuset", cpuset], check=True)
        self.addCleanup(subprocess.run, ["umount", cpuset], check=True)
        os.makedirs(f"{RUNC}/c1")
        self.assertEqual(self.create("c1", 1)[0], 0)
        h = self.helper()
        os.makedirs(f"{cpuset}/docker/ctr")
        with open(f"{cpuset}/docker/ctr/tasks", "w") as f:
            f.write("".join(f"{t}\n" for t in tids(h.pid)))
        self.assertTrue(eventually(lambda: h.masks() == [{0}] * 4, 1.5))

    # --- every thread, racing calls, shared CPUs ------------------------------------------

    def test_workers_of_a_pinned_main_thread_are_moved_and_given_back(self):
        os.makedirs(f"{RUNC}/c1")
        h = self.helper()
        os.sched_setaffinity(h.pid, {0})  # the main thread alone
        self.assertEqual(h.masks(), [{0}, {0, 1}, {0, 1}, {0, 1}])
        self.assertEqual(self.create("c1", 1)[0], 0)
        self.assertEqual(h.masks(), [{0}] * 4)
        os.sched_setaffinity(h.pid, {0, 1})  # the main thread widens itself again
        self.assertEqual(self.call("destroy", "c1")[0], 0)
        self.assertEqual(h.masks(), [{0, 1}] * 4)

    def test_worker_that_resets_its_mask_is_caught_by_the_slow_sweep(self):
        os.makedirs(f"{RUNC}/c1")
        h = self.helper()
        self.assertEqual(self.create("c1", 1)[0], 0)
        worker = tids(h.pid)[-1]
        os.sched_setaffinity(worker, {0, 1})
        if not KERNEL_EVENTS:
            self.assertEqual(allowed(h.pid, worker), {0, 1})
        self.assertTrue(eventually(lambda: h.masks() == [{0}] * 4, 7), h.masks())

    def test_create_racing_destroy_loses_no_cpu(self):
        os.makedirs(f"{RUNC}/c1")
        helpers = [self.helper(6) for _ in range(40)]
        for rnd in range(12):
            procs = [subprocess.Popen([CALL, "-s", SOCKET, *args], stdout=subprocess.PIPE,
                                      text=True)
                     for args in (["create", "c1", "1"], ["destroy", "c1"])]
            outs = [p.communicate(timeout=90)[0] for p in procs]
            self.assertEqual(outs[0], "code=0 msg=\n", f"round {rnd}")
            held = self.records() == ["c1: 1"]
            want = {0} if held else {0, 1}
            for h in helpers:
                self.assertEqual(h.masks(), [want] * 6, f"round {rnd}, record held: {held}")
            if held:
                self.assertEqual(self.call("destroy", "c1")[0], 0)
            for h in helpers:
                self.assertEqual(h.masks(), [{0, 1}] * 6, f"round {rnd}")

    def test_shared_cpu_stays_isolated_until_its_last_holder_goes(self):
        for cid in ("b1", "b2"):
            os.makedirs(f"{RUNC}/{cid}")
        h = self.helper()
        self.assertEqual(self.create("b1", 1)[0], 0)
        self.assertEqual(self.create("b2", 1)[0], 0)
        self.assertIn("cpu 1 is hold by container b1", self.daemon_log())
        self.assertEqual(self.call("destroy", "b1")[0], 0)
        self.assertEqual(h.masks(), [{0}] * 4)
        self.assertEqual(self.records(), ["b2: 1"])
        # The sweep still keeps CPU 1 free.
        os.sched_setaffinity(h.pid, {0, 1})
        self.assertTrue(eventually(lambda: h.masks() == [{0}] * 4, 7), h.masks())
        self.assertEqual(self.call("destroy", "b2")[0], 0)
        self.assertEqual(h.masks(), [{0, 1}] * 4)

    def test_unrestorable_records_are_kept_aside(self):
        self.stop_daemon()
        bad = '{"cpuiso":{"a":{"UserID":"a","CPUList":"1"}}}'
        with open(STATE, "w") as f:
            f.write(bad)
        self.start_daemon()
        with open(STATE + ".bad") as f:
            self.assertEqual(f.read(), bad)
        self.assertIn("kept a copy in /run/tarvicd/runtime.json.bad", self.daemon_log())


if __name__ == "__main__":
    unittest.main(verbosity=2)
