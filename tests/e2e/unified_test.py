"""The cgroup layouts and the runtime state roots of containerd and crun, end to end.

This host mounts cgroup version 1 with a cgroup2 hierarchy beside it (/sys/fs/cgroup/unified),
or, booted by systemd as current distributions are, the cgroup2 hierarchy alone at /sys/fs/cgroup
with the cpuset controller in it (a kernel-matrix guest); the systemd host adds its own cases.
The daemon or hook under test may run in a mount namespace of its own that shows another layout:
the version 1 mounts gone and the cgroup2 hierarchy mounted again at the same place over a
tmpfs, or the cgroup2 hierarchy mounted over /sys/fs/cgroup itself with the older mounts still
listed beneath it. The test itself keeps the sandbox's view, so its paths into the cgroup2
hierarchy are the same whatever the daemon sees. Cgroups made here are removed at the end.
"""

import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_common
from e2e_common import BIN, SOCK, TARVICD, TIME_SCALE, wait_for
from hook_support import HOOK, RUNC_STATE, Bundle, isolation_records, run_hook, state

CALL = os.path.join(BIN, "cpuiso_call")


def mount_type(path):
    """The file system type last mounted at `path`, "" when none is."""
    kind = ""
    with open("/proc/self/mounts") as f:
        for line in f:
            fields = line.split()
            if fields[1] == path:
                kind = fields[2]
    return kind


# Where systemd mounts the unified hierarchy alone, it is /sys/fs/cgroup itself.
UNIFIED_ALONE = mount_type("/sys/fs/cgroup") == "cgroup2"
UNIFIED = "/sys/fs/cgroup" if UNIFIED_ALONE else "/sys/fs/cgroup/unified"
SYSTEMD = os.path.isdir("/run/systemd/system")
# Runs "$@" where only the cgroup2 hierarchy is mounted, at /sys/fs/cgroup/unified.
UNIFIED_HOST = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                "umount -R -l /sys/fs/cgroup && "
                "mount -t tmpfs -o mode=0755 tarvi-cgroup /sys/fs/cgroup && "
                "mkdir /sys/fs/cgroup/unified && "
                "mount -t cgroup2 tarvi-cgroup2 /sys/fs/cgroup/unified && "
                'exec "$@"', "sh"]
# Runs "$@" where the cgroup2 hierarchy is mounted over /sys/fs/cgroup: the hybrid mounts stay in
# the mount table, listed before it, but their paths now lead into the cgroup2 hierarchy.
UNIFIED_OVER_HYBRID = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                       'mount -t cgroup2 tarvi-cgroup2 /sys/fs/cgroup && exec "$@"', "sh"]
# Parks three threads besides the main one; each line on its input allows every thread CPUs 0
# and 1 again, as a task that widens itself would.
THREADS = ("import os, sys, threading, time\n"
           "for _ in range(3): threading.Thread(target=time.sleep, args=(3600,)).start()\n"
           "print('ready', flush=True)\n"
           "for _ in sys.stdin:\n"
           "    for t in os.listdir('/proc/self/task'): os.sched_setaffinity(int(t), {0, 1})\n"
           "    print('wide', flush=True)\n"
           "time.sleep(3600)\n")


def setUpModule():
    e2e_common.require_sandbox(TARVICD, HOOK, CALL)
    if not os.path.isfile(UNIFIED + "/cgroup.procs"):
        raise unittest.SkipTest("no cgroup2 hierarchy at " + UNIFIED)
    if not {0, 1} <= os.sched_getaffinity(0):
        raise unittest.SkipTest("needs CPUs 0 and 1")


def allowed(pid, tid):
    with open("/proc/%d/task/%d/status" % (pid, tid)) as f:
        for line in f:
            if line.startswith("Cpus_allowed_list:"):
                return line.split(":", 1)[1].strip()
    return ""


def read_text(path):
    with open(path) as f:
        return f.read().strip()


class Helper:
    """A process of four threads allowed on CPUs 0 and 1, started through `prefix`."""

    def __init__(self, prefix=()):
        self.proc = subprocess.Popen([*prefix, sys.executable, "-c", THREADS],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                     preexec_fn=lambda: os.sched_setaffinity(0, {0, 1}))
        assert self.proc.stdout.readline().strip() == "ready"
        self.pid = self.proc.pid

    def masks(self):
        return {allowed(self.pid, int(t)) for t in os.listdir("/proc/%d/task" % self.pid)}

    def widen(self):
        """Allows every thread CPUs 0 and 1 again."""
        self.proc.stdin.write("\n")
        self.proc.stdin.flush()
        assert self.proc.stdout.readline().strip() == "wide"

    def cgroup(self):
        with open("/proc/%d/cgroup" % self.pid) as f:
            return f.read().strip()

    def stop(self):
        self.proc.kill()
        self.proc.wait()
        self.proc.stdin.close()
        self.proc.stdout.close()


