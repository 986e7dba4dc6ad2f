"""What the sandboxed Python benchmarks share: the built daemon started and stopped by PID, host
load, the daemon's metrics, and the IRQ values a run may change, saved and written back."""

import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

# The IRQ values a run may change are saved and written back as the end-to-end tests do it.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests",
                                "e2e"))
from saved_irqs import SavedIrqs  # noqa: E402,F401

BIN = os.environ.get("TARVI_BIN", "")
SOCK = "/run/tarvicd/tarvicd.sock"
SAMPLE = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})?\s+(\S+)$')


def require_sandbox():
    """Exits unless running as root inside tests/e2e/sandbox.sh."""
    if os.environ.get("TARVI_SANDBOX") != "1" or os.geteuid() != 0:
        sys.exit("this benchmark changes CPU masks: run it through its run.sh (sandbox)")


def wait_for(cond, timeout=10.0, step=0.02):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if cond():
            return True
        time.sleep(step)
    return cond()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def stop(proc, sig=signal.SIGTERM, timeout=15):
    """Ends a process this benchmark started, by its PID; SIGKILL when it does not go."""
    if proc is None or proc.poll() is not None:
        return
    proc.send_signal(sig)
    try:
        proc.wait(timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


class Daemon:
    """The built tarvicd with `args` and a metrics endpoint; its log in a scratch file. `env`
    adds to the environment it inherits."""

    def __init__(self, *args, env=None):
        self.port = free_port()
        self.log = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(
            [os.path.join(BIN, "tarvicd"), "--metrics-listen", "127.0.0.1:%d" % self.port, *args],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=self.log,
            env={**os.environ, **(env or {})})
        if not wait_for(lambda: os.path.exists(SOCK) or self.proc.poll() is not None):
            self.stop()
            raise RuntimeError("tarvicd did not create its socket")
        if self.proc.poll() is not None:
            raise RuntimeError("tarvicd ended: " + self.text())

    def metrics(self):
        """{(name, labels): value} the daemon serves now; {} when it does not answer."""
        try:
            with urllib.request.urlopen("http://127.0.0.1:%d/metrics" % self.port, timeout=5) as r:
                text = r.read().decode()
        except OSError:
            return {}
        out = {}
        for line in text.splitlines():
            m = SAMPLE.match(line)
            if m and not line.startswith("#"):
                out[(m.group(1), m.group(2) or "")] = float(m.group(3))
        return out

    def text(self):
        self.log.seek(0)
        return self.log.read().decode(errors="replace")

    def stop(self):
        stop(self.proc)
        if os.path.exists(SOCK):
            os.unlink(SOCK)


def fresh_host():
    """Puts this process back on every CPU, whatever an earlier daemon left, and empties the
    daemon's and runc's state directories."""
    os.sched_setaffinity(0, range(os.cpu_count()))
    shutil.rmtree("/run/tarvicd", ignore_errors=True)
    shutil.rmtree("/run/runc", ignore_errors=True)
    os.makedirs("/run/runc")


def ctl(*args):
    """Runs the built tarvictl; raises with its output when it fails."""
    p = subprocess.run([os.path.join(BIN, "tarvictl"), *args], capture_output=True, text=True,
                       timeout=120, stdin=subprocess.DEVNULL)
    if p.returncode != 0:
        raise RuntimeError("tarvictl %s: %s%s" % (" ".join(args), p.stdout, p.stderr))
    return p.stdout


def hold(name, cpu):
    """A record `name` holding `cpu`, kept by the sweep as long as its runc state directory
    exists."""
    os.makedirs(os.path.join("/run/runc", name), exist_ok=True)
    ctl("isolation", "create", name, str(cpu))


def cpu_load(cpus):
    """stress-ng with one CPU worker per CPU; stop() it by PID."""
    return subprocess.Popen(["stress-ng", "--cpu", str(cpus), "--quiet"],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, start_new_session=True)


def stop_group(proc):
    """Ends a process started in a session of its own together with the workers it forked."""
    if proc is None or proc.poll() is not None:
        return
    os.killpg(proc.pid, signal.SIGTERM)
    try:
        proc.wait(15)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()


def reap():
    """Reaps the ended tasks left to this process: in the sandbox it is PID 1, and a container's
    first process ends as its child once runc is gone."""
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


def quantile(xs, q):
    """The value at fraction q of the sorted xs."""
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(q * len(xs)))]
