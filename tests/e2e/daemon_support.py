"""Starting, watching and stopping tarvicd inside the sandbox (shared by the daemon_* tests)."""

import ast
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

import e2e_common
from e2e_common import BIN, RUN_DIR, SOCK, STATE, TARVICD  # noqa: F401

PROBE = os.path.join(BIN, "tarvi_rpc_probe")

RECORD = re.compile(r'^time=(?P<time>"[^"]*"|\S+) level=(?P<level>\w+) msg=(?P<msg>"(?:[^"\\]|\\.)*"|\S*)')
TIME = re.compile(r'^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{0,8}[1-9])?(Z|[+-]\d\d:\d\d)$')


def require_sandbox(test_case):
    """Skips unless running as root inside tests/e2e/sandbox.sh with the binaries built."""
    e2e_common.require_sandbox(TARVICD)


def unquote(value):
    return ast.literal_eval(value) if value.startswith('"') else value


def records(text):
    """The (level, msg) pairs of key=value log text; non-record lines are skipped."""
    out = []
    for line in text.splitlines():
        m = RECORD.match(line)
        if m:
            out.append((m.group("level"), unquote(m.group("msg"))))
    return out


def first_msg(text, prefix):
    """The message of the first record of `text` that starts with `prefix`, or None."""
    return next((m for _, m in records(text) if m.startswith(prefix)), None)


def fresh_run_dir():
    shutil.rmtree(RUN_DIR, ignore_errors=True)


class Daemon(e2e_common.DaemonProcess):
    """One tarvicd process with its standard error and output captured in files."""

    def __init__(self, *args, env=None, argv=None):
        self.outfile = tempfile.TemporaryFile()
        super().__init__(argv if argv is not None else [TARVICD, *args], env=env,
                         stdout=self.outfile)

    def stdout(self):
        self.outfile.seek(0)
        return self.outfile.read().decode("utf-8", "replace")

    def msgs(self, level=None):
        return [m for (lv, m) in records(self.stderr()) if level is None or lv == level]

    def wait_msg(self, want, timeout=20, level=None):
        """Waits until a record whose message contains `want` was logged; fails if the daemon
        ends first or time runs out."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            if any(want in m for m in self.msgs(level)):
                return
            if self.proc.poll() is not None:
                if any(want in m for m in self.msgs(level)):
                    return
                raise AssertionError("tarvicd ended (%s) before logging %r:\n%s"
                                     % (self.proc.returncode, want, self.stderr()))
            time.sleep(0.05)
        raise AssertionError("no record %r within %ss:\n%s" % (want, timeout, self.stderr()))

    def wait_started(self):
        self.wait_msg("daemon process started: Success!")

    def wait_exit(self, timeout=20):
        return self.proc.wait(timeout=timeout)

    def send(self, sig):
        if self.proc.poll() is None:
            os.kill(self.pid, sig)

    def stop(self, sig=signal.SIGTERM):
        self.send(sig)
        return self.wait_exit()

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.close()
        self.outfile.close()


def run_tarvicd(*args, timeout=30, env=None):
    """Runs tarvicd to its end; returns (status, stdout, stderr)."""
    p = subprocess.run([TARVICD, *args], capture_output=True, timeout=timeout, env=env,
                       stdin=subprocess.DEVNULL)
    return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")


def probe(target, method):
    """Calls one RPC method; returns (status code, message)."""
    out = subprocess.run([PROBE, target, method], capture_output=True, timeout=30, check=True)
    code, _, msg = out.stdout.decode().rstrip("\n").partition(" ")
    return int(code), msg


class DaemonTestCase(unittest.TestCase):
    """Kills any daemon a test left running (only the ones it started)."""

    def setUp(self):
        require_sandbox(self)
        self.daemons = []

    def tearDown(self):
        for d in self.daemons:
            d.kill()

    def start(self, *args, **kw):
        d = Daemon(*args, **kw)
        self.daemons.append(d)
        return d