class UnifiedTestCase(unittest.TestCase):
    """Runs daemons and helpers of its own and removes the cgroups and directories it made."""

    def setUp(self):
        subprocess.run(["rm", "-rf", RUNC_STATE, "/run/tarvicd"], check=True)
        os.makedirs(RUNC_STATE)
        self.log = tempfile.TemporaryFile()
        self.daemon = None

    def tearDown(self):
        if self.daemon and self.daemon.poll() is None:
            os.kill(self.daemon.pid, signal.SIGTERM)
            try:
                self.daemon.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.daemon.kill()
                self.daemon.wait()
        self.log.close()

    def daemon_log(self):
        self.log.seek(0)
        return self.log.read().decode("utf-8", "replace")

    def stop_daemon(self):
        if self.daemon and self.daemon.poll() is None:
            os.kill(self.daemon.pid, signal.SIGTERM)
            self.daemon.wait(timeout=20)

    def start_daemon(self, *args, prefix=()):
        self.daemon = subprocess.Popen([*prefix, TARVICD, "--log-level", "debug", *args],
                                       stdout=self.log, stderr=self.log, stdin=subprocess.DEVNULL)
        up = wait_for(lambda: os.path.exists(SOCK) and self.call("get")[0] == 0, 15)
        self.assertTrue(up, "daemon did not come up:\n" + self.daemon_log())

    def call(self, *args):
        r = subprocess.run([CALL, "-s", SOCK, *args], capture_output=True, text=True, timeout=90)
        return r.returncode, r.stdout

    def records(self):
        rc, out = self.call("get")
        self.assertEqual(rc, 0, out)
        return sorted(line.split(":")[0] for line in out.splitlines()[1:])

    def helper(self, prefix=()):
        h = Helper(prefix)
        self.addCleanup(h.stop)
        return h

    def cgroup(self, path):
        """Makes the cgroup directory `path` and any missing parent; all of them are removed at
        the end, after the helpers in them are gone (cleanups run in reverse order)."""
        made = []
        p = path
        while not os.path.isdir(p):
            made.append(p)
            p = os.path.dirname(p)
        for d in reversed(made):
            os.mkdir(d)
            self.addCleanup(self.rmdir_cgroup, d)
        return path

    rmdir_cgroup = staticmethod(e2e_common.rmdir_cgroup)

    def move(self, helper, cgroup):
        with open(os.path.join(cgroup, "cgroup.procs"), "w") as f:
            f.write(str(helper.pid))

    def after_slow_tick(self):
        """Waits until the 5-second pass has just run (a fresh helper is moved off), so that the
        next 4 seconds see only the fast step."""
        probe = self.helper()
        self.assertTrue(wait_for(lambda: probe.masks() == {"0"}, 7 * TIME_SCALE),
                        self.daemon_log())


