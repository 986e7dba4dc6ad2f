"""The README's quick path on one Docker host, followed as a newcomer would from the package on:
the runtime merged into a daemon.json that already holds a setting of the user's, a container
that asks for CPUs, each verify command with the answer the README promises, and the uninstall
steps in their order, leaving the user's daemon.json as it was. The commands are the README's own,
taken from its section; only what the sandbox must differ in is replaced (the config's path, the
built programs, the local image, no network, and CPU 1 on a host of fewer than 4 CPUs, as the
README says)."""

import json
import os
import re
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from engine_support import IMAGE, RUNTIME, Docker
from e2e_common import BIN
from hook_support import (Daemon, Sleeper, available_cpus, isolation_records, require_sandbox,
                          wait_for)

SRC = os.environ.get("TARVI_SRC", os.path.join(os.path.dirname(__file__), "..", ".."))
CONFIG = "/etc/docker/daemon.json"
SNIPPET = "/usr/share/doc/tarvic/daemon.json"
# Steps a package install does on a real host; the sandbox has the built programs instead.
HOST_ONLY = ("bash scripts/", "(cd build", "apt ", "systemctl ")


def docker_section():
    """The sh blocks of the README's one-Docker-host quick path, in order."""
    with open(os.path.join(SRC, "README.md")) as f:
        text = f.read()
    start = text.index("### (a) One Docker host")
    end = text.index("\n### ", start + 1)
    return re.findall(r"^```sh\n(.*?)^```", text[start:end], re.M | re.S)


def commands(block):
    """A block's commands: continuation lines joined, comments dropped, host-only steps left out."""
    out = []
    for line in re.sub(r"\\\n\s*", " ", block).splitlines():
        line = re.sub(r"\s+#.*$", "", line).strip()
        if line and not line.startswith(HOST_ONLY):
            out.append(line)
    return out


def setUpModule():
    require_sandbox()
    if not Docker.available():
        raise unittest.SkipTest("needs docker.io and containerd")
    if not os.access(RUNTIME, os.X_OK):
        raise AssertionError(RUNTIME + " is not built")
    if available_cpus()[1] < 1:
        raise unittest.SkipTest("needs a second CPU")


class QuickPathTest(unittest.TestCase):

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="tarvi-quickpath-", dir="/var/tmp")
        self.addCleanup(subprocess.run, ["rm", "-rf", self.tmp])
        self.config = os.path.join(self.tmp, "daemon.json")
        with open(os.path.join(SRC, "packaging/doc/daemon.json.in")) as f:
            snippet = f.read().replace("@CMAKE_INSTALL_FULL_BINDIR@", BIN)
        with open(os.path.join(self.tmp, "snippet.json"), "w") as f:
            f.write(snippet)
        self.user_settings = {"log-level": "warn"}
        with open(self.config, "w") as f:
            json.dump(self.user_settings, f)
        # The README's CPUs on a host of 4 or more; CPU 1 on a smaller one.
        self.cpus = "2-3" if available_cpus()[1] >= 3 else "1"

    def sh(self, command, env):
        """Runs one README command with the sandbox's replacements; returns the process."""
        command = (command.replace(CONFIG, self.config)
                   .replace(SNIPPET, os.path.join(self.tmp, "snippet.json"))
                   .replace("debian:12", IMAGE).replace("2-3", self.cpus))
        if command.startswith("docker run"):
            command = command.replace("docker run", "docker run --network none", 1)
        return subprocess.run(["bash", "-c", "set -o pipefail; " + command], env=env, text=True,
                              capture_output=True, timeout=120, cwd=self.tmp)

    def test_docker_quick_path_from_merge_to_uninstall(self):
        blocks = docker_section()
        self.assertEqual(len(blocks), 5, "install, runtime, container, verify, uninstall")
        _, merge, start, verify, uninstall = (commands(b) for b in blocks)
        env = dict(os.environ, PATH=BIN + ":" + os.environ["PATH"])

        for c in merge:
            p = self.sh(c, env)
            self.assertEqual(p.returncode, 0, c + "\n" + p.stderr)
        with open(self.config) as f:
            merged = json.load(f)
        self.assertEqual(merged, dict(self.user_settings,
                                      runtimes={"tarvic": {"path": RUNTIME}}))

        daemon = Daemon()
        self.addCleanup(daemon.stop)
        docker = Docker(config_file=self.config)
        self.addCleanup(docker.close)
        env = dict(docker.env, PATH=env["PATH"])
        sleeper = Sleeper()
        self.addCleanup(sleeper.stop)
        before = sleeper.cpus()

        self.assertEqual(len(start), 1)
        p = self.sh(start[0], env)
        self.assertEqual(p.returncode, 0, start[0] + "\n" + p.stderr + daemon.log())
        cid = p.stdout.strip()
        self.assertEqual(len(cid), 64, p.stdout)
        isolated = set(range(int(self.cpus[0]), int(self.cpus[-1]) + 1))

        answers = []
        for c in verify:
            p = self.sh(c, env)
            self.assertEqual(p.returncode, 0, c + "\n" + p.stdout + p.stderr)
            answers.append((c, p.stdout))

        def answer(word):
            return next(out for c, out in answers if word in c)
        by = {w: answer(w) for w in ("list", "check", "status", "/proc/1/status", "docker exec")}
        # The container's ID, a tab, its CPUs.
        self.assertEqual(by["list"], "%s\t%s\n" % (cid, self.cpus))
        # No task listed, status 0.
        self.assertEqual(by["check"], "0\n")
        # Each isolated CPU's row names the container as its holder, the others the host.
        holders = {r[0]: r[2] for r in map(str.split, by["status"].splitlines()[1:-1])}
        for cpu, holder in holders.items():
            self.assertEqual(holder, cid if int(cpu) in isolated else "host", by["status"])
        # The host's init (the sandbox's) off the isolated CPUs; the container on them.
        host = by["/proc/1/status"].split(":", 1)[1].strip()
        self.assertFalse(isolated & cpu_set(host), host)
        self.assertEqual(by["docker exec"].split(":", 1)[1].strip(), self.cpus)

        for c in uninstall:
            p = self.sh(c, env)
            self.assertEqual(p.returncode, 0, c + "\n" + p.stderr)
            if c.startswith("tarvictl isolation list"):
                self.assertEqual(p.stdout, "", "a record outlived its container")
        with open(self.config) as f:
            left = json.load(f)
        if left.get("runtimes") == {}:
            del left["runtimes"]  # an emptied object may stay; Docker reads it as none
        self.assertEqual(left, self.user_settings)
        self.assertTrue(wait_for(lambda: cid not in isolation_records(), 10))
        self.assertEqual(sleeper.cpus(), before)


def cpu_set(text):
    out = set()
    for item in text.split(","):
        lo, _, hi = item.partition("-")
        out.update(range(int(lo), int(hi or lo) + 1))
    return out


if __name__ == "__main__":
    unittest.main(verbosity=2)
