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


def wait_for(cond, timeout=10, step=0.02):
    """Polls cond until it is true or time runs out; returns its last answer."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if cond():
            return True
        time.sleep(step)
    return cond()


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