class UnifiedHostTest(UnifiedTestCase):

    def test_each_layout_is_told_by_what_its_paths_are(self):
        """The hook's available CPUs and the fast step's container cgroups, with the daemon and
        the hook seeing the same layout."""
        rows = [
            ("hybrid host", (), read_text("/sys/fs/cgroup/cpuset/cpuset.cpus")),
            # The cpuset controller is bound to version 1: every online CPU is available.
            ("unified only", UNIFIED_HOST, read_text("/sys/devices/system/cpu/online")),
            ("unified over the hybrid mounts", UNIFIED_OVER_HYBRID,
             read_text("/sys/devices/system/cpu/online")),
        ]
        if UNIFIED_ALONE:
            # The controller is in the unified hierarchy: its root's effective CPUs.
            effective = read_text(UNIFIED + "/cpuset.cpus.effective")
            rows = [("unified host", (), effective),
                    ("unified host, mounted at unified", UNIFIED_HOST, effective)]
        for n, (name, prefix, available) in enumerate(rows):
            with self.subTest(layout=name):
                self.stop_daemon()
                subprocess.run(["rm", "-rf", "/run/tarvicd"], check=True)
                if prefix is UNIFIED_OVER_HYBRID:
                    self.assert_shadowed_mounts_listed(prefix)
                # Walking /proc: kernel events would move the fast step's helpers back as soon
                # as they widen themselves.
                self.start_daemon("--kernel-events=off", prefix=prefix)
                self.check_hook(prefix, "layout%d0123456789" % n, available)
                self.check_fast_step("d%d-%d" % (os.getpid(), n))

    def assert_shadowed_mounts_listed(self, prefix):
        table = subprocess.run([*prefix, "cat", "/proc/self/mountinfo"], capture_output=True,
                               text=True, check=True).stdout
        fields = [line.split() for line in table.splitlines()]
        mounts = [(f[4], f[f.index("-") + 1]) for f in fields]  # (mount point, type)
        self.assertIn(("/sys/fs/cgroup/cpuset", "cgroup"), mounts)
        self.assertIn(("/sys/fs/cgroup/unified", "cgroup2"), mounts)
        self.assertEqual([m for m in mounts if m[0] == "/sys/fs/cgroup"][-1],
                         ("/sys/fs/cgroup", "cgroup2"))

    def check_hook(self, prefix, cid, available):
        os.makedirs(os.path.join(RUNC_STATE, cid))
        b = Bundle(env=["ISOLATION_CORES=1"], cpus="1")
        self.addCleanup(b.close)
        r = run_hook(["--state", "prestart"], state(cid=cid, pid=1, bundle=b.dir), prefix=prefix)
        self.assertEqual(r.rc, 0, r)
        self.assertIn("Isolation done", r.msgs("info"))
        self.assertEqual(r.msgs("error"), [])  # the cpuset and the request agree
        self.assertEqual(isolation_records().get(cid, {}).get("CPUList"), [1])
        b2 = Bundle(env=["ISOLATION_CORES=1-1024"], cpus="1-1024")
        self.addCleanup(b2.close)
        r = run_hook(["--state", "prestart"], state(cid="other", pid=1, bundle=b2.dir),
                     prefix=prefix)
        self.assertEqual(r.rc, 1, r)
        self.assertIn("Isolation Failed with err:requested CPUs are not available - requested "
                      "1-1024, available:" + available, r.msgs("error"))

    def check_fast_step(self, cid):
        scope = self.cgroup("%s/system.slice/docker-%s.scope" % (UNIFIED, cid))
        self.after_slow_tick()
        inside, outside = self.helper(), self.helper()
        self.move(inside, scope)
        self.assertTrue(wait_for(lambda: inside.masks() == {"0"}, 1.5), self.daemon_log())
        self.assertEqual(outside.masks(), {"0-1"})  # left to the 5-second pass

    def test_container_cgroup_patterns_replace_the_built_in_list(self):
        mine = self.cgroup("%s/tarvi-e2e-%d/ctr" % (UNIFIED, os.getpid()))
        scope = self.cgroup("%s/system.slice/docker-d%d.scope" % (UNIFIED, os.getpid()))
        v1like = "/run/tarvi-e2e-v1/ctr"
        os.makedirs(v1like)
        self.addCleanup(subprocess.run, ["rm", "-rf", os.path.dirname(v1like)], check=True)
        self.start_daemon("--container-cgroup", os.path.dirname(mine) + "/*",
                          "--container-cgroup", os.path.dirname(v1like) + "/*",
                          "--kernel-events=off", prefix=UNIFIED_HOST)
        os.makedirs(os.path.join(RUNC_STATE, "c1"))
        self.assertEqual(self.call("create", "c1", "1")[0], 0)
        self.after_slow_tick()
        in_mine, in_tasks, in_scope = self.helper(), self.helper(), self.helper()
        self.move(in_mine, mine)
        self.move(in_scope, scope)
        with open(v1like + "/tasks", "w") as f:
            f.write("".join("%s\n" % t for t in os.listdir("/proc/%d/task" % in_tasks.pid)))
        self.assertTrue(wait_for(lambda: in_mine.masks() == {"0"} and in_tasks.masks() == {"0"},
                                 1.5), self.daemon_log())
        self.assertEqual(in_scope.masks(), {"0-1"})


def scope(unit=None, *properties):
    """Runs "$@" in a transient scope systemd makes under system.slice, as Docker's and
    containerd's systemd cgroup driver does for a container."""
    argv = ["systemd-run", "--scope", "--quiet", "--slice", "system.slice"]
    if unit:
        argv += ["--unit", unit]
    for p in properties:
        argv += ["--property", p]
    return argv + ["--"]


