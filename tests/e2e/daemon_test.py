"""tarvicd's life: files it makes, log form, signals, stack dumps, readiness."""

import os
import re
import signal
import socket
import stat
import tempfile
import time
import unittest

from daemon_support import (RUN_DIR, SOCK, STATE, TIME, DaemonTestCase, fresh_run_dir, probe,
                            records)

LINE23 = "=" * 23


class DaemonLifecycleTest(DaemonTestCase):
    def test_defaults_make_run_dir_socket_and_store(self):
        fresh_run_dir()
        d = self.start()
        d.wait_started()
        st = os.stat(RUN_DIR)
        self.assertEqual(stat.S_IMODE(st.st_mode), 0o750 & ~current_umask())
        st = os.stat(SOCK)
        self.assertTrue(stat.S_ISSOCK(st.st_mode))
        self.assertEqual(stat.S_IMODE(st.st_mode), 0o660)
        self.assertEqual((st.st_uid, st.st_gid), (0, os.getgid()))
        with open(STATE, "rb") as f:
            self.assertEqual(f.read(), b'{"cpuiso":{}}')
        self.assertEqual(stat.S_IMODE(os.stat(STATE).st_mode), 0o640 & ~current_umask())
        msgs = d.msgs()
        self.assertIn("starting daemon process...", msgs)
        self.assertIn("empty input plugins,and being defaulted to [cpuiso nodeinfo]", msgs)

        self.assertEqual(d.stop(signal.SIGTERM), 0)
        self.assertIn("stopping tarvicd after receiving terminated", d.msgs("info"))
        self.assertFalse(os.path.exists(SOCK), "socket file left behind")
        self.assertTrue(os.path.exists(STATE), "state file removed")
        self.assertTrue(os.path.isdir(RUN_DIR))

    def test_records_are_key_value_with_nanosecond_local_time(self):
        d = self.start()
        d.wait_started()
        d.stop()
        lines = d.stderr().splitlines()
        self.assertTrue(lines)
        for line in lines:
            m = re.match(r'^time="([^"]+)" level=(\w+) msg=', line)
            self.assertIsNotNone(m, line)
            self.assertRegex(m.group(1), TIME)
            self.assertIn(m.group(2), ("info", "warning", "error", "debug"))
        self.assertIn('level=info msg="daemon process started: Success!"', d.stderr())

    def test_sigint_stops_with_interrupt(self):
        d = self.start()
        d.wait_started()
        self.assertEqual(d.stop(signal.SIGINT), 0)
        self.assertIn("stopping tarvicd after receiving interrupt", d.msgs("info"))
        self.assertFalse(os.path.exists(SOCK))

    def test_stop_signal_during_start_up_is_acted_on_once_serving(self):
        d = self.start()
        d.wait_msg("starting daemon process...")
        d.send(signal.SIGTERM)
        self.assertEqual(d.wait_exit(), 0)
        msgs = d.msgs()
        started = msgs.index("daemon process started: Success!")
        self.assertEqual(msgs[started + 1], "stopping tarvicd after receiving terminated")

    def test_existing_store_is_kept(self):
        os.makedirs(RUN_DIR, exist_ok=True)
        with open(STATE, "w") as f:
            f.write('{"other":{"b":1,"a":2}}')
        d = self.start()
        d.wait_started()
        d.stop()
        with open(STATE) as f:
            self.assertEqual(f.read(), '{"cpuiso":{},"other":{"a":2,"b":1}}')
        fresh_run_dir()

    def test_sigusr1_logs_every_threads_stack(self):
        d = self.start()
        d.wait_started()
        tids = {int(t) for t in os.listdir("/proc/%d/task" % d.pid)}
        d.send(signal.SIGUSR1)
        d.wait_msg(LINE23, level="info")
        dump = next(m for m in d.msgs("info") if m.startswith(LINE23))
        self.assertTrue(dump.startswith(LINE23 + "\n"), dump[:100])
        self.assertTrue(dump.endswith("\n" + LINE23), dump[-100:])
        dumped = {int(t) for t in re.findall(r"^thread (\d+) ", dump, re.M)}
        # Threads that existed before and after the dump are all in it.
        still = {int(t) for t in os.listdir("/proc/%d/task" % d.pid)}
        self.assertLessEqual(tids & still, dumped)
        self.assertIn("main+0x", dump)
        self.assertIn("tarvi::tarvicd::SignalRouter::WaitStop()", dump)
        self.assertIn("tarvi::tarvicd::dumpStacks()", dump)
        # The daemon keeps serving and dumps again on the next request.
        d.send(signal.SIGUSR1)
        deadline = time.time() + 10
        while sum(m.startswith(LINE23) for m in d.msgs()) < 2 and time.time() < deadline:
            time.sleep(0.05)
        self.assertEqual(sum(m.startswith(LINE23) for m in d.msgs()), 2)
        self.assertEqual(d.stop(), 0)

    def test_sigusr1_at_warn_level_logs_nothing(self):
        fresh_run_dir()
        d = self.start("--log-level", "warn")
        wait_path(SOCK)
        time.sleep(0.5)
        d.send(signal.SIGUSR1)
        time.sleep(1.5)
        self.assertIsNone(d.proc.poll(), "SIGUSR1 ended the daemon")
        self.assertEqual(d.stop(), 0)
        self.assertNotIn(LINE23, d.stderr())
        self.assertEqual([lv for lv, _ in records(d.stderr()) if lv == "info"], [])

    def test_readiness_is_sent_to_notify_socket(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "notify")
            s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
            s.bind(path)
            s.settimeout(20)
            d = self.start(env=dict(os.environ, NOTIFY_SOCKET=path))
            data = s.recv(4096)
            self.assertEqual(data, b"READY=1")
            d.wait_started()
            self.assertEqual(d.stop(), 0)
            s.close()

    def test_debug_level_shows_plugin_and_collector_records(self):
        d = self.start("--log-level", "DEBUG")
        d.wait_started()
        self.assertEqual(d.stop(), 0)
        msgs = d.msgs("debug")
        self.assertIn("will load plugin(s):[cpuiso nodeinfo]", msgs)
        self.assertIn("collector [cpuiso] is registered", msgs)
        self.assertIn("collection stop service", msgs)

    def test_unknown_level_is_reported_and_info_is_used(self):
        d = self.start("--log-level", "verbose")
        d.wait_started()
        self.assertEqual(d.stop(), 0)
        self.assertTrue(d.stderr().startswith(
            "Unable to parse logging level: verbose\n, and being defaulted to info"
            'time="'), d.stderr()[:200])
        self.assertNotIn("debug", [lv for lv, _ in records(d.stderr())])

    def test_nodeinfo_alone_has_no_collector_and_no_cpu_isolation_service(self):
        d = self.start("--plugin", "nodeinfo", "--log-level", "debug")
        d.wait_started()
        self.assertIn("empty collector!", d.msgs("error"))
        code, msg = probe("unix:" + SOCK, "create")
        self.assertEqual(code, 12, msg)  # Unimplemented
        self.assertEqual(d.stop(), 0)
        self.assertNotIn("collector [cpuiso] is registered", d.msgs())
        self.assertIn("collection stop service", d.msgs("debug"))


def current_umask():
    m = os.umask(0)
    os.umask(m)
    return m


def wait_path(path, timeout=20):
    deadline = time.time() + timeout
    while not os.path.exists(path):
        if time.time() > deadline:
            raise AssertionError("%s never appeared" % path)
        time.sleep(0.05)


if __name__ == "__main__":
    unittest.main(verbosity=2)
