"""tarvic-runtime as an engine calls it: the config of a container whose environment names
ISOLATION_CORES gains the hook, any other is not touched, the real runtime gets every argument
unchanged; a config it cannot read stops it before the runtime runs."""

import json
import os
import stat
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from engine_support import HOOK, RUNTIME
from e2e_common import require_sandbox

# A stand-in runtime that records its arguments, one per line as JSON, and the config it saw.
RECORDER = """#!/usr/bin/env python3
import json, os, sys
out = os.environ["RECORD"]
bundle = os.environ.get("BUNDLE", "")
with open(out, "w") as f:
    json.dump({"argv": sys.argv[1:], "cwd": os.getcwd(),
               "config": open(os.path.join(bundle, "config.json")).read() if bundle else ""}, f)
"""


class RuntimeShimTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        require_sandbox(RUNTIME, HOOK)

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tarvi-shim-")
        self.bundle = os.path.join(self.dir, "bundle dir")
        os.makedirs(self.bundle)
        self.config = os.path.join(self.bundle, "config.json")
        with open(self.config, "w") as f:
            json.dump({"ociVersion": "1.0.2",
                       "process": {"env": ["PATH=/bin", "ISOLATION_CORES=1"]},
                       "hooks": {"prestart": [{"path": "/bin/true"}]}}, f)
        os.chmod(self.config, 0o600)
        self.recorder = os.path.join(self.dir, "runc")
        with open(self.recorder, "w") as f:
            f.write(RECORDER)
        os.chmod(self.recorder, 0o755)
        self.record = os.path.join(self.dir, "record.json")

    def tearDown(self):
        subprocess.run(["rm", "-rf", self.dir], check=True)

    def shim(self, *args):
        env = dict(os.environ, RECORD=self.record, BUNDLE=self.bundle)
        return subprocess.run([RUNTIME, "--tarvic-runtime=" + self.recorder, *args],
                              capture_output=True, text=True, env=env, cwd=self.dir)

    def recorded(self):
        with open(self.record) as f:
            return json.load(f)

    def test_create_adds_the_hook_and_passes_every_argument(self):
        args = ["--root", "/run/x", "--log", "/l.json", "create", "--bundle", self.bundle,
                "--pid-file", "/p id", "--console-socket", "", "cid"]
        p = self.shim(*args)
        self.assertEqual(p.returncode, 0, p.stderr)
        rec = self.recorded()
        self.assertEqual(rec["argv"], args)
        hooks = json.loads(rec["config"])["hooks"]
        self.assertEqual([h["path"] for h in hooks["prestart"]], ["/bin/true", HOOK])
        self.assertEqual(hooks["poststop"][0]["args"], [HOOK, "--state", "poststop"])
        self.assertEqual(stat.S_IMODE(os.stat(self.config).st_mode), 0o600)
        # Run again (a retried create): the hook is not added twice.
        self.assertEqual(self.shim(*args).returncode, 0)
        with open(self.config) as f:
            self.assertEqual(len(json.load(f)["hooks"]["prestart"]), 2)

    def test_a_container_not_asking_keeps_its_config(self):
        for env in (["PATH=/bin"], ["ISOLATION_CORES"], ["ISOLATION_CORES_X=1"], []):
            with self.subTest(env=env):
                with open(self.config, "w") as f:
                    json.dump({"ociVersion": "1.0.2", "process": {"env": env}}, f)
                before = os.stat(self.config)
                with open(self.config) as f:
                    text = f.read()
                args = ["create", "--bundle", self.bundle, "cid"]
                p = self.shim(*args)
                self.assertEqual(p.returncode, 0, p.stderr)
                rec = self.recorded()
                self.assertEqual(rec["argv"], args)
                self.assertEqual(rec["config"], text)
                after = os.stat(self.config)
                self.assertEqual((after.st_ino, after.st_mtime_ns),
                                 (before.st_ino, before.st_mtime_ns))

    def test_an_empty_request_still_gets_the_hook(self):
        with open(self.config, "w") as f:
            json.dump({"process": {"env": ["ISOLATION_CORES="]}}, f)
        p = self.shim("run", "-b", self.bundle, "cid")
        self.assertEqual(p.returncode, 0, p.stderr)
        hooks = json.loads(self.recorded()["config"])["hooks"]
        self.assertEqual(hooks["prestart"][0]["path"], HOOK)

    def test_own_help_runs_no_runtime(self):
        p = self.shim("--tarvic-help", "create", "-b", self.bundle, "cid")
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertTrue(p.stdout.startswith("Usage: tarvic-runtime "), p.stdout)
        self.assertIn("--tarvic-help", p.stdout)
        self.assertFalse(os.path.exists(self.record))

    def test_other_commands_pass_straight_through(self):
        with open(self.config) as f:
            before = f.read()
        p = self.shim("--root", "/run/x", "state", "cid")
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(self.recorded()["argv"], ["--root", "/run/x", "state", "cid"])
        with open(self.config) as f:
            self.assertEqual(f.read(), before)

    def test_unreadable_config_stops_before_the_runtime(self):
        with open(self.config, "w") as f:
            f.write('{"hooks":')
        p = self.shim("create", "-b", self.bundle, "cid")
        self.assertNotEqual(p.returncode, 0)
        self.assertEqual(p.stderr.count("\n"), 1, p.stderr)
        self.assertIn(self.config, p.stderr)
        self.assertFalse(os.path.exists(self.record))
        with open(self.config) as f:
            self.assertEqual(f.read(), '{"hooks":')


if __name__ == "__main__":
    unittest.main(verbosity=2)