@unittest.skipUnless(UNIFIED_ALONE and SYSTEMD, "needs systemd and the unified hierarchy alone")
class SystemdHostTest(UnifiedTestCase):
    """A host booted by systemd: the cpuset controller in the unified hierarchy, and container
    cgroups that are systemd's scopes."""

    def test_the_hook_in_a_narrower_cpuset_offers_the_hosts_cpus(self):
        available = read_text(UNIFIED + "/cpuset.cpus.effective")
        self.assertEqual(available, read_text("/sys/devices/system/cpu/online"))
        narrow = scope(None, "AllowedCPUs=0")
        # The scope's own effective CPUs: a real cpuset, narrower than the host.
        own = subprocess.run([*narrow, "sh", "-c", "cat /sys/fs/cgroup$(cut -d: -f3 "
                              "/proc/self/cgroup)/cpuset.cpus.effective"],
                             capture_output=True, text=True, check=True).stdout.strip()
        self.assertEqual(own, "0")
        self.start_daemon("--kernel-events=off")
        rows = [  # name, cpuset of the configuration, request, the hook's error or None
            ("own cpuset", "1", "cpuset", None),
            ("every CPU", available, "cpuset", "the container's cpuset %s is every CPU it may "
             "ask for" % available),
            ("more than the host", "1-1024", "1-1024", "requested CPUs are not available - "
             "requested 1-1024, available:" + available),
        ]
        for n, (name, cpus, request, err) in enumerate(rows):
            with self.subTest(row=name):
                cid = "narrow%d0123456789" % n
                os.makedirs(os.path.join(RUNC_STATE, cid))
                b = Bundle(env=["ISOLATION_CORES=" + request], cpus=cpus)
                self.addCleanup(b.close)
                r = run_hook(["--state", "prestart"], state(cid=cid, pid=1, bundle=b.dir),
                             prefix=narrow)
                if err is None:
                    self.assertEqual(r.rc, 0, r)
                    self.assertEqual(isolation_records().get(cid, {}).get("CPUList"), [1])
                else:
                    self.assertEqual(r.rc, 1, r)
                    self.assertTrue(any(err in m for m in r.msgs("error")), r)

    def test_the_fast_step_finds_a_container_in_a_systemd_scope(self):
        cid = "d%d" % os.getpid()
        os.makedirs(os.path.join(RUNC_STATE, "c1"))
        self.start_daemon("--kernel-events=off")
        self.assertEqual(self.call("create", "c1", "1")[0], 0)
        inside = self.helper(scope("docker-%s.scope" % cid))
        outside = self.helper()
        self.assertEqual(inside.cgroup(), "0::/system.slice/docker-%s.scope" % cid)
        self.after_slow_tick()
        self.assertEqual((inside.masks(), outside.masks()), ({"0"}, {"0"}))
        inside.widen()
        outside.widen()
        # Within the half-second steps, before the next 5-second pass.
        self.assertTrue(wait_for(lambda: inside.masks() == {"0"}, 3), self.daemon_log())
        self.assertEqual(outside.masks(), {"0-1"})


class RuntimeRootTest(UnifiedTestCase):

    def test_containerd_state_keeps_a_record(self):
        self.start_daemon()
        os.makedirs("/run/containerd/runc/k8s.io/k1")
        self.addCleanup(subprocess.run, ["rm", "-rf", "/run/containerd"], check=True)
        self.assertEqual(self.call("create", "k1", "1")[0], 0)
        self.assertEqual(self.call("create", "gone")[0], 0)  # no state anywhere, no CPUs
        self.assertTrue(wait_for(lambda: self.records() == ["k1"], 1.5), self.daemon_log())
        time.sleep(1.5)
        self.assertEqual(self.records(), ["k1"])

    def test_runtime_root_option_replaces_the_roots(self):
        root = "/run/tarvi-e2e-root"
        os.makedirs(root + "/c2")
        self.addCleanup(subprocess.run, ["rm", "-rf", root], check=True)
        os.makedirs(os.path.join(RUNC_STATE, "c1"))
        self.start_daemon("--runtime-root", root)
        self.assertEqual(self.call("create", "c1", "1")[0], 0)
        self.assertEqual(self.call("create", "c2")[0], 0)
        self.assertTrue(wait_for(lambda: self.records() == ["c2"], 1.5), self.daemon_log())
        time.sleep(1.5)
        self.assertEqual(self.records(), ["c2"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
