"""The node owner's policy, each case with a real runc container whose hooks run tarvigrip:
CPU lists outside the container's cpuset, a daemon that is down, reserved CPUs, the policy read
from the hook's settings file; the audit of containers that run unisolated; records kept by
hand."""

import json
import os
import secrets
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_common
from ctl_support import Daemon, ctl
from hook_support import SyslogServer, available_cpus, isolation_records
from runc_support import Bundles, require_runc, runc
from isolation_ctl_test import free_port, parse_metrics


def setUpModule():
    require_runc()


class PolicyTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.bundles = Bundles("policy-test-")
        # The system log's queue holds ten datagrams: a hook blocks on a full one, so it is
        # read all the time.
        cls.syslog = SyslogServer("/var/run/syslog")
        cls.logged = []
        cls.reading = True
        cls.reader = threading.Thread(target=cls.read_syslog, daemon=True)
        cls.reader.start()

    @classmethod
    def read_syslog(cls):
        while cls.reading:
            cls.logged.extend(cls.syslog.messages())

    @classmethod
    def tearDownClass(cls):
        cls.reading = False
        cls.reader.join()
        cls.syslog.close()
        cls.bundles.close()

    def setUp(self):
        self.high = available_cpus()[1]
        shutil.rmtree(e2e_common.RUN_DIR, ignore_errors=True)
        self.hook_log()  # drops what earlier tests left

    def hook_log(self):
        """What the hooks sent to the system log since the last call."""
        time.sleep(0.3)  # the reader's next round
        n = len(self.logged)
        out = "".join(self.logged[:n])
        del self.logged[:n]
        return out

    def daemon(self, *args):
        d = Daemon("--log-level", "debug", *args)
        self.addCleanup(d.stop)
        return d

    def bundle(self, cores, cpus, hook_args=(), stages=("prestart", "poststop")):
        """A busybox container asking for `cores` with the cpuset `cpus` (none when None), its
        hooks run with `hook_args`; returns its ID and bundle path."""
        cid = secrets.token_hex(32)
        self.addCleanup(Bundles.remove, cid)
        return cid, self.bundles.bundle(cid, cores, cpus, hook_args, stages)

    def start(self, cid, path):
        """runc run --detach; returns its status, output and seconds taken."""
        return Bundles.start(cid, path)

    def running(self, cid):
        return '"status": "running"' in runc("state", cid, check=False).stdout

    def test_cpus_outside_cpuset(self):
        self.daemon()
        cpu = str(self.high)
        mismatch = "cpuset-cpus and ISOLATION_CORES are not same, please check at PaaS level"
        rows = [
            # (hook arguments, cpuset, refusal or None when the container starts)
            ((), "0", None),
            (("--cpus-outside-cpuset", "log"), "0", None),
            (("--cpus-outside-cpuset", "refuse"), "0",
             "the CPU list %s names CPUs %s outside the container's cpuset 0 "
             "(--cpus-outside-cpuset refuse)" % (cpu, cpu)),
            (("--cpus-outside-cpuset=refuse",), None,
             "the CPU list %s is refused: the container has no cpuset "
             "(--cpus-outside-cpuset refuse)" % cpu),
            (("--cpus-outside-cpuset", "refuse"), "0-%s" % cpu, None),
        ]
        for hook_args, cpuset, refusal in rows:
            with self.subTest(hook_args=hook_args, cpuset=cpuset):
                cid, path = self.bundle(cpu, cpuset, hook_args)
                rc, output, _ = self.start(cid, path)
                log = self.hook_log()
                if refusal is None:
                    self.assertEqual(rc, 0, output)
                    self.assertIn(cid, isolation_records())
                    # Logged and nothing more, as always.
                    self.assertEqual(mismatch in log, cpuset != cpu, log)
                    runc("delete", "--force", cid)
                    self.assertTrue(e2e_common.wait_for(
                        lambda: cid not in isolation_records()))
                    continue
                self.assertNotEqual(rc, 0, output)
                self.assertIn("Isolation Failed with err:" + refusal, output)
                self.assertFalse(self.running(cid))
                self.assertNotIn(cid, isolation_records())

    def test_daemon_down(self):
        cpu = str(self.high)
        rows = [
            # (hook arguments, whether the container starts)
            (("--daemon-down", "refuse", "--dial-timeout", "2s"), False),
            (("--dial-timeout=2s",), True),
        ]
        for hook_args, starts in rows:
            with self.subTest(hook_args=hook_args):
                cid, path = self.bundle(cpu, cpu, hook_args)
                rc, output, elapsed = self.start(cid, path)
                self.assertGreaterEqual(elapsed, 2)
                # Prestart waits once; a refused start runs no second dial worth the name.
                self.assertLess(elapsed, 2 + 20 * e2e_common.TIME_SCALE)
                self.assertIn("context deadline exceeded", self.hook_log())
                if starts:
                    self.assertEqual(rc, 0, output)
                    self.assertTrue(self.running(cid))
                    continue
                self.assertNotEqual(rc, 0, output)
                self.assertIn("the container is not started (--daemon-down refuse)", output)
                self.assertFalse(self.running(cid))

    def test_settings_file(self):
        # The hooks name only the file (--settings, as the hooks files could name another
        # place than the default); the policy comes from its lines, the command line wins.
        self.daemon()
        cpu = str(self.high)
        work = tempfile.mkdtemp(prefix="policy-settings-")
        self.addCleanup(shutil.rmtree, work, True)
        settings = os.path.join(work, "tarvigrip.args")
        strict = "# the node's settings\n--cpus-outside-cpuset refuse\n"
        outside = ("the CPU list %s names CPUs %s outside the container's cpuset 0 "
                   "(--cpus-outside-cpuset refuse)" % (cpu, cpu))
        rows = [
            # (file text, file mode, more hook arguments, refusal or None when it starts)
            (strict, 0o644, (), "Isolation Failed with err:" + outside),
            (strict, 0o644, ("--cpus-outside-cpuset=log",), None),
            ("--cpus-outside-cpuset=log\n", 0o644, (), None),
            (strict, 0o664, (),
             "settings file %s is refused: group or others may write it (mode 0664)" % settings),
            ("--cpus-outside-cpuset=deny\n", 0o644, (),
             '%s:1: invalid value "deny" for flag -cpus-outside-cpuset: must be log or refuse'
             % settings),
        ]
        for text, mode, more, refusal in rows:
            with self.subTest(text=text, mode=oct(mode), more=more):
                with open(settings, "w") as f:
                    f.write(text)
                os.chmod(settings, mode)
                cid, path = self.bundle(cpu, "0", ("--settings", settings, *more))
                rc, output, _ = self.start(cid, path)
                if refusal is None:
                    self.assertEqual(rc, 0, output)
                    self.assertIn(cid, isolation_records())
                    runc("delete", "--force", cid)
                    self.assertTrue(e2e_common.wait_for(
                        lambda: cid not in isolation_records()))
                    continue
                self.assertNotEqual(rc, 0, output)
                # runc quotes the hook's standard error with its quotes escaped.
                self.assertIn(refusal, output.replace('\\"', '"'))
                self.assertFalse(self.running(cid))
                self.assertNotIn(cid, isolation_records())

    def test_reserved_cpu_refused(self):
        cpu = str(self.high)
        d = self.daemon("--reserved-cpus", cpu)
        cid, path = self.bundle(cpu, cpu)
        rc, output, _ = self.start(cid, path)
        refusal = "cpu %s is reserved for the system (--reserved-cpus %s)" % (cpu, cpu)
        self.assertNotEqual(rc, 0, output)
        self.assertIn(refusal, output)
        self.assertFalse(self.running(cid))
        self.assertNotIn(cid, isolation_records())
        self.assertIn("[API]:CreateCPUIsolation refused: " + refusal, d.stderr())


