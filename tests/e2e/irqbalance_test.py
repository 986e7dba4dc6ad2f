"""A real irqbalance beside tarvicd --isolate-irqs, on this machine's /proc/irq: while CPU 1 is
isolated irqbalance's own answer to "setup" bans it, and with disk interrupts to place it never
moves an IRQ the daemon steered back onto CPU 1; after the destroy it no longer bans CPU 1.

irqbalance and the daemon write /proc/irq, which is not namespaced: the test saves every value
first (also to a file under /tmp, for a run that is killed) and writes them back at the end,
failure or not. irqbalance runs inside the sandbox, so its socket lies on the sandbox's /run."""

import glob
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ctl_support as cs  # noqa: E402
from cpuiso_test import cpu_list  # noqa: E402
from e2e_common import wait_for  # noqa: E402
from irq_steer_test import managed  # noqa: E402
from saved_irqs import affinity_file, read, saved_until_cleanup  # noqa: E402

IRQBALANCE = shutil.which("irqbalance") or "/usr/sbin/irqbalance"
SOCKETS = "/run/irqbalance/irqbalance*.sock"
STATE = "/run/tarvicd/irq.json"
BANNED = re.compile(r"BANNED\s+([0-9a-fA-F,]+)")


def setup_answer(path):
    """irqbalance's answer to "setup", sent with our credentials as it requires."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(5)
        s.connect(path)
        creds = struct.pack("3i", os.getpid(), os.getuid(), os.getgid())
        s.sendmsg([b"setup"], [(socket.SOL_SOCKET, socket.SCM_CREDENTIALS, creds)])
        chunks = []
        while True:
            b = s.recv(4096)
            if not b:
                break
            chunks.append(b)
    return b"".join(chunks).decode(errors="replace")


def banned(answer):
    """The CPUs of the BANNED mask in a setup answer."""
    m = BANNED.search(answer)
    if not m:
        raise AssertionError("no BANNED mask in %r" % answer)
    bits = int(m.group(1).replace(",", ""), 16)
    return {c for c in range(bits.bit_length()) if bits >> c & 1}


class IrqbalanceTest(unittest.TestCase):
    def setUp(self):
        cs.fresh_isolation_host()
        if not os.access(IRQBALANCE, os.X_OK):
            raise unittest.SkipTest("needs irqbalance")
        if not os.path.isdir("/proc/irq") or not os.listdir("/proc/irq"):
            raise unittest.SkipTest("no /proc/irq")
        self.saved = saved_until_cleanup(self)
        signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
        os.makedirs("/run/runc/c1")
        self.refused = managed()

    def irqbalance(self):
        """irqbalance in the foreground, rebalancing every second; stopped by its PID."""
        log = tempfile.TemporaryFile()
        # Its unit has systemd make the directory; irqbalance binds its socket in it.
        os.makedirs(os.path.dirname(SOCKETS), exist_ok=True)
        proc = subprocess.Popen([IRQBALANCE, "--foreground", "--interval=1"],
                                stdin=subprocess.DEVNULL, stdout=log, stderr=log)

        def stop():
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(10)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
            log.close()
        self.addCleanup(stop)
        if not wait_for(lambda: glob.glob(SOCKETS) or proc.poll() is not None):
            log.seek(0)
            self.fail("irqbalance made no socket: %s" % log.read().decode(errors="replace"))
        self.assertIsNone(proc.poll())
        return glob.glob(SOCKETS)[0]

    def steered(self):
        """The IRQs whose affinity the daemon changed, from its state file."""
        with open(STATE) as f:
            state = json.load(f)
        out = []
        for e in state["saved"]:
            m = re.fullmatch(r"/proc/irq/(\d+)/smp_affinity_list", e["file"])
            if m:
                out.append(int(m.group(1)))
        return out

    def test_bans_our_cpus_while_we_steer_and_never_moves_a_steered_irq_back(self):
        sock = self.irqbalance()
        self.assertEqual(banned(setup_answer(sock)), set())
        time.sleep(2)  # irqbalance places the interrupts once before the daemon starts

        d = cs.Daemon("--isolate-irqs")
        self.addCleanup(d.stop)
        r = cs.ctl("isolation", "create", "c1", "1")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(wait_for(lambda: banned(setup_answer(sock)) == {1}, timeout=10),
                        setup_answer(sock) + d.stderr())
        steered = [n for n in self.steered() if n not in self.refused]
        if not steered:
            self.skipTest("no IRQ held CPU 1 and another CPU: nothing to steer here")

        # Several of irqbalance's rebalances with the block device interrupting meanwhile.
        moved_back = {}
        with tempfile.NamedTemporaryFile(dir="/var/tmp", prefix="tarvi-irqbalance-") as scratch:
            end = time.monotonic() + 6
            while time.monotonic() < end:
                subprocess.run(["dd", "if=/dev/zero", "of=" + scratch.name, "bs=64k",
                                "count=16", "oflag=direct,sync", "status=none"], check=True)
                for n in steered:
                    cpus = cpu_list(read(affinity_file(n)))
                    if 1 in cpus:
                        moved_back[n] = cpus
        self.assertEqual(moved_back, {}, "steered IRQs back on CPU 1")
        self.assertEqual(banned(setup_answer(sock)), {1})

        r = cs.ctl("isolation", "destroy", "c1")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(wait_for(lambda: banned(setup_answer(sock)) == set(), timeout=10),
                        setup_answer(sock))
        self.assertFalse(os.path.exists(STATE))


if __name__ == "__main__":
    unittest.main()
