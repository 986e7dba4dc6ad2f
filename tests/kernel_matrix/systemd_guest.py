"""What an operator does on a systemd host, run inside a kernel-matrix guest whose PID 1 is
systemd (scripts/kernel_matrix.sh, tarvi.layout=systemd): the .deb installed with apt, the daemon
started by its own unit, a record held across `systemctl restart tarvicd`, then `apt remove` and
`apt purge`, after which nothing of the package is left on the root or under /run; then the
unified-hierarchy end-to-end cases against a real cpuset controller. Each step prints its time;
the guest's overlay exposes its upper layer at UPPER, which holds every file the guest changed.
Prints "tarvi-matrix <key> <value>" lines for the matrix's table. Usage: called by guest.py."""

import glob
import os
import subprocess
import sys
import tempfile
import time
import unittest

UPPER = "/var/lib/kernel-matrix/rw/upper"
LOWER = "/var/lib/kernel-matrix/lower"
CGROUP = "/sys/fs/cgroup"
# Bookkeeping an installation and removal legitimately change: dpkg's and apt's state and logs,
# caches, the job's own files.
BOOKKEEPING = ("var/log/", "var/cache/", "var/lib/apt/", "var/lib/dpkg/", "tmp/", "var/tmp/",
               "root/", "var/lib/kernel-matrix/", "etc/ld.so.cache")


def say(key, value):
    print("tarvi-matrix %s %s" % (key, value), flush=True)


def log(text):
    print("systemd-guest: " + text, flush=True)


def run(*argv, check=True):
    """Runs argv, echoing it and its output; its standard output."""
    log("$ " + " ".join(argv))
    r = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                       stdin=subprocess.DEVNULL)
    sys.stdout.write(r.stdout)
    if check and r.returncode != 0:
        raise AssertionError("%s: exit status %d" % (" ".join(argv), r.returncode))
    return r.stdout


def wait_for(cond, timeout):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if cond():
            return True
        time.sleep(0.1)
    return cond()


def layout():
    """The init system and the cgroup layout the guest runs, in words."""
    with open("/proc/1/comm") as f:
        init = f.read().strip()
    mounts = {}
    with open("/proc/self/mounts") as f:
        for line in f:
            fields = line.split()
            mounts[fields[1]] = fields[2]
    if mounts.get(CGROUP) == "cgroup2":
        with open(CGROUP + "/cgroup.controllers") as f:
            cpuset = "cpuset" in f.read().split()
        cgroups = "cgroup2 with cpuset" if cpuset else "cgroup2 without cpuset"
    else:
        cgroups = "hybrid cgroups"
    return "%s, %s" % (init, cgroups)


