"""End to end: tarvictl's options, commands, help and exit statuses against a real tarvicd."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ctl_support as cs  # noqa: E402
import e2e_common  # noqa: E402


class WithoutDaemonTest(unittest.TestCase):
    """Outcomes decided before any connection is made."""

    def setUp(self):
        cs.require_sandbox()

    def test_version(self):
        for flag in ("--version", "-v"):
            r = cs.ctl(flag)
            self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "tarvictl version 0.2\n", ""))

    def test_help(self):
        for args in ([], ["--help"], ["-h"], ["help"], ["h"]):
            r = cs.ctl(*args)
            self.assertEqual(r.returncode, 0, args)
            self.assertTrue(r.stdout.startswith("NAME:\n   tarvictl - tarvic CLI\n"), r.stdout)
            for text in ("nodeinfo", "get server node info", "--address value, -a value",
                         "address for tarvicd's GRPC server", "/run/tarvicd/tarvicd.sock",
                         "--debug", "output debug messages in log", "--timeout value",
                         "total timeout for tarvictl commands. If specify timeout <= 0, will use "
                         "default value instead", "0.2"):
                self.assertIn(text, r.stdout)
        r = cs.ctl("help", "nodeinfo")
        self.assertEqual(r.returncode, 0)
        self.assertIn("get server node info", r.stdout)

    def test_unknown_command(self):
        r = cs.ctl("bogus")
        self.assertEqual((r.returncode, r.stdout, r.stderr), (3, "", "No help topic for 'bogus'\n"))

    def test_option_after_the_command(self):
        r = cs.ctl("nodeinfo", "--timeout", "5s")
        self.assertEqual(r.returncode, 1)
        self.assertTrue(r.stdout.startswith(
            "Incorrect Usage: flag provided but not defined: -timeout\n"), r.stdout)
        self.assertIn("nodeinfo", r.stdout)

    def test_bad_global_options(self):
        for args, complaint in (
                (["--bogus", "nodeinfo"], "flag provided but not defined: -bogus"),
                (["--timeout", "soon", "nodeinfo"],
                 'invalid value "soon" for flag -timeout: parse error'),
                (["--timeout", "5", "nodeinfo"], 'invalid value "5" for flag -timeout: parse error'),
        ):
            r = cs.ctl(*args)
            self.assertEqual(r.returncode, 1, args)
            self.assertTrue(r.stdout.startswith("Incorrect Usage. " + complaint + "\n"), r.stdout)
            self.assertIn("GLOBAL OPTIONS:", r.stdout)


class WithDaemonTest(unittest.TestCase):
    def setUp(self):
        cs.require_sandbox()

    def serve(self, *args, **kw):
        d = cs.Daemon(*args, **kw)
        self.addCleanup(d.stop)
        return d

    def assertDocument(self, r):
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.count("\n"), 1)
        self.assertIn("nodeinfo", json.loads(r.stdout))

    def test_nodeinfo_and_timeouts_that_fall_back_to_the_default(self):
        self.serve()
        for args in ([], ["--timeout", "0"], ["--timeout", "-5s"], ["--timeout=1m30s"],
                     ["--debug"]):
            with self.subTest(args=args):
                self.assertDocument(cs.ctl(*args, "nodeinfo"))
        self.assertDocument(cs.ctl("nodeinfo", "extra", "arguments"))

    def test_address_names_another_socket(self):
        d = tempfile.mkdtemp(prefix="tarvi-ctl-")
        self.addCleanup(shutil.rmtree, d, True)
        sock = os.path.join(d, "other.sock")
        self.serve("--plugin", "nodeinfo", sock=sock)
        self.assertFalse(os.path.exists(cs.SOCK))
        for flag in ("-a", "--address"):
            self.assertDocument(cs.ctl(flag, sock, "nodeinfo"))

    def test_service_not_loaded(self):
        self.serve("--plugin", "cpuiso")
        r = cs.ctl("nodeinfo")
        self.assertEqual(r.returncode, 255)
        self.assertEqual(r.stdout, "")
        self.assertIn("get server node info failed", r.stderr)
        self.assertTrue(r.stderr.endswith("\n"))
        last = r.stderr.splitlines()[-1]
        self.assertEqual(last, "failed to get server node info:rpc error: code = Unimplemented "
                               "desc = unknown service nodeinfo.NodeInfoAPI")

    def test_a_socket_that_refuses_us_fails_at_once(self):
        self.serve()
        tarvictl = e2e_common.reachable_copy(self, cs.TARVICTL)  # only the socket refuses
        start = time.monotonic()
        r = subprocess.run([tarvictl, "nodeinfo"], capture_output=True, text=True, timeout=30,
                           cwd="/", stdin=subprocess.DEVNULL, preexec_fn=e2e_common.as_nobody)
        self.assertEqual(r.returncode, 255)
        self.assertEqual(r.stderr.splitlines()[-1],
                         'failed to get new client:failed to dial "%s": permission denied'
                         % cs.SOCK)
        self.assertLess(time.monotonic() - start, 2)

    def test_timeout_bounds_the_call(self):
        host = cs.FixtureHost("single_node", lscpu_delay=2)
        self.addCleanup(host.close)
        self.serve("--plugin", "nodeinfo", env=host.env())
        r = cs.ctl("--timeout", "1s", "nodeinfo")
        self.assertEqual(r.returncode, 255)
        last = r.stderr.splitlines()[-1]
        self.assertTrue(last.startswith(
            "failed to get server node info:rpc error: code = DeadlineExceeded desc = "), last)


if __name__ == "__main__":
    unittest.main(verbosity=2)
