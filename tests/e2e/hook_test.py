"""The hook tarvigrip run as the container engine runs it: OCI state on standard input, a bundle
with config.json, and tarvicd on its socket where a test needs it."""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_common import as_nobody, reachable_copy
from hook_support import (HOOK, ID, RUNC_STATE, SOCK, USAGE, Bundle, Daemon, Sleeper,
                          SyslogServer, available_cpus, isolation_records, require_sandbox,
                          run_hook, state)

SHORT = ID[:8]
NO_FRACTION = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)$")
SYSLOG_LINE = re.compile(r"^<(\d+)>[A-Z][a-z]{2} [ 123]\d \d\d:\d\d:\d\d tarvigrip\[(\d+)\]: (.*)\n$",
                         re.S)


def setUpModule():
    require_sandbox()


class CommandLineTest(unittest.TestCase):
    """What happens before the daemon is ever needed; no daemon runs here."""

    def setUp(self):
        self.bundle = Bundle(env=["ISOLATION_CORES=1"], cpus="0-1")
        self.addCleanup(self.bundle.close)

    def test_help_prints_usage_with_status_0(self):
        for arg in ("-h", "-help", "--help"):
            with self.subTest(arg=arg):
                r = run_hook([arg], "")
                self.assertEqual(r.rc, 0)
                self.assertEqual(r.stderr, USAGE.format(HOOK))
                self.assertEqual(r.stdout, "")

    def test_bad_command_lines_end_with_status_2(self):
        rows = [
            (["-x"], "flag provided but not defined: -x"),
            (["--state"], "flag needs an argument: -state"),
            (["---state=prestart"], "bad flag syntax: ---state=prestart"),
            (["-state=prestart", "-y"], "flag provided but not defined: -y"),
            (["--cpus-outside-cpuset", "deny"],
             "invalid value \"deny\" for flag -cpus-outside-cpuset: must be log or refuse"),
            (["--daemon-down=wait"],
             "invalid value \"wait\" for flag -daemon-down: must be start or refuse"),
            (["--dial-timeout", "5"],
             "invalid value \"5\" for flag -dial-timeout: time: missing unit in duration "
             "\"5\""),
        ]
        for args, msg in rows:
            with self.subTest(args=args):
                r = run_hook(args, state(pid=0, bundle=self.bundle.dir))
                self.assertEqual(r.rc, 2)
                self.assertEqual(r.stderr, msg + "\n" + USAGE.format(HOOK))

    def test_bad_settings_files_end_with_status_2(self):
        # Before the state is read: a start under a laxer policy than the file holds would go
        # unnoticed. Only a fault of a line shows the usage.
        work = tempfile.mkdtemp(prefix="hook-settings-")
        self.addCleanup(shutil.rmtree, work, True)
        f = os.path.join(work, "tarvigrip.args")
        rows = [
            # (file text or None for no file, its mode, message, whether the usage follows)
            (None, 0, "open %s: no such file or directory" % f, False),
            ("--daemon-down=refuse\n", 0o646,
             "settings file %s is refused: group or others may write it (mode 0646)" % f, False),
            ("# strict\n--daemon-down=wait\n", 0o644,
             '%s:2: invalid value "wait" for flag -daemon-down: must be start or refuse' % f,
             True),
            ("--state=poststop\n", 0o644, "%s:1: flag provided but not defined: -state" % f,
             True),
        ]
        for text, mode, msg, usage in rows:
            with self.subTest(text=text, mode=oct(mode)):
                if os.path.exists(f):
                    os.unlink(f)
                if text is not None:
                    with open(f, "w") as out:
                        out.write(text)
                    os.chmod(f, mode)
                r = run_hook(["--state", "prestart", "--settings", f],
                             state(pid=0, bundle=self.bundle.dir))
                self.assertEqual(r.rc, 2)
                self.assertEqual(r.stderr, msg + "\n" + (USAGE.format(HOOK) if usage else ""))
        # Nobody but root chooses the file: a link to it, or a directory on its way that others
        # may write, is refused as the file itself would be.
        with open(f, "w") as out:
            out.write("--daemon-down=refuse\n")
        os.chmod(f, 0o644)
        link = os.path.join(work, "link.args")
        os.symlink(f, link)
        shared = os.path.join(work, "shared")
        os.mkdir(shared)
        os.chmod(shared, 0o777)
        inside = os.path.join(shared, "tarvigrip.args")
        shutil.copy(f, inside)
        for path, msg in [
                (link, "settings file %s is refused: it is a symbolic link" % link),
                (inside, "settings file %s is refused: group or others may write directory %s "
                 "(mode 0777)" % (inside, os.path.realpath(shared)))]:
            with self.subTest(path=path):
                r = run_hook(["--state", "prestart", "--settings", path],
                             state(pid=0, bundle=self.bundle.dir))
                self.assertEqual((r.rc, r.stderr), (2, msg + "\n"))
        # An empty name reads none.
        r = run_hook(["--state", "prestart", "--settings", ""],
                     state(pid=0, bundle=self.bundle.dir))
        self.assertEqual(r.rc, 0, r.stderr)

    def test_every_option_form_selects_prestart(self):
        forms = [["-state=prestart"], ["-state", "prestart"], ["--state=prestart"],
                 ["--state", "prestart"], ["--state", "prestart", "rest", "-x"],
                 ["--", "ignored"]]
        for args in forms:
            with self.subTest(args=args):
                r = run_hook(args, state(pid=0, bundle=self.bundle.dir))
                self.assertEqual(r.rc, 0)
                if args[0] == "--":
                    self.assertEqual(r.records, [])
                    continue
                rec = r.find("can't get correct pid of container: 0")
                self.assertIsNotNone(rec, r)
                self.assertEqual(rec["level"], "error")
                self.assertEqual(rec["ID"], SHORT)

    def test_prestart_without_a_valid_pid_never_calls_the_daemon(self):
        for pid, shown in ((None, "0"), (0, "0"), (-7, "-7")):
            with self.subTest(pid=pid):
                r = run_hook(["--state", "prestart"], state(pid=pid, bundle=self.bundle.dir))
                self.assertEqual(r.rc, 0)
                # Without a daemon a connect attempt would take a minute.
                self.assertLess(r.elapsed, 10)
                self.assertEqual(r.msgs(), ["can't get correct pid of container: " + shown])

    def test_other_modes_only_read_state_and_config(self):
        for args in ([], ["--state", "PRESTART"], ["-state="], ["--state", "start"]):
            with self.subTest(args=args):
                r = run_hook(args, state(pid=42, bundle=self.bundle.dir))
                self.assertEqual((r.rc, r.stderr), (0, ""))
                missing = run_hook(args, state(pid=42, bundle=self.bundle.dir + "/nope"))
                self.assertEqual(missing.rc, 0)
                self.assertEqual(len(missing.records), 1)
                self.assertTrue(missing.records[0]["msg"].startswith("Failed to load spec"))

    def test_unreadable_state(self):
        rows = [
            ("", "unexpected end of JSON input"),
            ("not json", "invalid character 'o' in literal null (expecting 'u')"),
            ('{"id":"a"} {"id":"b"}', "invalid character '{' after top-level value"),
            ('{"id":"a"} trailing', "invalid character 't' after top-level value"),
            ('{"id":"a","pid":"1"}',
             "json: cannot unmarshal string into Go struct field State.pid of type int"),
            ('{"id":5}',
             "json: cannot unmarshal number into Go struct field State.id of type string"),
        ]
        for text, why in rows:
            with self.subTest(text=text):
                r = run_hook(["--state", "prestart"], text)
                self.assertEqual(r.rc, 0)
                self.assertEqual(r.msgs("error"), ["Parse Hook State Failed: " + why])
                self.assertEqual(len(r.records), 1)
                # Written before logging is set up: time to the second, no ID field.
                self.assertRegex(r.records[0]["time"], NO_FRACTION)
                self.assertNotIn("ID", r.records[0])

    def test_config_loading(self):
        missing = run_hook(["--state", "prestart"], state(pid=1, bundle=self.bundle.dir + "/x/"))
        self.assertEqual(missing.rc, 0)
        self.assertEqual(missing.msgs(), [
            "Failed to load spec for container %s: spec file %s/x/config.json not exist"
            % (ID, self.bundle.dir)])

        bad = Bundle(raw='{"process":{"env":"ISOLATION_CORES=1"}}')
        self.addCleanup(bad.close)
        r = run_hook(["--state", "prestart"], state(pid=1, bundle=bad.dir))
        self.assertEqual(r.rc, 0)
        self.assertEqual(r.msgs(), [
            "Failed to load spec for container %s: json: cannot unmarshal string into Go struct "
            "field Process.process.env of type []string" % ID])

        trailing = Bundle(raw='{"process":{"env":[]}} and more {')
        self.addCleanup(trailing.close)
        r = run_hook(["--state", "prestart"], state(pid=0, bundle=trailing.dir))
        self.assertEqual(r.msgs(), ["can't get correct pid of container: 0"])

    def test_configs_that_are_no_file_or_too_big_are_refused_at_once(self):
        path = os.path.join(self.bundle.dir, "config.json")
        os.unlink(path)
        os.mkfifo(path)
        pipe = "Failed to load spec for container %s: spec file %s is a named pipe, not a " \
               "regular file" % (ID, path)
        r = run_hook(["--state", "prestart"], state(pid=1, bundle=self.bundle.dir), timeout=10)
        self.assertEqual((r.rc, r.msgs()), (0, [pipe]))
        self.assertLess(r.elapsed, 1)

        # A writer that sent a whole configuration and keeps the pipe open.
        writer = os.open(path, os.O_RDWR)
        self.addCleanup(os.close, writer)
        os.write(writer, b'{"process":{"env":[]}}')
        r = run_hook(["--state", "prestart"], state(pid=1, bundle=self.bundle.dir), timeout=10)
        self.assertEqual((r.rc, r.msgs()), (0, [pipe]))
        self.assertLess(r.elapsed, 1)

        big = Bundle(raw='{"process":{"env":["')
        self.addCleanup(big.close)
        big_path = os.path.join(big.dir, "config.json")
        os.truncate(big_path, 200 * 1000 * 1000)
        r = run_hook(["--state", "prestart"], state(pid=1, bundle=big.dir), timeout=10)
        self.assertEqual((r.rc, r.msgs()), (0, [
            "Failed to load spec for container %s: read %s: larger than 16 MiB" % (ID, big_path)]))
        self.assertLess(r.elapsed, 1)

    def test_state_beyond_16_MiB_is_refused(self):
        r = run_hook(["--state", "prestart"], state(pid=1, pad="x" * (16 << 20)), timeout=20)
        self.assertEqual((r.rc, r.msgs()), (0, [
            "Parse Hook State Failed: read /dev/stdin: larger than 16 MiB"]))

    def test_state_without_bundle_reads_the_working_directory(self):
        with tempfile.TemporaryDirectory() as cwd:
            r = run_hook(["--state", "prestart"], state(pid=0), cwd=cwd)
            self.assertEqual(r.msgs(), [
                "Failed to load spec for container %s: spec file config.json not exist" % ID])
            with open(os.path.join(cwd, "config.json"), "w") as f:
                f.write("{}")
            r = run_hook(["--state", "prestart"], state(pid=0), cwd=cwd)
            self.assertEqual(r.msgs(), ["can't get correct pid of container: 0"])

    def test_short_ids_are_kept_whole(self):
        r = run_hook(["--state", "prestart"], state(cid="abc", pid=0, bundle=self.bundle.dir))
        self.assertEqual(r.records[0]["ID"], "abc")