def allowed(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("Cpus_allowed_list:"):
                return line.split(":", 1)[1].strip()
    return ""


def changed_files():
    """Every path the guest has written or deleted on its root, relative to it."""
    out = set()
    for d, dirs, files in os.walk(UPPER):
        for name in dirs + files:
            out.add(os.path.relpath(os.path.join(d, name), UPPER))
    return out


def under_run():
    """The paths under /run that name the package or its programs."""
    out = []
    for d, dirs, files in os.walk("/run"):
        out += [os.path.join(d, n) for n in dirs + files if "tarvic" in n or "tarvigrip" in n]
    return sorted(out)


def leftovers(before, after, skip):
    """The paths written since `before` that are not bookkeeping or under `skip`, and any that
    name the package; a directory of the shared root that a write below it copied up is none."""
    left = []
    for p in sorted(after - before):
        if os.path.isdir(os.path.join(LOWER, p)) and os.path.isdir(os.path.join("/", p)):
            continue
        if "tarvi" in p or not (p.startswith(BOOKKEEPING) or p.startswith(skip)):
            left.append(p)
    return left


def package_deb(build):
    """The .deb CI built (TARVI_DEB), else one built here from the build tree."""
    deb = os.environ.get("TARVI_DEB", "")
    if deb:
        return deb
    out = tempfile.mkdtemp(prefix="tarvi-deb-")
    run("cpack", "-G", "DEB", "-B", out, "--config", os.path.join(build, "CPackConfig.cmake"))
    return glob.glob(out + "/tarvic_*.deb")[0]


class Operator:
    """The package's life on the guest, step by step; each step raises on a fault."""

    def __init__(self, build, skip):
        self.build = build
        self.skip = skip
        self.helper = None

    def install(self):
        self.deb = package_deb(self.build)
        self.files_before = changed_files()
        self.run_before = under_run()
        run("apt", "install", "-y", self.deb)
        run("dpkg", "-s", "tarvic")

    def start(self):
        run("systemctl", "enable", "--now", "tarvicd")
        assert run("systemctl", "is-active", "tarvicd").strip() == "active"
        assert run("systemctl", "show", "-p", "Type", "tarvicd").strip() == "Type=notify"
        assert os.path.exists("/run/tarvicd/tarvicd.sock"), "no socket"
        self.helper = subprocess.Popen(["sleep", "3600"])

    def main_pid(self):
        return int(run("systemctl", "show", "-p", "MainPID", "--value", "tarvicd"))

    def hold(self):
        run("tarvictl", "isolation", "create", "--manual", "matrix", "1")
        assert run("tarvictl", "isolation", "list").split() == ["matrix", "1", "manual"]
        assert wait_for(lambda: allowed(self.helper.pid) == "0", 10), allowed(self.helper.pid)
        assert allowed(1) == "0", "init: " + allowed(1)
        run("tarvictl", "isolation", "status")
        run("tarvictl", "isolation", "check")

    def restart(self):
        pid = self.main_pid()
        run("systemctl", "restart", "tarvicd")
        assert self.main_pid() not in (0, pid), "the daemon did not restart"
        assert run("tarvictl", "isolation", "list").split() == ["matrix", "1", "manual"]
        # The restart neither gave the CPU back nor widened anyone.
        assert allowed(self.helper.pid) == "0", allowed(self.helper.pid)
        assert allowed(1) == "0", "init: " + allowed(1)

    def destroy(self):
        run("tarvictl", "isolation", "destroy", "matrix")
        assert run("tarvictl", "isolation", "list").strip() == ""
        assert wait_for(lambda: allowed(self.helper.pid) == "0-1", 10), allowed(self.helper.pid)
        self.helper.kill()
        self.helper.wait()

    def remove(self):
        run("apt", "remove", "-y", "tarvic")
        assert run("systemctl", "is-active", "tarvicd", check=False).strip() != "active"
        for f in ("/usr/bin/tarvicd", "/usr/lib/systemd/system/tarvicd.service"):
            assert not os.path.exists(f), f + " left after remove"
        assert not os.path.exists("/run/tarvicd/tarvicd.sock"), "socket left after remove"

    def purge(self):
        run("apt", "purge", "-y", "tarvic")
        left = leftovers(self.files_before, changed_files(), self.skip)
        assert not left, "left on the root after purge: %s" % left
        run_after = under_run()
        assert run_after == self.run_before, "left under /run after purge: %s" % run_after


class TimedResult(unittest.TextTestResult):
    """Prints each case's time after its verdict."""

    def startTest(self, test):
        self.t0 = time.monotonic()
        super().startTest(test)

    def stopTest(self, test):
        super().stopTest(test)
        self.stream.write("  (%.1fs)\n" % (time.monotonic() - self.t0))
        self.stream.flush()


def cpuset_cases(bin_dir):
    """The unified-hierarchy cases against the real cpuset controller; whether all passed."""
    os.environ.update(TARVI_BIN=bin_dir)
    suite = unittest.defaultTestLoader.loadTestsFromNames(["unified_test.SystemdHostTest"])
    result = unittest.TextTestRunner(stream=sys.stdout, verbosity=2,
                                     resultclass=TimedResult).run(suite)
    bad = result.failures + result.errors + result.skipped
    return result.testsRun - len(bad), [str(t) for t, _ in bad]


def main(build, src):
    say("layout", layout())
    op = Operator(build, tuple(os.path.relpath(d, "/") + "/" for d in (build, src)))
    steps = [("package installed", op.install), ("unit started", op.start),
             ("record held", op.hold), ("restart keeps the record", op.restart),
             ("destroyed", op.destroy), ("removed", op.remove), ("purged, nothing left", op.purge)]
    passed, bad, ran = 0, [], []
    started = time.monotonic()
    for name, step in steps:
        t0 = time.monotonic()
        try:
            step()
        except Exception as e:  # a failed step ends the package's life here
            log("step %s: FAILED after %.1fs: %s" % (name, time.monotonic() - t0, e))
            bad.append(name)
            break
        passed += 1
        log("step %s: ok in %.1fs" % (name, time.monotonic() - t0))
    if not bad:
        ran.append("deb, unit, restart with record, remove+purge")
    t0 = time.monotonic()
    n, failed = cpuset_cases(os.path.join(build, "bin"))
    log("step v2 cpuset cases: %d passed, %d not, in %.1fs" % (n, len(failed), time.monotonic() - t0))
    passed += n
    bad += failed
    if n and not failed:
        ran.append("v2 cpuset cases")
    log("all steps in %.1fs" % (time.monotonic() - started))
    say("ran", ", ".join(ran))
    say("cases", "%d/%d" % (passed, passed + len(bad)))
    for name in bad:
        say("failed", name)
    return 1 if bad else 0
