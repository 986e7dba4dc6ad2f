"""tarvicd's one listener: the Unix socket, TCP and socket activation."""

import os
import select
import socket
import stat
import subprocess
import sys
import tempfile
import time
import unittest

from daemon_support import (BIN, RUN_DIR, SOCK, TARVICD, DaemonTestCase, fresh_run_dir, probe,
                            records, run_tarvicd)
from isolation_ctl_test import free_port

# The bound on a client's half of the HTTP/2 handshake.
HANDSHAKE_BOUND = 5.0
PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
SETTINGS = b"\0\0\0\x04\0\0\0\0\0"
SETTINGS_ACK = b"\0\0\0\x04\x01\0\0\0\0"
PING = b"\0\0\x08\x06\0\0\0\0\0pingpong"

# Execs tarvicd (argv[2:]) as a service manager would after socket activation: the listening
# Unix sockets named in argv[1] (comma-separated; "pipe" for a descriptor that is no socket) on
# descriptors 3.., LISTEN_PID naming the exec'd process itself.
LAUNCHER = r"""
import os, socket, sys
fds = []
for spec in sys.argv[1].split(","):
    if spec == "pipe":
        fds.append(os.pipe()[0])
        continue
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.bind(spec)
    s.listen(16)
    fds.append(s.detach())
moved = [os.dup(fd) for fd in fds]
for i, fd in enumerate(moved):
    os.dup2(fd, 3 + i)
env = dict(os.environ, LISTEN_FDS=str(len(fds)), LISTEN_FDNAMES=":".join("n%d" % i for i in range(len(fds))))
env["LISTEN_PID"] = os.environ.get("FAKE_LISTEN_PID", str(os.getpid()))
os.execve(sys.argv[2], sys.argv[2:], env)
"""


def fatal(stderr):
    return [m for lv, m in records(stderr) if lv == "fatal"]


def await_frame(conn, ftype, flags, timeout=5):
    """Reads HTTP/2 frames until one of `ftype` with `flags` arrives (True), the peer closes or
    time runs out (False)."""
    buf = b""
    deadline = time.monotonic() + timeout
    while True:
        while len(buf) >= 9:
            length = int.from_bytes(buf[:3], "big")
            if len(buf) < 9 + length:
                break
            if buf[3] == ftype and buf[4] == flags:
                return True
            buf = buf[9 + length:]
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([conn], [], [], left)[0]:
            return False
        chunk = conn.recv(4096)
        if not chunk:
            return False
        buf += chunk


def closed_after(conn, since, limit):
    """Seconds from `since` until the peer closes `conn`, or None after `limit` seconds."""
    while True:
        left = since + limit - time.monotonic()
        if left <= 0 or not select.select([conn], [], [], left)[0]:
            return None
        try:
            if not conn.recv(4096):
                return time.monotonic() - since
        except ConnectionResetError:
            return time.monotonic() - since


