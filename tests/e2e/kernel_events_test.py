"""Escapes corrected by the kernel's reports, end to end: helpers that widen their affinity onto
the isolated CPU 1 at random moments are moved back within milliseconds; with
--kernel-events=off only the 5-second pass does it; a helper outside the daemon's PID namespace
is never touched. Runs inside tests/e2e/sandbox.sh; needs CPUs 0 and 1.

With TARVI_KERNEL_PRETEND_MISSING set (the daemon inherits it) the same cases run as on an
older kernel, each with the figures of its tier."""

import math
import os
import random
import subprocess
import sys
import time
import unittest

import ctl_support as cs
import daemon_support
import e2e_common
from e2e_common import SOCK, TARVICD, wait_for
from isolation_ctl_test import free_port, parse_metrics

PRETEND = os.environ.get("TARVI_KERNEL_PRETEND_MISSING", "")
LACKS = "pretending the kernel lacks " if PRETEND else "the kernel lacks "


def kernel_lacks(release):
    """The pieces a real kernel lacks, by its release: every kernel this runs on names the
    sched_setaffinity exit event in tracefs and __sched_setaffinity in its BTF."""
    major, minor = (int(x) for x in release.split(".")[:2])
    if (major, minor) >= (6, 13):
        return set()
    return {"task_from_vpid"} if (major, minor) >= (6, 7) else {"task_from_vpid", "css_task_iter"}


MISSING = set(PRETEND.split(",")) - {""} if PRETEND else kernel_lacks(os.uname().release)
# The kernel features as the metric says: none before the task iterator.
FEATURES = (0, 0, 0) if "task_iter" in MISSING else (1, 1, 1)
EVENTS = FEATURES[1] == 1
# Whether the kernel takes the fexit program where it is not pretended missing: "1" where it is
# known to (the kernel matrix's guests), "0" where known not to; unset, the daemon's hook line
# tells, and the daemon must then say why not.
TRAMPOLINE_KNOWN = os.environ.get("TARVI_E2E_TRAMPOLINE", "")
TRAMPOLINE_LINE = ("escape events come from the kernel's affinity change"
                   " (fexit on __sched_setaffinity)")


def start_line(trampoline):
    """The start line of this tier; with the trampoline every target is found in the kernel."""
    if "task_iter" in MISSING:
        return ("kernel events unavailable, isolation passes walk /proc: " + LACKS
                + "the task iterator (Linux 5.8)")
    on, other = ["listing"], []
    if trampoline or "task_from_vpid" not in MISSING:
        on.append("events")
    else:
        other.append("events resolved by the daemon: " + LACKS
                     + "bpf_task_from_vpid (Linux 6.13)")
    if "css_task_iter" in MISSING:
        other.append("container listing through the task iterator: " + LACKS
                     + "the css task iterator (Linux 6.7)")
    else:
        on.append("container listing")
    return ("kernel events partly on: " if other else "kernel events on: ") + "; ".join(
        [", ".join(on)] + other)


def hook_line(trampoline):
    """Where the escape events come from: the daemon mounts tracefs where it is missing."""
    if trampoline:
        return TRAMPOLINE_LINE
    if "setaffinity_event" in MISSING:
        return ("escape events come from the exit of every system call: " + LACKS
                + "the sched_setaffinity exit event")
    return "escape events come from the exit of sched_setaffinity alone"


RUNC = "/run/runc"
CPUACCT = "/sys/fs/cgroup/cpuacct"
# Where the daemon fences a storming task: a version 1 cpuset hierarchy beside the root's tasks.
FENCE = (os.path.exists("/sys/fs/cgroup/cpuset/cpuset.cpus")
         and open("/proc/self/cpuset").read() == "/\n")

# A helper with one parked worker thread. It prints "ready <worker tid>", then obeys lines on
# stdin: "self [T]" widens its own mask onto CPUs 0 and 1 and prints how many seconds passed
# until it was moved back (or "late" after T seconds, 2 by default); "loop N" widens itself
# every 20 ms for N seconds and prints "kept" if it was never moved back, else "moved";
# "worker" widens its worker thread, named by the number it has in the helper's PID namespace,
# and prints "done".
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
    cmd = line.split()
    if cmd[0] == "self":
        os.sched_setaffinity(0, {0, 1})
        t0 = time.perf_counter()
        while os.sched_getaffinity(0) != {0}:
            if time.perf_counter() - t0 > (float(cmd[1]) if len(cmd) > 1 else 2):
                print("late", flush=True)
                break
            time.sleep(0.0001)
        else:
            print(time.perf_counter() - t0, flush=True)
    elif cmd[0] == "loop":
        end = time.monotonic() + float(cmd[1])
        kept = True
        while time.monotonic() < end:
            os.sched_setaffinity(0, {0, 1})
            time.sleep(0.02)
            kept = kept and os.sched_getaffinity(0) == {0, 1}
        print("kept" if kept else "moved", flush=True)
    elif cmd[0] == "worker":
        os.sched_setaffinity(tid[0], {0, 1})
        print("done", flush=True)
