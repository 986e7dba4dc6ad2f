"""Who may call tarvicd: root and, with --socket-group, that group's members on the Unix socket;
a TCP listener announced as unauthenticated. The callers run as an unprivileged user."""

import os
import re
import shutil
import stat
import subprocess
import tempfile
import unittest

from daemon_support import (PROBE, RUN_DIR, SOCK, DaemonTestCase, records, run_tarvicd)
from isolation_ctl_test import free_port

NOBODY = 65534
GROUP = 4242  # a GID no user of the sandbox has; members are made by the test's own calls


def probe_as(target, uid, gid, groups=()):
    """Calls GetCPUIsolationInfo as `uid`:`gid` with supplementary `groups`; (code, message)."""
    out = subprocess.run([PROBE, target, "get"], capture_output=True, text=True, timeout=30,
                         user=uid, group=gid, extra_groups=list(groups), check=True)
    code, _, msg = out.stdout.rstrip("\n").partition(" ")
    return int(code), msg


class CallersTest(DaemonTestCase):
    def open_socket(self):
        """A socket elsewhere in a directory everyone may pass, its mode widened after start as
        by a mistake: only the peer check then stands between a caller and the daemon."""
        tmp = tempfile.mkdtemp(prefix="callers-")
        self.addCleanup(shutil.rmtree, tmp, True)
        os.chmod(tmp, 0o755)
        return os.path.join(tmp, "d.sock")

    def test_root_alone_by_default(self):
        path = self.open_socket()
        d = self.start("-l", "unix://" + path)
        d.wait_started()
        os.chmod(path, 0o666)
        self.assertEqual(probe_as("unix:" + path, 0, 0)[0], 0)
        self.assertEqual(probe_as("unix:" + path, NOBODY, NOBODY, [GROUP]),
                         (7, "permission denied: tarvicd serves root only"))
        want = re.compile(r"refused a caller on the socket: pid \d+ uid %d gid %d is not root$"
                          % (NOBODY, NOBODY))
        self.assertTrue(any(lv == "warning" and want.match(m) for lv, m in records(d.stderr())),
                        d.stderr())
        self.assertEqual(d.stop(), 0)

    def test_socket_group_admits_its_members(self):
        path = self.open_socket()
        d = self.start("-l", "unix://" + path, "--socket-group", str(GROUP))
        d.wait_started()
        st = os.stat(path)
        self.assertEqual((st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)), (0, GROUP, 0o660))
        # Through the file's mode: a member may connect, anyone else may not even do that.
        self.assertEqual(probe_as("unix:" + path, NOBODY, GROUP)[0], 0)
        self.assertEqual(probe_as("unix:" + path, NOBODY, NOBODY, [GROUP])[0], 0)
        self.assertEqual(probe_as("unix:" + path, NOBODY, NOBODY)[0], 14)
        # Past the mode, the credentials decide.
        os.chmod(path, 0o666)
        self.assertEqual(probe_as("unix:" + path, NOBODY, NOBODY),
                         (7, "permission denied: tarvicd serves root and the group %d only"
                          % GROUP))
        self.assertEqual(probe_as("unix:" + path, NOBODY, NOBODY, [GROUP])[0], 0)
        self.assertEqual(d.stop(), 0)

    def test_default_socket_is_reached_through_the_run_directory(self):
        d = self.start("--socket-group", str(GROUP))
        d.wait_started()
        self.assertEqual(os.stat(RUN_DIR).st_gid, GROUP)
        self.assertEqual(os.stat(SOCK).st_gid, GROUP)
        self.assertEqual(probe_as("unix:" + SOCK, NOBODY, NOBODY, [GROUP])[0], 0)
        self.assertEqual(d.stop(), 0)

    def test_unknown_group_stops_the_start(self):
        status, _, err = run_tarvicd("--socket-group", "tarvic-no-such-group")
        self.assertEqual(status, 1)
        self.assertIn("--socket-group tarvic-no-such-group: no such group",
                      [m for _, m in records(err)], err)

    def test_tcp_is_announced_as_unauthenticated(self):
        port = free_port()
        d = self.start("--listen=tcp://127.0.0.1:%d" % port)
        d.wait_started()
        self.assertIn("listening on tcp://127.0.0.1:%d without authentication: whoever can reach "
                      "it may isolate CPUs and change every task's affinity" % port,
                      d.msgs("warning"))
        self.assertEqual(d.stop(), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