class DaemonListenTest(DaemonTestCase):
    def activated(self, sockets, *args, env=None):
        argv = [sys.executable, "-c", LAUNCHER, ",".join(sockets), TARVICD, *args]
        return self.start(argv=argv, env=env)

    def test_stale_socket_file_is_replaced(self):
        os.makedirs(RUN_DIR, exist_ok=True)
        with open(SOCK, "w") as f:
            f.write("stale")
        d = self.start()
        d.wait_started()
        self.assertTrue(stat.S_ISSOCK(os.stat(SOCK).st_mode))
        self.assertEqual(d.stop(), 0)

    def test_directory_at_socket_path_fails(self):
        os.makedirs(SOCK, exist_ok=True)
        try:
            status, _, err = run_tarvicd()
            self.assertEqual(status, 1)
            self.assertEqual(fatal(err), ["can't create unix socket %s: is a directory" % SOCK])
        finally:
            os.rmdir(SOCK)

    def test_socket_in_a_missing_directory_fails(self):
        status, _, err = run_tarvicd("--listen", "unix:///nonexistent-dir/x.sock")
        self.assertEqual(status, 1)
        self.assertEqual(len(fatal(err)), 1)
        self.assertTrue(fatal(err)[0].startswith(
            "can't create unix socket /nonexistent-dir/x.sock: "), err)

    def test_unix_socket_elsewhere(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "d.sock")
            d = self.start("-l", "unix://" + path)
            d.wait_started()
            self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o660)
            code, msg = probe("unix:" + path, "get")
            self.assertNotEqual(code, 14, msg)
            self.assertEqual(d.stop(), 0)
            self.assertFalse(os.path.exists(path))

    def test_tcp(self):
        port = free_port()
        d = self.start("--listen=tcp://127.0.0.1:%d" % port)
        d.wait_started()
        code, msg = probe("127.0.0.1:%d" % port, "get")
        self.assertNotEqual(code, 14, msg)  # reached the server
        self.assertEqual(d.stop(), 0)
        code, _ = probe("127.0.0.1:%d" % port, "get")
        self.assertEqual(code, 14)  # nothing listens any more

    def test_tcp_port_in_use(self):
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        s.listen()
        port = s.getsockname()[1]
        status, _, err = run_tarvicd("--listen", "tcp://127.0.0.1:%d" % port)
        s.close()
        self.assertEqual(status, 1)
        self.assertEqual(fatal(err), ["listen tcp 127.0.0.1:%d: bind: address already in use"
                                      % port])

    def test_socket_activation_by_number_uses_that_socket_alone(self):
        with tempfile.TemporaryDirectory() as tmp:
            a, b = os.path.join(tmp, "a.sock"), os.path.join(tmp, "b.sock")
            d = self.activated([a, b], "--listen", "fd://4")
            d.wait_started()
            code, msg = probe("unix:" + b, "get")
            self.assertNotEqual(code, 14, msg)
            code, _ = probe("unix:" + a, "get")
            self.assertEqual(code, 14)  # descriptor 3 was closed
            self.assertEqual(d.stop(), 0)

    def test_socket_activation_of_one_socket(self):
        with tempfile.TemporaryDirectory() as tmp:
            a = os.path.join(tmp, "a.sock")
            d = self.activated([a], "--listen", "fd://")
            d.wait_started()
            code, msg = probe("unix:" + a, "get")
            self.assertNotEqual(code, 14, msg)
            self.assertEqual(d.stop(), 0)

    def test_socket_activation_failures(self):
        cases = [
            ("two sockets, all", ["a", "b"], "fd://", None, "size of listeners should be 1"),
            ("not a socket", ["a", "pipe"], "fd://4", None,
             "failed to listen on systemd activated file: fd 4"),
            ("only descriptor cannot serve", ["pipe"], "fd://", None,
             "failed to listen on systemd activated file: fd 3"),
            ("too few", ["a"], "fd://5", None,
             "too few socket activated files passed in by systemd"),
            ("not a number", ["a"], "fd://x", None,
             "failed to parse systemd fd address: should be a number: x"),
            ("below 3", ["a"], "fd://1", None, "invalid systemd fd address: 1 is below 3"),
            ("another process", ["a"], "fd://", "1",
             "no sockets found via socket activation: make sure the service was started by "
             "systemd"),
        ]
        for name, socks, listen, pid, want in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as tmp:
                paths = [s if s == "pipe" else os.path.join(tmp, s + ".sock") for s in socks]
                env = dict(os.environ)
                if pid:
                    env["FAKE_LISTEN_PID"] = pid
                d = self.activated(paths, "--listen", listen, env=env)
                self.assertEqual(d.wait_exit(), 1, d.stderr())
                self.assertEqual(fatal(d.stderr()), [want])

    def test_no_activation_at_all(self):
        status, _, err = run_tarvicd("--listen", "fd://")
        self.assertEqual(status, 1)
        self.assertEqual(fatal(err), ["no sockets found via socket activation: make sure the "
                                      "service was started by systemd"])

    def test_stalled_handshakes_are_closed_while_others_are_served(self):
        d = self.start()
        d.wait_started()
        # A client that completes its handshake, then stays idle past the bound.
        idle = socket.socket(socket.AF_UNIX)
        idle.connect(SOCK)
        idle.sendall(PREFACE + SETTINGS)
        self.assertTrue(await_frame(idle, 0x4, 0x0), "no SETTINGS from the daemon")
        idle.sendall(SETTINGS_ACK)

        start = time.monotonic()
        stalled = []
        for i in range(50):
            s = socket.socket(socket.AF_UNIX)
            s.connect(SOCK)
            if i % 2 == 0:
                s.sendall(PREFACE[:16])  # "PRI * HTTP/2.0\r\n"
            stalled.append(s)
        # Meanwhile a normal client is served, at once.
        t = time.monotonic()
        p = subprocess.run([os.path.join(BIN, "tarvictl"), "isolation", "list"],
                           capture_output=True, text=True, timeout=30)
        served = time.monotonic() - t
        self.assertEqual((p.returncode, p.stdout, p.stderr), (0, "", ""))
        self.assertLess(served, 2.0)
        for s in stalled:
            after = closed_after(s, start, HANDSHAKE_BOUND + 5)
            s.close()
            self.assertIsNotNone(after, "a stalled connection is still open")
            self.assertGreaterEqual(after, HANDSHAKE_BOUND - 0.5)
            self.assertLess(after, HANDSHAKE_BOUND + 2.0)

        time.sleep(1)
        idle.sendall(PING)
        self.assertTrue(await_frame(idle, 0x6, 0x1), "the idle client no longer gets answers")
        idle.close()
        self.assertEqual(d.stop(), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