"""

# Seconds of an idle daemon whose CPU time the container case prints; 0 (CI) measures nothing.
IDLE_SECONDS = float(os.environ.get("TARVI_E2E_IDLE_SECONDS", "0"))
ROUNDS = 20 if EVENTS else 1  # escapes of each kind; without events each waits for a pass
TIMEOUT = 2 if EVENTS else 6


class Helper:
    """The helper, started on CPUs 0 and 1 (`argv` puts it in another namespace). `pid` and
    `worker` number its threads here; with `nested` it runs in a PID namespace of its own, below
    this one, where it numbers them differently."""

    def __init__(self, prefix=(), nested=False):
        if nested:
            prefix = ["unshare", "--pid", "--fork", "--kill-child=SIGKILL"]
        self.proc = subprocess.Popen([*prefix, sys.executable, "-c", HELPER],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                     preexec_fn=lambda: os.sched_setaffinity(0, {0, 1}))
        word, tid = self.proc.stdout.readline().split()
        assert word == "ready"
        self.pid = self.proc.pid
        self.worker = int(tid)
        if nested:
            self.pid = child_of(self.proc.pid)
            self.worker = next(int(t) for t in os.listdir("/proc/%d/task" % self.pid)
                               if int(t) != self.pid)

    def ask(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        return self.proc.stdout.readline().strip()

    def stop(self):
        self.proc.kill()
        self.proc.wait()
        self.proc.stdin.close()
        self.proc.stdout.close()


def child_of(pid):
    """The one child of process pid."""
    with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
        return int(f.read().split()[0])


def corrected_after(tid, widen, timeout):
    """Widens tid's mask with widen(); returns the seconds until it is back on CPU 0 alone, or
    None after timeout."""
    t0 = time.perf_counter()
    widen()
    while os.sched_getaffinity(tid) != {0}:
        if time.perf_counter() - t0 > timeout:
            return None
        time.sleep(0.0001)
    return time.perf_counter() - t0


def cpuset_of(pid):
    with open("/proc/%d/cpuset" % pid) as f:
        return f.read().strip()


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


def percentile(values, p):
    s = sorted(values)
    return s[max(0, math.ceil(p / 100 * len(s)) - 1)]


def fifo_priorities(pid):
    """The real-time priorities of the SCHED_FIFO threads of `pid`."""
    out = []
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue  # ended meanwhile
        # After the command: rt_priority is field 40 and policy field 41 of stat.
        if int(fields[38]) == 1:
            out.append(int(fields[37]))
    return sorted(out)


class KernelEventsTest(unittest.TestCase):
    def setUp(self):
        cs.fresh_isolation_host()
        os.makedirs(RUNC + "/c1")
        self.port = free_port()

    def trampoline(self, d):
        """Whether the escape events of daemon d come from the trampoline; asserts its start and
        hook lines say what runs."""
        err = d.stderr()
        said = 'msg="%s"' % TRAMPOLINE_LINE in err
        runs = EVENTS and "trampoline" not in MISSING and (
            TRAMPOLINE_KNOWN == "1" if TRAMPOLINE_KNOWN else said)
        self.assertIn('msg="%s"' % start_line(runs), err)
        if EVENTS:
            self.assertIn('msg="%s"' % hook_line(runs), err)
        if EVENTS and not runs:
            self.assertIn('msg="no BPF trampoline for the escape events: ', err)
        return runs

    def start(self, *args, prefix=(), env=None):
        argv = [*prefix, TARVICD, "--metrics-listen", "127.0.0.1:%d" % self.port, *args]
        d = e2e_common.DaemonProcess(argv, env=env)
        self.addCleanup(d.stop)
        ok = wait_for(lambda: os.path.exists(SOCK) and "daemon process started" in d.stderr(), 20)
        self.assertTrue(ok, "tarvicd did not start:\n" + d.stderr())
        r = cs.ctl("isolation", "create", "c1", "1")
        self.assertEqual(r.returncode, 0, r.stderr)
        return d

    def helper(self, prefix=(), nested=False):
        h = Helper(prefix, nested)
        self.addCleanup(h.stop)
        return h

    def metric(self, name, labels=""):
        r = subprocess.run(["curl", "-sf", "http://127.0.0.1:%d/metrics" % self.port],
                           capture_output=True, text=True, timeout=30)
        return parse_metrics(r.stdout).get((name, labels), 0)

    def idle_cost(self, pid):
        """The milliseconds of CPU per second process pid uses over IDLE_SECONDS, its ended
        threads' included, as a cpuacct cgroup of its own counts them."""
        path = "%s/tarvi-e2e-idle-%d" % (CPUACCT, os.getpid())
        os.mkdir(path)
        self.addCleanup(e2e_common.rmdir_cgroup, path)
        write(path + "/cgroup.procs", str(pid))
        def usage():
            with open(path + "/cpuacct.usage") as f:
                return int(f.read())
        ns = usage()
        time.sleep(IDLE_SECONDS)
        ns = usage() - ns
        write(CPUACCT + "/cgroup.procs", str(pid))
        return ns / 1e6 / IDLE_SECONDS

    def escapes(self, kinds, rounds):
        """The seconds until each of `rounds` escapes of each kind was corrected, at random
        moments; None for one not corrected in time."""
        plan = [k for k in kinds for _ in range(rounds)]
        random.shuffle(plan)
        seen = {k: [] for k in kinds}
        for kind in plan:
            time.sleep(random.uniform(0, 0.6))  # anywhere between the sweep's steps
            seen[kind].append(kinds[kind]())
        for kind, lat in seen.items():
            self.assertNotIn(None, lat, kind)
            print("%s: median %.2f ms, p99 %.2f ms, max %.2f ms" % (
                kind, 1e3 * percentile(lat, 50), 1e3 * percentile(lat, 99), 1e3 * max(lat)),
                file=sys.stderr)
        return seen

    def test_escapes_are_corrected_within_milliseconds(self):
        d = self.start()
        e2e_common.report("start", daemon_support.first_msg(d.stderr(), "kernel events"))
        e2e_common.report("hook", daemon_support.first_msg(d.stderr(), "escape events"))
        # Only the exit programs name targets by number.
        by_number = "task_from_vpid" in MISSING and not self.trampoline(d)
        for feature, on in zip(("listing", "events", "container_listing"), FEATURES):
            self.assertEqual(self.metric("tarvicd_cpuiso_kernel_features",
                                         '{feature="%s"}' % feature), on, feature)
        h = self.helper()
        # Its caller numbers tasks in a PID namespace the daemon cannot read.
        nested = self.helper(nested=True)
        for t in (h.pid, nested.pid, nested.worker):
            self.assertTrue(wait_for(lambda: os.sched_getaffinity(t) == {0}, 7))
        kinds = {
            "process widened by another": lambda: corrected_after(
                h.pid, lambda: os.sched_setaffinity(h.pid, {0, 1}), TIMEOUT),
            "worker thread widened": lambda: corrected_after(
                h.worker, lambda: os.sched_setaffinity(h.worker, {0, 1}), TIMEOUT),
            "process widening itself": lambda: (lambda a: None if a == "late" else float(a))(
                h.ask("self %d" % TIMEOUT)),
            "widened from another PID namespace": lambda: corrected_after(
                nested.worker, lambda: nested.ask("worker"), TIMEOUT),
        }
        seen = self.escapes(kinds, ROUNDS)
        self.assertGreater(self.metric("tarvicd_cpuiso_passes_total",
                                       '{source="%s"}' % ("kernel" if FEATURES[0] else "proc")), 0)
        if not EVENTS:
            return  # each corrected by a pass, within TIMEOUT
        every = [x for lat in seen.values() for x in lat]
        e2e_common.report("escapes", "%.2f / %.2f ms" % (1e3 * percentile(every, 50),
                                                         1e3 * max(every)))
        self.assertLessEqual(percentile(every, 99), 0.010 * e2e_common.TIME_SCALE)
        self.assertLessEqual(max(every), 0.050 * e2e_common.TIME_SCALE)
        corrected = self.metric("tarvicd_cpuiso_event_corrections_total")
        self.assertGreaterEqual(corrected, (3 if by_number else 4) * ROUNDS)
        self.assertEqual(self.metric("tarvicd_cpuiso_kernel_events_lost_total"), 0)
        if by_number and PRETEND:
            # Resolved by the daemon, against the kernel's own resolution measured now: a
            # daemon that may use bpf_task_from_vpid.
            d.stop()
            cs.fresh_isolation_host()
            os.makedirs(RUNC + "/c1")
            self.port = free_port()
            env = {k: v for k, v in os.environ.items() if k != "TARVI_KERNEL_PRETEND_MISSING"}
            self.start(env=env)
            by_number = ("process widened by another", "worker thread widened")
            base = self.escapes({k: kinds[k] for k in by_number}, ROUNDS // 2)
            for kind in by_number:
                self.assertLessEqual(percentile(seen[kind], 50), 2 * percentile(base[kind], 50),
                                     kind)

    @unittest.skipIf(PRETEND, "the same on every kernel: run once")
    def test_only_the_escape_thread_runs_ahead_of_ordinary_tasks(self):
        rows = [((), [1]), (("--escape-priority=7",), [7]), (("--escape-priority=0",), [])]
        for args, want in rows:
            with self.subTest(args=args):
                cs.fresh_isolation_host()
                os.makedirs(RUNC + "/c1")
                d = self.start(*args)
                self.trampoline(d)
                self.assertTrue(wait_for(lambda: fifo_priorities(d.pid) == want, 5),
                                "%s\n%s" % (fifo_priorities(d.pid), d.stderr()))
                d.stop()

    @unittest.skipIf(PRETEND, "the same on every kernel: run once")
    def test_without_kernel_events_the_pass_corrects_within_five_seconds(self):
        d = self.start("--kernel-events=off")
        self.assertIn("kernel events are off (--kernel-events=off)", d.stderr())
        h = self.helper()
        self.assertTrue(wait_for(lambda: os.sched_getaffinity(h.pid) == {0}, 7))
        for _ in range(2):
            lat = corrected_after(h.pid, lambda: os.sched_setaffinity(h.pid, {0, 1}), 6)
            self.assertIsNotNone(lat)
            print("with /proc passes: corrected after %.2f s" % lat, file=sys.stderr)
        self.assertEqual(self.metric("tarvicd_cpuiso_kernel_events_total"), 0)

    @unittest.skipIf(PRETEND or not EVENTS, "the same on every kernel: run once")
    def test_a_task_widening_itself_in_a_loop_is_fenced_or_left_to_the_passes(self):
        d = self.start()
        storm = subprocess.Popen(
            [sys.executable, "-c", "import os\nwhile True: os.sched_setaffinity(0, {0, 1})"])
        self.addCleanup(storm.wait)
        self.addCleanup(storm.kill)
        if FENCE:
            # Fenced where the kernel keeps it off CPU 1 whatever it asks; only the kernel's
            # narrowing of each call remains.
            self.assertTrue(wait_for(lambda: cpuset_of(storm.pid) == "/tarvic-fence", 10),
                            d.stderr())
            self.assertEqual(os.sched_getaffinity(storm.pid), {0})
            self.assertTrue(wait_for(lambda: "fenced in cpuset:/tarvic-fence" in d.stderr(), 15),
                            d.stderr())
            line = [l for l in d.stderr().splitlines() if "fenced in cpuset:/tarvic-fence" in l]
            self.assertRegex(
                line[0], r'msg="escape storm: \d+ escapes were left to the ordinary passes(; '
                r'task \d+ \(python3\) escaped most, \d+ times)?; 1 storming processes fenced in '
                r'cpuset:/tarvic-fence, off the isolated CPUs whatever they ask"')
            self.assertEqual(self.metric("tarvicd_cpuiso_escape_storm_fenced_total",
                                         '{fence="cpuset:/tarvic-fence"}'), 1)
            # A fenced task's other calls are its own business.
            os.sched_setaffinity(storm.pid, {0})
            self.assertEqual(os.sched_getaffinity(storm.pid), {0})
        else:
            self.assertTrue(wait_for(lambda: "escape storm: " in d.stderr(), 20), d.stderr())
            self.assertRegex(daemon_support.first_msg(d.stderr(), "escape storm"),
                             r"^escape storm: \d+ escapes were left to the ordinary passes; task "
                             r"%d \(python3\) escaped most, \d+ times$" % storm.pid)
            self.assertGreater(self.metric("tarvicd_cpuiso_escape_storm_total"), 0)
        # The storm does not take the host's CPU through the daemon (it took 83 % of one before
        # the escape thread was bounded)...
        ticks = lambda: sum(int(x) for x in open("/proc/%d/stat" % d.pid).read()
                            .rsplit(")", 1)[1].split()[11:13])
        t0, c0 = time.monotonic(), ticks()
        time.sleep(2)
        share = (ticks() - c0) / os.sysconf("SC_CLK_TCK") / (time.monotonic() - t0)
        print("daemon during the storm: %.1f %% of a CPU" % (100 * share), file=sys.stderr)
        self.assertLess(share, 0.25)
        # ... and another task's escapes are still corrected at once.
        h = self.helper()
        self.assertTrue(wait_for(lambda: os.sched_getaffinity(h.pid) == {0}, 7))
        for _ in range(5):
            lat = corrected_after(h.pid, lambda: os.sched_setaffinity(h.pid, {0, 1}), TIMEOUT)
            self.assertIsNotNone(lat)
            self.assertLess(lat, 0.05 * e2e_common.TIME_SCALE)
        if FENCE:
            # The last give-back lets it go back to the root cpuset, and every CPU.
            r = cs.ctl("isolation", "destroy", "c1")
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(cpuset_of(storm.pid), "/")
            self.assertTrue(wait_for(lambda: 1 in os.sched_getaffinity(storm.pid), 5))

    @unittest.skipUnless(EVENTS, "the /proc passes see only the daemon's namespace's /proc")
    def test_tasks_outside_the_daemons_namespace_are_never_touched(self):
        # The daemon in a PID namespace of its own: this test and its helper are outside it.
        nested = ["unshare", "--pid", "--fork", "--mount-proc", "--kill-child=SIGTERM"]
        d = self.start(prefix=nested)
        outside = self.helper()
        # Widening itself every 20 ms through a 5-second pass: never moved, never reported.
        self.assertEqual(outside.ask("loop 6"), "kept")
        self.assertEqual(os.sched_getaffinity(outside.pid), {0, 1})
        self.assertEqual(self.metric("tarvicd_cpuiso_kernel_events_total"), 0, d.stderr())
        # A helper inside the daemon's namespace is corrected at once.
        inside = self.helper(prefix=["nsenter", "--target", str(self.daemon_pid(d)), "--pid",
                                     "--mount", "--root", "--wd", "--"])
        self.assertNotEqual(inside.ask("self"), "late")
        self.assertGreaterEqual(self.metric("tarvicd_cpuiso_event_corrections_total"), 1)

    def test_a_cpuset_change_that_widens_container_threads_is_found_by_the_fast_step(self):
        base = "%s/tarvi-e2e-%d" % (e2e_common.cpuset_root(), os.getpid())
        e2e_common.make_cpuset(self, base, "0-1")
        e2e_common.make_cpuset(self, base + "/ctr", "0")
        # The helper asked for CPUs 0 and 1 itself; its cpuset narrows it to CPU 0, and widening
        # the cpuset puts it back on CPU 1 without any sched_setaffinity call to report.
        h = self.helper()
        write(base + "/ctr/cgroup.procs", str(h.pid))
        self.assertEqual(os.sched_getaffinity(h.worker), {0})
        d = self.start("--container-cgroup", base + "/*")
        if IDLE_SECONDS > 0:
            print("idle with one container: %.3f ms CPU per second" % self.idle_cost(d.pid),
                  file=sys.stderr)
        # Right after a 5-second pass, so that only the fast step can find it in time.
        sweeps = lambda: self.metric("tarvicd_cpuiso_walk_duration_seconds_count",
                                     '{kind="sweep"}')
        n = sweeps()
        self.assertTrue(wait_for(lambda: sweeps() > n, 8, 0.01))
        write(base + "/ctr/cpuset.cpus", "0-1")
        t0 = time.monotonic()
        self.assertTrue(wait_for(lambda: os.sched_getaffinity(h.worker) == {0} and
                                 os.sched_getaffinity(h.pid) == {0}, 2, 0.005))
        print("cpuset widened: moved back after %.0f ms" % (1e3 * (time.monotonic() - t0)),
              file=sys.stderr)
        # Stretched where emulated, but well before the 5-second pass in any case.
        self.assertLess(time.monotonic() - t0, min(1.0 * e2e_common.TIME_SCALE, 2.5))
        self.assertGreaterEqual(self.metric("tarvicd_cpuiso_tasks_changed_total",
                                            '{kind="container"}'), 2)
        self.assertNotIn("could not list", d.stderr())

    @staticmethod
    def daemon_pid(d):
        """The pid (here) of tarvicd, the child of the unshare process d started."""
        return child_of(d.pid)


if __name__ == "__main__":
    unittest.main(verbosity=2)
