"""Shared by the nodeinfo and tarvictl end-to-end tests: starting tarvicd inside the sandbox,
fixture hosts (fake lscpu/numactl on the daemon's PATH, fixture files mounted over
/proc/cpuinfo and /sys/devices/system/node) and running tarvictl."""

import os
import shutil
import subprocess
import tempfile
import time
import unittest

import e2e_common
from e2e_common import BIN, SOCK, TARVICD

SRC = os.environ.get("TARVI_SRC", os.path.join(os.path.dirname(__file__), "..", ".."))
TARVICTL = os.path.join(BIN, "tarvictl")
TESTDATA = os.path.join(SRC, "plugins", "nodeinfo", "testdata")


def require_sandbox():
    """Skips unless running as root inside tests/e2e/sandbox.sh with both binaries built."""
    e2e_common.require_sandbox(TARVICD, TARVICTL)


def fresh_isolation_host():
    """Skips unless in the sandbox with CPUs 0 and 1; puts the caller back on CPUs 0 and 1,
    whatever an earlier test's daemon left, and empties the run and runc state directories."""
    require_sandbox()
    try:
        os.sched_setaffinity(0, {0, 1})
    except OSError:
        raise unittest.SkipTest("needs CPUs 0 and 1")
    shutil.rmtree("/run/runc", ignore_errors=True)
    shutil.rmtree(e2e_common.RUN_DIR, ignore_errors=True)
    os.makedirs("/run/runc")


def ctl(*args, timeout=120):
    """Runs tarvictl; returns the completed process (text output)."""
    return subprocess.run([TARVICTL, *args], capture_output=True, text=True, timeout=timeout,
                          stdin=subprocess.DEVNULL)


class Daemon(e2e_common.DaemonProcess):
    """One tarvicd serving on `sock`; stopped (by its PID) with stop()."""

    def __init__(self, *args, sock=SOCK, env=None):
        self.sock = sock
        cmd = [TARVICD, *args]
        if sock != SOCK:
            cmd.append("--listen=unix://" + sock)
        super().__init__(cmd, env=env)
        deadline = time.time() + 20
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError("tarvicd ended early:\n" + self.stderr())
            if os.path.exists(sock) and "daemon process started" in self.stderr():
                return
            time.sleep(0.05)
        self.stop()
        raise AssertionError("tarvicd did not start:\n" + self.stderr())


def _which(tool):
    for d in ("/usr/local/bin", "/usr/bin", "/bin"):
        p = os.path.join(d, tool)
        if os.access(p, os.X_OK):
            return p
    raise unittest.SkipTest("no " + tool)


class FixtureHost:
    """A host shaped like plugins/nodeinfo/testdata/<shape>, seen only by a daemon started with
    env(): its PATH holds cat, grep, awk and fake lscpu/numactl programs (left out when
    lscpu=False / numactl=False; lscpu_delay makes its first run that many seconds slow).
    /proc/cpuinfo and /sys/devices/system/node are replaced by
    bind mounts inside the sandbox's own mount namespace until close()."""

    def __init__(self, shape, lscpu=True, numactl=True, hugepages=None, lscpu_delay=0):
        self.dir = tempfile.mkdtemp(prefix="tarvi-host-")
        self.mounts = []
        bindir = os.path.join(self.dir, "bin")
        os.makedirs(bindir)
        for tool in ("cat", "grep", "awk", "sleep"):
            os.symlink(_which(tool), os.path.join(bindir, tool))
        for prog, wanted in (("lscpu", lscpu), ("numactl", numactl)):
            if not wanted:
                continue
            delay = ""
            if prog == "lscpu" and lscpu_delay:
                # Only the first run is slow, so a stopping daemon need not wait long for the
                # call it is still answering.
                marker = os.path.join(self.dir, "slow-once")
                delay = "if [ ! -e %s ]; then : > %s; sleep %s; fi\n" % (marker, marker,
                                                                       lscpu_delay)
            path = os.path.join(bindir, prog)
            with open(path, "w") as f:
                f.write("#!/bin/sh\n%sexec %s '%s'\n" % (delay, _which("cat"),
                                                       os.path.join(TESTDATA, shape, prog)))
            os.chmod(path, 0o755)
        self.path = bindir
        nodes = os.path.join(self.dir, "node")
        os.makedirs(nodes)
        for (node, small, count, free) in hugepages or []:
            d = os.path.join(nodes, "node%d" % node, "hugepages",
                             "hugepages-%skB" % ("2048" if small else "1048576"))
            os.makedirs(d)
            for name, value in (("nr_hugepages", count), ("free_hugepages", free)):
                with open(os.path.join(d, name), "w") as f:
                    f.write("%d\n" % value)
        self._bind(os.path.join(TESTDATA, shape, "cpuinfo"), "/proc/cpuinfo")
        self._bind(nodes, "/sys/devices/system/node")

    def _bind(self, src, dst):
        subprocess.run(["mount", "--bind", src, dst], check=True)
        self.mounts.append(dst)

    def env(self):
        e = dict(os.environ)
        e["PATH"] = self.path
        return e

    def close(self):
        for m in reversed(self.mounts):
            subprocess.run(["umount", m], check=False)
        self.mounts = []
        shutil.rmtree(self.dir, ignore_errors=True)
