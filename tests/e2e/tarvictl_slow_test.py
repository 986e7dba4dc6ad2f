"""End to end, slow: tarvictl without a daemon waits out the client's 60-second connection limit
and ends with status 255. Both cases run side by side to take one minute in all."""

import os
import socket
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ctl_support as cs  # noqa: E402


class NoDaemonTest(unittest.TestCase):
    def test_no_daemon_and_nobody_listening(self):
        cs.require_sandbox()
        d = tempfile.mkdtemp(prefix="tarvi-ctl-")
        stale = os.path.join(d, "stale.sock")
        # A socket file that exists while nobody serves it.
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.bind(stale)
        s.close()

        cases = {"missing": ["nodeinfo"], "stale": ["-a", stale, "nodeinfo"]}
        results = {}

        def run(name, args):
            start = time.monotonic()
            results[name] = (cs.ctl(*args, timeout=180), time.monotonic() - start)

        threads = [threading.Thread(target=run, args=item) for item in cases.items()]
        for t in threads:
            t.start()
        for t in threads:
            t.join()

        for name, path in (("missing", cs.SOCK), ("stale", stale)):
            with self.subTest(name):
                r, took = results[name]
                self.assertEqual(r.returncode, 255, r.stderr)
                self.assertEqual(r.stdout, "")
                self.assertEqual(r.stderr, 'failed to get new client:failed to dial "%s": '
                                 "context deadline exceeded\n" % path)
                self.assertGreater(took, 55, "returns only once the limit has passed")


if __name__ == "__main__":
    unittest.main(verbosity=2)
