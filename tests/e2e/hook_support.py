"""Running tarvigrip and tarvicd inside the sandbox (shared by hook_test and runc_test)."""

import ast
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

import e2e_common
from e2e_common import BIN, RUN_DIR, SOCK, TARVICD, wait_for  # noqa: F401
from e2e_common import STATE as STATE_FILE

HOOK = os.path.join(BIN, "tarvigrip")
RUNC_STATE = "/run/runc"
USAGE = ("Usage of {}:\n  -state string\n"
         "    \tset docker hook state mode: prestart or poststop\n"
         "  -cpus-outside-cpuset string\n"
         "    \ta CPU list naming a CPU outside the container's cpuset (or a container without "
         "one): log, or refuse to start the container (default \"log\")\n"
         "  -daemon-down string\n"
         "    \ta container that asks while tarvicd cannot be reached: start it unisolated, or "
         "refuse to start it (default \"start\")\n"
         "  -dial-timeout string\n"
         "    \thow long to wait for tarvicd, e.g. 60s or 1m30s (default \"60s\")\n"
         "  -settings string\n"
         "    \tthe node's settings: -cpus-outside-cpuset, -daemon-down and -dial-timeout, one "
         "a line, each overridden by this command line; \"\" reads none (default "
         "\"/etc/tarvic/tarvigrip.args\")\n")
ID = "4f3c2a1b9d8e7f60a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718"

PAIR = re.compile(r'(\w+)=("(?:[^"\\]|\\.)*"|\S*)')


def require_sandbox():
    """Skips unless running as root inside tests/e2e/sandbox.sh with the binaries built."""
    e2e_common.require_sandbox(HOOK, TARVICD)


def parse_records(text):
    """Each key=value line as a dict (values unquoted), in order; other lines are skipped."""
    out = []
    for line in text.splitlines():
        if not line.startswith("time="):
            continue
        rec = {}
        for key, value in PAIR.findall(line):
            rec[key] = ast.literal_eval(value) if value.startswith('"') else value
        rec["line"] = line
        out.append(rec)
    return out


class Run:
    """The outcome of one hook run."""

    def __init__(self, proc, elapsed):
        self.rc = proc.returncode
        self.stdout = proc.stdout
        self.stderr = proc.stderr
        self.elapsed = elapsed
        self.records = parse_records(proc.stderr)

    def msgs(self, level=None):
        return [r["msg"] for r in self.records if level is None or r["level"] == level]

    def find(self, msg):
        """The first record whose message is `msg`, or None."""
        return next((r for r in self.records if r["msg"] == msg), None)

    def __repr__(self):
        return "rc=%s stderr=%r" % (self.rc, self.stderr)


def run_hook(args, stdin, cwd=None, timeout=120, prefix=(), preexec_fn=None, hook=HOOK):
    start = time.monotonic()
    proc = subprocess.run([*prefix, hook, *args], input=stdin, capture_output=True, text=True,
                          cwd=cwd, timeout=timeout, preexec_fn=preexec_fn)
    return Run(proc, time.monotonic() - start)


def state(cid=ID, pid=None, bundle=None, **extra):
    """An OCI state as the engine writes it; members set to None are left out."""
    s = {"ociVersion": "1.0.2", "id": cid, "status": "creating", "pid": pid, "bundle": bundle}
    s.update(extra)
    return json.dumps({k: v for k, v in s.items() if v is not None})


class Bundle:
    """A temporary bundle directory holding config.json."""

    def __init__(self, env=None, cpus=None, mems=None, raw=None):
        self.dir = tempfile.mkdtemp(prefix="hook-bundle-")
        if raw is not None:
            text = raw
        else:
            spec = {"ociVersion": "1.0.2", "process": {"env": env or [], "args": ["sh"]}}
            cpu = {k: v for k, v in (("cpus", cpus), ("mems", mems)) if v is not None}
            if cpu:
                spec["linux"] = {"resources": {"cpu": cpu}}
            text = json.dumps(spec)
        with open(os.path.join(self.dir, "config.json"), "w") as f:
            f.write(text)

    def close(self):
        shutil.rmtree(self.dir, ignore_errors=True)


def available_cpus():
    """The root cpuset's CPU list text and its highest CPU."""
    with open("/sys/fs/cgroup/cpuset/cpuset.cpus") as f:
        text = f.read().strip()
    high = max(int(item.split("-")[-1]) for item in text.split(","))
    return text, high


def allowed_cpus(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("Cpus_allowed_list:"):
                return line.split(":", 1)[1].strip()
    return ""


def isolation_records():
    """The cpuiso member of the daemon's state file ({} when absent). A file caught while the
    daemon rewrites it is read again."""
    for _ in range(50):
        try:
            with open(STATE_FILE) as f:
                return json.load(f).get("cpuiso") or {}
        except FileNotFoundError:
            return {}
        except (OSError, ValueError):
            time.sleep(0.01)
    return {}


class Daemon(e2e_common.DaemonProcess):
    """One tarvicd with the default socket, logging at debug."""

    def __init__(self):
        super().__init__([TARVICD, "--log-level", "debug"])
        if not wait_for(lambda: os.path.exists(SOCK)):
            self.stop()
            raise RuntimeError("tarvicd did not create its socket")

    def log(self):
        return self.stderr()

    def stop(self):
        super().stop(timeout=15)


class Sleeper:
    """A task of our own outside any container whose CPU mask the daemon changes."""

    def __init__(self):
        self.proc = subprocess.Popen(["sleep", "600"])

    def cpus(self):
        return allowed_cpus(self.proc.pid)

    def stop(self):
        self.proc.kill()
        self.proc.wait()


class SyslogServer:
    """A datagram socket standing in for the system log."""

    def __init__(self, path):
        self.path = path
        if os.path.exists(path):
            os.unlink(path)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(path)
        self.sock.settimeout(0.2)

    def messages(self):
        """Every datagram received so far."""
        out = []
        while True:
            try:
                out.append(self.sock.recv(65536).decode("utf-8", "replace"))
            except socket.timeout:
                return out

    def close(self):
        self.sock.close()
        if os.path.exists(self.path):
            os.unlink(self.path)