class NoDaemonTest(unittest.TestCase):
    """Connecting: waiting for a daemon that is late or never comes, which only a container
    that asks for CPUs does."""

    def setUp(self):
        if os.path.exists(SOCK):  # left by a daemon of an earlier test; nobody serves it
            os.unlink(SOCK)
        self.bundle = Bundle(env=["ISOLATION_CORES=1"], cpus="1")
        self.addCleanup(self.bundle.close)

    def test_a_container_asking_for_nothing_never_waits(self):
        sandbox = json.dumps({"process": {"env": ["ISOLATION_CORES=1"]}, "annotations": {
            "io.kubernetes.cri.container-type": "sandbox",
            "tarvic.io/isolation-cores": "cpuset"}})
        for name, bundle in (("no request", Bundle()), ("a cpuset, no request", Bundle(cpus="1")),
                             ("a pod's sandbox", Bundle(raw=sandbox))):
            self.addCleanup(bundle.close)
            for mode in ("prestart", "poststop"):
                with self.subTest(name, mode=mode):
                    r = run_hook(["--state", mode], state(pid=1, bundle=bundle.dir), timeout=30)
                    self.assertEqual(r.rc, 0)
                    self.assertLess(r.elapsed, 1)
                    self.assertIn("get container info done", r.msgs())
                    self.assertFalse([m for m in r.msgs() if m.startswith("can't")], r)

    def test_gives_up_after_a_minute_with_status_0(self):
        runs = {}

        def hook(mode):
            runs[mode] = run_hook(["--state", mode], state(pid=1, bundle=self.bundle.dir))

        threads = [threading.Thread(target=hook, args=(m,)) for m in ("prestart", "poststop")]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        why = 'failed to dial "%s": context deadline exceeded' % SOCK
        for mode, r in runs.items():
            with self.subTest(mode=mode):
                self.assertEqual(r.rc, 0)
                self.assertGreater(r.elapsed, 59)
                self.assertLess(r.elapsed, 75)
                rec = r.find("can't %s hook: %s" % ("prestart" if mode == "prestart" else "poststop",
                                                    why))
                self.assertIsNotNone(rec, r)
                self.assertEqual(rec["ID"], SHORT)
                self.assertNotIn("get container info done", r.msgs())

    def test_a_daemon_that_starts_late_is_used_at_once(self):
        if available_cpus()[1] < 1:
            self.skipTest("needs a second CPU")
        proc = subprocess.Popen([HOOK, "--state", "prestart"], stdin=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        proc.stdin.write(state(pid=1, bundle=self.bundle.dir))
        proc.stdin.close()
        time.sleep(1.5)
        daemon = Daemon()
        ready = time.monotonic()
        self.addCleanup(daemon.stop)
        proc.wait(30)
        done = time.monotonic()
        err = proc.stderr.read()
        proc.stderr.close()
        self.assertEqual(proc.returncode, 0)
        self.assertIn("Isolation done", err)
        # A missing socket file is looked at every 10 ms, not after a back-off of a second.
        self.assertLess(done - ready, 0.8)


class DaemonTest(unittest.TestCase):
    """Prestart and poststop against the real daemon."""

    @classmethod
    def setUpClass(cls):
        cls.avail, cls.high = available_cpus()
        cls.daemon = Daemon()

    @classmethod
    def tearDownClass(cls):
        cls.daemon.stop()

    def container(self, cid, **config):
        """A bundle and a runtime state directory, so that the daemon's sweep keeps the record."""
        b = Bundle(**config)
        self.addCleanup(b.close)
        os.makedirs(os.path.join(RUNC_STATE, cid), exist_ok=True)
        self.addCleanup(os.rmdir, os.path.join(RUNC_STATE, cid))
        return b

    def hook(self, mode, cid, bundle, pid=1):
        return run_hook(["--state", mode], state(cid=cid, pid=pid, bundle=bundle.dir))

    def release(self, cid, bundle):
        self.hook("poststop", cid, bundle)
        self.assertNotIn(cid, isolation_records())

    def needs_two_cpus(self):
        if self.high < 1:
            self.skipTest("needs a second CPU")

    def test_a_socket_that_refuses_us_ends_the_hook_at_once(self):
        b = self.container("denied0123456789", env=["ISOLATION_CORES=1"])
        os.chmod(b.dir, 0o755)
        os.chmod(os.path.join(b.dir, "config.json"), 0o644)
        why = 'failed to dial "%s": permission denied' % SOCK
        hook = reachable_copy(self, HOOK)  # the socket, not the path to the program, refuses
        for mode in ("prestart", "poststop"):
            with self.subTest(mode=mode):
                r = run_hook(["--state", mode], state(cid="denied0123456789", pid=1, bundle=b.dir),
                             cwd="/", timeout=30, preexec_fn=as_nobody, hook=hook)
                self.assertEqual(r.rc, 0)
                self.assertEqual(r.msgs("error"), ["can't %s hook: %s" % (mode, why)])
                self.assertLess(r.elapsed, 2)
        self.assertNotIn("denied0123456789", isolation_records())

    def test_container_without_request_sends_nothing(self):
        b = self.container("plain0123456789")
        for mode in ("prestart", "poststop"):
            with self.subTest(mode=mode):
                r = self.hook(mode, "plain0123456789", b)
                self.assertEqual(r.rc, 0)
                want = ["get container info done"] + (["Isolation done"] if mode == "prestart" else [])
                got = [m for m in r.msgs() if m not in ("prestart hook begin.", "begin poststop")]
                self.assertEqual(got, want)
                for rec in r.records:
                    self.assertEqual(rec["ID"], "plain0123456789"[:8] if rec["msg"] in (
                        "prestart hook begin.", "begin poststop") else "plain0123456789")
        self.assertEqual(isolation_records(), {})

    def test_cpuset_without_request_is_reported_at_start_and_stop(self):
        b = self.container("cpuset0123456789", cpus="0-%d" % self.high)
        for mode in ("prestart", "poststop"):
            r = self.hook(mode, "cpuset0123456789", b)
            self.assertEqual(r.rc, 0)
            self.assertIn("container cpuset0123456789 cpuset-cpus and ISOLATION_CORES are not "
                          "same, please check at PaaS level", r.msgs("error"))
            self.assertFalse(any(m.startswith("cmd:") for m in r.msgs()))

    def test_isolation_round_trip(self):
        self.needs_two_cpus()
        cpu = str(self.high)
        other = Sleeper()
        self.addCleanup(other.stop)
        b = self.container(ID, env=["PATH=/bin", "ISOLATION_CORES=" + cpu], cpus=cpu, mems="0")
        r = self.hook("prestart", ID, b, pid=os.getpid())
        self.assertEqual(r.rc, 0, r)
        self.assertIn("cmd:create isolation [%s] for %s" % (cpu, ID), r.msgs("info"))
        self.assertIn("container:%s ISOLATION_CORES:%s cpuset.mems:0" % (ID, cpu), r.msgs("info"))
        self.assertEqual(r.find("Isolation done")["ID"], ID)
        self.assertEqual(r.find("prestart hook begin.")["ID"], SHORT)
        self.assertNotIn(cpu, other.cpus().replace("-", ",").split(","))
        self.assertEqual(isolation_records().get(ID, {}).get("CPUList"), [int(cpu)])

        r = self.hook("poststop", ID, b, pid=0)
        self.assertEqual(r.rc, 0, r)
        self.assertIn("destroy isolation %s success" % ID, r.msgs("info"))
        self.assertEqual(other.cpus(), available_cpus()[0])
        self.assertNotIn(ID, isolation_records())

    def test_which_environment_entries_count(self):
        self.needs_two_cpus()
        cpu = str(self.high)
        rows = [
            ("later entry wins", ["ISOLATION_CORES=0", "ISOLATION_CORES=" + cpu], [int(cpu)], 0),
            ("later zero wins", ["ISOLATION_CORES=" + cpu, "ISOLATION_CORES=0"], None, 1),
            ("second = in the value", ["ISOLATION_CORES=%s=%s" % (cpu, cpu)], None, 0),
            ("name in lower case", ["isolation_cores=" + cpu], None, 0),
            ("longer name", ["ISOLATION_CORES_X=" + cpu], None, 0),
        ]
        for i, (name, env, sent, rc) in enumerate(rows):
            with self.subTest(name):
                cid = "envrow%d-0123456789" % i
                b = self.container(cid, env=env, cpus=cpu)
                r = self.hook("prestart", cid, b)
                self.assertEqual(r.rc, rc, r)
                creates = [m for m in r.msgs() if m.startswith("cmd:create isolation")]
                if sent:
                    self.assertEqual(creates, ["cmd:create isolation [%s] for %s" % (cpu, cid)])
                    self.release(cid, b)
                else:
                    self.assertEqual(creates, [])
                if rc == 1:
                    self.assertEqual(r.msgs("error")[-2:], [
                        "Quarantine CPU cannot contain 0 core",
                        "Isolation Failed with err:Contain 0 core"])
                    self.assertNotIn("Isolation done", r.msgs())
                self.assertNotIn(cid, isolation_records())

    def test_mismatched_cpuset_is_logged_and_the_request_still_made(self):
        self.needs_two_cpus()
        cid = "mismatch0123456789"
        b = self.container(cid, env=["ISOLATION_CORES=%d" % self.high], cpus="0-%d" % self.high)
        r = self.hook("prestart", cid, b)
        self.assertEqual(r.rc, 0, r)
        self.assertIn("container %s cpuset-cpus and ISOLATION_CORES are not same, please check "
                      "at PaaS level" % cid, r.msgs("error"))
        self.assertIn(cid, isolation_records())
        self.release(cid, b)

    def test_refused_isolation_ends_with_status_1(self):
        self.needs_two_cpus()
        cpu = self.high
        held = "held0123456789"
        hb = self.container(held, env=["ISOLATION_CORES=%d" % cpu])
        self.assertEqual(self.hook("prestart", held, hb).rc, 0)
        self.addCleanup(self.hook, "poststop", held, hb)
        rows = [
            ("above the host", held + "x", "%d" % (cpu + 1),
             "requested CPUs are not available - requested %d, available:%s" % (cpu + 1,
                                                                               self.avail)),
            ("reversed range", held + "y", "%d-%d" % (cpu, cpu - 1),
             "invalid format: %d-%d" % (cpu, cpu - 1)),
            ("daemon conflict", held, "%d,%d" % (cpu, cpu),
             "rpc error: code = Unknown desc = conflict happened in data of isolation "),
        ]
        for name, cid, cores, why in rows:
            with self.subTest(name):
                if cid == held:
                    b = Bundle(env=["ISOLATION_CORES=" + cores])
                    self.addCleanup(b.close)
                else:
                    b = self.container(cid, env=["ISOLATION_CORES=" + cores])
                r = self.hook("prestart", cid, b)
                self.assertEqual(r.rc, 1, r)
                rec = r.find("Isolation Failed with err:" + why)
                self.assertIsNotNone(rec, r)
                self.assertEqual(rec["ID"], cid)
        self.assertEqual(isolation_records()[held]["CPUList"], [cpu])

    def test_release_without_record_is_logged_with_status_0(self):
        cid = "norecord0123456789"
        b = self.container(cid, env=["ISOLATION_CORES=1"], cpus="1")
        r = self.hook("poststop", cid, b, pid=0)
        self.assertEqual(r.rc, 0)
        why = "rpc error: code = Unknown desc = container not exist"
        self.assertEqual(r.find("Failed with err: " + why)["ID"], cid)
        self.assertEqual(r.find("can't poststop hook: " + why)["ID"], cid[:8])

    def check_syslog(self, run, messages):
        self.assertEqual(len(messages), len(run.records), messages)
        severity = {"error": 3, "warning": 4, "info": 6, "debug": 7}
        for rec, msg in zip(run.records, messages):
            m = SYSLOG_LINE.match(msg)
            self.assertIsNotNone(m, msg)
            self.assertEqual(int(m.group(1)), 8 + severity[rec["level"]])
            self.assertEqual(m.group(3), rec["line"])

    def test_records_reach_the_system_log(self):
        cid = "syslog0123456789"
        b = self.container(cid, cpus="0")
        server = SyslogServer("/var/run/syslog")
        self.addCleanup(server.close)
        r = self.hook("prestart", cid, b)
        self.assertEqual(r.rc, 0)
        self.assertIn("error", [rec["level"] for rec in r.records])
        self.check_syslog(r, server.messages())

    def test_records_reach_dev_log(self):
        # /dev/log is bound only inside a mount namespace of the hook's own, over a private tmpfs.
        cid = "devlog0123456789"
        b = self.container(cid)
        server = SyslogServer("/run/hook-test-devlog")
        self.addCleanup(server.close)
        prefix = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                  'mount -t tmpfs tmpfs /dev && touch /dev/log && '
                  'mount --bind /run/hook-test-devlog /dev/log && exec "$@"', "sh"]
        r = run_hook(["--state", "prestart"], state(cid=cid, pid=1, bundle=b.dir), prefix=prefix)
        self.assertEqual(r.rc, 0, r)
        self.check_syslog(r, server.messages())


if __name__ == "__main__":
    unittest.main(verbosity=2)
