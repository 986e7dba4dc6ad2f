"""tarvicd's command line: help, version, usage errors, listen values and plugin lists."""

import os
import subprocess
import tempfile
import unittest

from daemon_support import (BIN, RUN_DIR, STATE, TARVICD, DaemonTestCase, fresh_run_dir,
                            records, run_tarvicd)


def fatal(stderr):
    return [m for lv, m in records(stderr) if lv == "fatal"]


class DaemonOptionsTest(DaemonTestCase):
    def test_version_prints_and_creates_nothing(self):
        for arg in ("--version", "-v", "-version"):
            with self.subTest(arg=arg):
                fresh_run_dir()
                status, out, err = run_tarvicd(arg)
                self.assertEqual((status, out), (0, "tarvicd version v0.2\n"))
                self.assertEqual(err, "")
                self.assertFalse(os.path.exists(RUN_DIR))

    def test_help_page(self):
        for args in (["--help"], ["-h"], ["help"], ["h"]):
            with self.subTest(args=args):
                fresh_run_dir()
                status, out, _ = run_tarvicd(*args)
                self.assertEqual(status, 0)
                self.assertIn("tarvicd - Manage the resource of current host", out)
                self.assertIn("--listen value, -l value", out)
                self.assertIn('(default: "unix:///run/tarvicd/tarvicd.sock")', out)
                self.assertIn("gRPC plugin, available: cpuiso, nodeinfo, default: cpuiso, "
                              "nodeinfo\n", out)
                self.assertIn("--runtime-root value", out)
                self.assertIn("--container-cgroup value", out)
                self.assertFalse(os.path.exists(RUN_DIR))

    def test_unparsable_command_line(self):
        cases = [
            (["--bogus"], "flag provided but not defined: -bogus"),
            (["--listen"], "flag needs an argument: -listen"),
            (["-plugin"], "flag needs an argument: -plugin"),
            (["--runtime-root", "run/x"],
             'invalid value "run/x" for flag -runtime-root: must be an absolute path'),
            (["--container-cgroup"], "flag needs an argument: -container-cgroup"),
        ]
        for args, fault in cases:
            with self.subTest(args=args):
                status, out, _ = run_tarvicd(*args)
                self.assertEqual(status, 1)
                self.assertTrue(out.startswith("Incorrect Usage. " + fault + "\n\nNAME:\n"),
                                out[:200])
                self.assertIn("GLOBAL OPTIONS:", out)

    def test_start_up_failures_are_fatal(self):
        long_name = "c" * 1025
        cases = [
            (["--listen", "/run/x.sock"],
             "wrong listen addr format /run/x.sock, expect proto://address"),
            (["--listen", "udp://0.0.0.0:7000"], 'invalid protocol format: "udp"'),
            (["--plugin", "bogus"], "Not support plugin:bogus"),
            (["--plugin", "CPUISO"], "Not support plugin:CPUISO"),
            (["--plugin", "cpuiso,nodeinfo"], "Not support plugin:cpuiso,nodeinfo"),
            (["--plugin", long_name], "Not support parameters more than 1024"),
            (["--plugin", "c" * 1024], "Not support plugin:" + "c" * 1024),
        ]
        for args, want in cases:
            with self.subTest(args=args[:1] + [args[1][:40]]):
                status, _, err = run_tarvicd(*args)
                self.assertEqual(status, 1, err)
                self.assertEqual(fatal(err), [want])
                if args[0] == "--plugin":
                    errors = [m for lv, m in records(err) if lv == "error"]
                    self.assertTrue(any(m.startswith("load plugins failed!context:")
                                        for m in errors), err)

    def test_known_plugin_before_unknown_one_is_not_loaded(self):
        fresh_run_dir()
        status, _, err = run_tarvicd("--plugin", "cpuiso", "--plugin", "bogus")
        self.assertEqual(status, 1)
        self.assertEqual(fatal(err), ["Not support plugin:bogus"])
        self.assertFalse(os.path.exists(STATE), "cpuiso was initialised")
        self.assertTrue(os.path.isdir(RUN_DIR))

    def test_same_plugin_twice_ends_the_daemon(self):
        status, _, err = run_tarvicd("--plugin", "cpuiso", "--plugin", "cpuiso")
        self.assertEqual(status, 1, err)
        self.assertNotIn("daemon process started: Success!", err)

    def test_plugins_load_in_request_order(self):
        d = self.start("--plugin", "nodeinfo", "--plugin", "cpuiso", "--log-level", "debug")
        d.wait_started()
        self.assertIn("will load plugin(s):[nodeinfo cpuiso]", d.msgs("debug"))
        self.assertEqual(d.stop(), 0)

    def test_run_dir_blocked_by_a_file(self):
        fresh_run_dir()
        with open(RUN_DIR, "w") as f:
            f.write("x")
        try:
            status, _, err = run_tarvicd()
            self.assertEqual(status, 1)
            self.assertEqual(fatal(err), ["mkdir /run/tarvicd/: file exists"])
        finally:
            os.unlink(RUN_DIR)

    def test_more_possible_cpus_than_masks_hold_is_fatal(self):
        # The kernel's list of possible CPUs, replaced by a bind mount in a mount namespace of
        # the program's own: 2048 CPU ids, as with possible_cpus=2048.
        with tempfile.NamedTemporaryFile("w", prefix="tarvi-possible-") as possible:
            possible.write("0-2047\n")
            possible.flush()

            def run(*argv):
                p = subprocess.run(
                    ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                     'mount --bind "$1" /sys/devices/system/cpu/possible && shift && exec "$@"',
                     "sh", possible.name, *argv],
                    capture_output=True, text=True, timeout=30, stdin=subprocess.DEVNULL)
                return p.returncode, p.stderr

            fresh_run_dir()
            status, err = run(TARVICD)
            self.assertEqual(status, 1, err)
            self.assertEqual(fatal(err),
                             ["the kernel has 2048 possible cpus; tarvicd handles at most 1024"])
            self.assertNotIn("daemon process started", err)
            self.assertFalse(os.path.exists(RUN_DIR))

            tarvictl = os.path.join(BIN, "tarvictl")
            if os.access(tarvictl, os.X_OK):
                status, err = run(tarvictl, "isolation", "check")
                self.assertEqual(
                    (status, err),
                    (2, "the kernel has 2048 possible cpus; tarvictl handles at most 1024\n"))

    def test_positional_arguments_are_ignored(self):
        d = self.start("serve", "--bogus")
        d.wait_started()
        self.assertEqual(d.stop(), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
