"""What every end-to-end test shares: the built binaries, the daemon's fixed paths inside the
sandbox, the sandbox check, polling, and one tarvicd process with its standard error kept."""

import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

BIN = os.environ.get("TARVI_BIN", "")
TARVICD = os.path.join(BIN, "tarvicd")
RUN_DIR = "/run/tarvicd"
SOCK = RUN_DIR + "/tarvicd.sock"
STATE = RUN_DIR + "/runtime.json"
# How much slower than the machine's own the time bounds may be: a guest whose every
# instruction is emulated sets it.
TIME_SCALE = float(os.environ.get("TARVI_E2E_TIME_SCALE", "1"))


def require_sandbox(*binaries):
    """Skips unless running as root inside tests/e2e/sandbox.sh with the binaries built."""
    if os.environ.get("TARVI_SANDBOX") != "1" or os.geteuid() != 0:
        raise unittest.SkipTest("needs root inside tests/e2e/sandbox.sh")
    for b in binaries:
        if not os.access(b, os.X_OK):
            raise unittest.SkipTest(b + " not built (TARVI_BIN)")


def as_nobody():
    """A preexec_fn: the child runs as user and group nobody."""
    os.setgroups([])
    os.setgid(65534)
    os.setuid(65534)


def reachable_copy(test_case, program):
    """A copy of `program` that every user can run, in a directory of mode 0755 under /tmp that
    is removed when the test ends: the build tree may lie where only root can reach it (a clone
    under /root)."""
    d = tempfile.mkdtemp(prefix="tarvi-e2e-bin-", dir="/tmp")
    test_case.addCleanup(shutil.rmtree, d, True)
    os.chmod(d, 0o755)
    copy = os.path.join(d, os.path.basename(program))
    shutil.copyfile(program, copy)
    os.chmod(copy, 0o755)
    return copy


def report(key, value):
    """Adds "key value" to the file TARVI_E2E_REPORT names, where a run collects the figures it
    shows per kernel; nothing without it."""
    path = os.environ.get("TARVI_E2E_REPORT")
    if path:
        with open(path, "a") as f:
            f.write("%s %s\n" % (key, value))


def wait_for(cond, timeout=10, step=0.02):
    """Polls cond until it is true or time runs out; returns its last answer."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if cond():
            return True
        time.sleep(step)
    return cond()


CPUSET_V1 = "/sys/fs/cgroup/cpuset"  # the machine's version 1 cpuset hierarchy
UNIFIED = "/sys/fs/cgroup/unified"  # cgroup2 beside it


def cpuset_root():
    """Where a test makes cpusets: the version 1 cpuset hierarchy, else the unified one where it
    offers the cpuset controller (a kernel built without version 1 cpusets, as Debian 13's);
    skips the test when neither does."""
    if os.path.isfile(CPUSET_V1 + "/cpuset.cpus"):
        return CPUSET_V1
    try:
        with open(UNIFIED + "/cgroup.controllers") as f:
            if "cpuset" in f.read().split():
                return UNIFIED
    except OSError:
        pass
    raise unittest.SkipTest("no cpuset hierarchy at %s or %s" % (CPUSET_V1, UNIFIED))


def make_cpuset(test_case, path, cpus):
    """Makes the cpuset cgroup `path` (under cpuset_root(); removed at the end) allowed on
    `cpus`: on version 1 with every memory node of its parent, on cgroup2 with the controller
    handed down by its parent."""
    parent = os.path.dirname(path)
    unified = path.startswith(UNIFIED + "/")
    if unified:
        with open(parent + "/cgroup.subtree_control", "w") as f:
            f.write("+cpuset")
    os.mkdir(path)
    test_case.addCleanup(rmdir_cgroup, path)
    if not unified:
        with open(parent + "/cpuset.mems") as f:
            mems = f.read().strip()
        with open(path + "/cpuset.mems", "w") as f:
            f.write(mems)
    with open(path + "/cpuset.cpus", "w") as f:
        f.write(cpus)


def rmdir_cgroup(path):
    """Removes a cgroup directory, which stays busy for a moment after its last task has been
    reaped."""
    for _ in range(100):
        try:
            os.rmdir(path)
            return
        except OSError:
            time.sleep(0.02)
    os.rmdir(path)


class DaemonProcess:
    """One tarvicd (or `argv`) started by this test; standard error kept in a file whose text
    stays readable after stop()."""

    def __init__(self, argv, env=None, stdout=subprocess.DEVNULL):
        self.errfile = tempfile.TemporaryFile()
        self.saved = None
        self.proc = subprocess.Popen(argv, stdout=stdout, stderr=self.errfile,
                                     stdin=subprocess.DEVNULL, env=env)
        self.pid = self.proc.pid

    def stderr(self):
        if self.saved is not None:
            return self.saved
        self.errfile.seek(0)
        return self.errfile.read().decode("utf-8", "replace")

    def stop(self, sig=signal.SIGTERM, timeout=20):
        """Signals the daemon (by its PID) and waits for it, killing it when it hangs; returns
        its exit status."""
        if self.proc.poll() is None:
            os.kill(self.pid, sig)
            try:
                self.proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.close()
        return self.proc.returncode

    def close(self):
        if self.saved is None:
            self.saved = self.stderr()
            self.errfile.close()