ROOTS = ("/run/runc, /run/docker/runtime-runc/moby, /run/containerd/runc/k8s.io, "
         "/run/containerd/runc/moby, /run/crun")


class AuditAndManualTest(PolicyTest):
    """The audit and the records by hand (the policy cases are not run again here)."""

    test_cpus_outside_cpuset = test_daemon_down = test_reserved_cpu_refused = None
    test_settings_file = None

    def test_container_started_while_the_daemon_was_down_is_audited(self):
        cpu = str(self.high)
        cid, path = self.bundle(cpu, cpu, ("--dial-timeout=1s",))
        rc, output, _ = self.start(cid, path)
        self.assertEqual(rc, 0, output)
        port = free_port()
        self.daemon("--metrics-listen", "127.0.0.1:%d" % port)

        def metric():
            r = subprocess.run(["curl", "-sf", "http://127.0.0.1:%d/metrics" % port],
                               capture_output=True, text=True, timeout=30)
            return parse_metrics(r.stdout).get(("tarvicd_cpuiso_unisolated_containers", ""))

        want = "unisolated\t%s\t%s\n" % (cid, cpu)
        self.assertTrue(e2e_common.wait_for(lambda: metric() == 1, timeout=10))
        r = ctl("isolation", "check")
        self.assertEqual((r.returncode, r.stdout), (1, want), r.stderr)
        r = ctl("isolation", "check", "--output", "json")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(json.loads(r.stdout), [{"unisolated": cid, "asked": cpu}])
        r = ctl("isolation", "status")
        self.assertIn("note: container %s asks for CPUs %s but holds no record" % (cid, cpu),
                      r.stdout)

        # Isolated at last, it leaves the audit with the next pass over every task.
        r = ctl("isolation", "create", cid, cpu)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(e2e_common.wait_for(lambda: metric() == 0, timeout=10))
        self.assertNotIn("unisolated", ctl("isolation", "check").stdout)

    def test_records_by_hand(self):
        cpu = str(self.high)
        d = self.daemon()
        r = ctl("isolation", "create", "test", cpu)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr.splitlines()[-1],
                         "rpc error: code = Unknown desc = container test is not running under "
                         "any runtime root (%s); give --manual to keep a record by hand" % ROOTS)
        self.assertEqual(ctl("isolation", "list").stdout, "")

        r = ctl("isolation", "create", "--manual", "test", cpu)
        self.assertEqual(r.returncode, 0, r.stderr)
        time.sleep(1.5)  # three container steps, each of which drops records of gone containers
        line = "test\t%s\tmanual\n" % cpu
        self.assertEqual(ctl("isolation", "list").stdout, line)
        self.assertEqual(json.loads(ctl("isolation", "list", "--output", "json").stdout),
                         [{"id": "test", "cpus": [int(cpu)], "manual": True}])
        with open(os.path.join(e2e_common.RUN_DIR, "manual.json")) as f:
            self.assertEqual(f.read(), '["test"]')

        d.stop()
        d = self.daemon()
        time.sleep(1.5)
        self.assertEqual(ctl("isolation", "list").stdout, line)
        self.assertIn("note: record test is kept by hand", ctl("isolation", "status").stdout)
        self.assertNotIn("container test is gone", d.stderr())

        r = ctl("isolation", "destroy", "test")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(ctl("isolation", "list").stdout, "")
        with open(os.path.join(e2e_common.RUN_DIR, "manual.json")) as f:
            self.assertEqual(f.read(), "[]")

    def test_a_dropped_record_is_told(self):
        cpu = str(self.high)
        d = self.daemon()
        # No poststop hook: the record outlives the container until a pass finds it gone.
        cid, path = self.bundle(cpu, cpu, stages=("prestart",))
        rc, output, _ = self.start(cid, path)
        self.assertEqual(rc, 0, output)
        self.assertIn(cid, isolation_records())
        runc("delete", "--force", cid)
        self.assertTrue(e2e_common.wait_for(lambda: cid not in isolation_records()))
        self.assertTrue(e2e_common.wait_for(lambda: (
            "container %s is gone: no runtime state root holds it; dropping its isolation "
            "record" % cid) in d.stderr()), d.stderr())


if __name__ == "__main__":
    unittest.main(verbosity=2)
