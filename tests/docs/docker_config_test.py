"""The README's Docker configuration commands, run as a user would run them on a copy of
/etc/docker/daemon.json: adding the runtime keeps every setting already there, and the uninstall
step takes out exactly what was added (and a default-runtime naming it), nothing else."""

import json
import os
import re
import subprocess
import tempfile
import unittest

SRC = os.environ.get("TARVI_SRC", os.path.join(os.path.dirname(__file__), "..", ".."))
ENGINE_CONFIG = "/etc/docker/daemon.json"
SNIPPET = "/usr/share/doc/tarvic/daemon.json"
# What the snippet names once installed under /usr.
RUNTIME = {"path": "/usr/bin/tarvic-runtime"}


def shell_blocks(text):
    """The sh code blocks of a Markdown text."""
    return re.findall(r"^```sh\n(.*?)^```", text, re.M | re.S)


def file_commands(block):
    """The commands of a block that only touch files (test, jq, mv), continuation lines joined and
    comments dropped: restarting an engine or removing a package is not theirs to run here."""
    joined = re.sub(r"\\\n\s*", " ", block)
    out = []
    for line in joined.splitlines():
        line = re.sub(r"\s+#.*$", "", line).strip()
        if line.split(" ", 1)[0] in ("test", "jq", "mv"):
            out.append(line)
    return out


def readme_steps():
    """(install commands, uninstall commands): the blocks that merge the snippet in and take the
    runtime out again."""
    with open(os.path.join(SRC, "README.md")) as f:
        blocks = shell_blocks(f.read())
    install = [b for b in blocks if SNIPPET in b]
    uninstall = [b for b in blocks if "del(.runtimes.tarvic)" in b]
    assert len(install) == 1 and len(uninstall) == 1, "the README's Docker steps moved"
    return file_commands(install[0]), file_commands(uninstall[0])


class DockerConfigTest(unittest.TestCase):
    def run_commands(self, commands, tmp):
        script = "set -euo pipefail\n" + "\n".join(
            c.replace(ENGINE_CONFIG, os.path.join(tmp, "daemon.json")).replace(
                SNIPPET, os.path.join(tmp, "snippet.json"))
            for c in commands)
        subprocess.run(["bash", "-c", script], check=True, cwd=tmp)

    def test_install_merges_and_uninstall_takes_out_only_its_own(self):
        install, uninstall = readme_steps()
        self.assertTrue(install and uninstall)
        with open(os.path.join(SRC, "packaging/doc/daemon.json.in")) as f:
            snippet = f.read().replace("@CMAKE_INSTALL_FULL_BINDIR@", "/usr/bin")
        self.assertEqual(json.loads(snippet), {"runtimes": {"tarvic": RUNTIME}})
        other = {"path": "/usr/local/bin/crun"}
        # (what the file holds before, or None for no file; what uninstalling leaves)
        cases = [
            (None, {}),
            ({}, {}),
            ({"log-level": "warn", "runtimes": {"crun": other}},
             {"log-level": "warn", "runtimes": {"crun": other}}),
            ({"default-runtime": "tarvic", "live-restore": True},
             {"live-restore": True}),
            ({"default-runtime": "crun", "runtimes": {"crun": other}},
             {"default-runtime": "crun", "runtimes": {"crun": other}}),
            # Installed twice: the entry is written over, not doubled.
            ({"runtimes": {"tarvic": {"path": "/old/tarvic-runtime"}}}, {}),
        ]
        for before, after in cases:
            with self.subTest(before=before), tempfile.TemporaryDirectory() as tmp:
                config = os.path.join(tmp, "daemon.json")
                with open(os.path.join(tmp, "snippet.json"), "w") as f:
                    f.write(snippet)
                if before is not None:
                    with open(config, "w") as f:
                        json.dump(before, f)
                self.run_commands(install, tmp)
                with open(config) as f:
                    merged = json.load(f)
                want = dict(before or {})
                want["runtimes"] = {**want.get("runtimes", {}), "tarvic": RUNTIME}
                self.assertEqual(merged, want)

                self.run_commands(uninstall, tmp)
                with open(config) as f:
                    left = json.load(f)
                # An emptied runtimes object may stay; Docker reads it as none.
                if left.get("runtimes") == {}:
                    del left["runtimes"]
                self.assertEqual(left, after)


if __name__ == "__main__":
    unittest.main()
