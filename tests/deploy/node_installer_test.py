"""tarvic-node on scratch host trees: what install writes for each shape of containerd
configuration, that a second install changes nothing, that uninstall gives back the
configuration byte for byte, --dry-run, and its refusals. Runs as any user, touches only its
temporary directories."""

import os
import shutil
import subprocess
import tempfile
import tomllib
import unittest

SRC = os.environ.get("TARVI_SRC", os.path.join(os.path.dirname(__file__), "..", ".."))
NODE = os.path.join(SRC, "packaging/image/tarvic-node")
CONFIG = "/etc/containerd/config.toml"
DROPIN = "/etc/containerd/conf.d/tarvic.toml"
CRI2 = 'plugins."io.containerd.grpc.v1.cri"'
BASE = ('version = 2\n\n[plugins]\n  [%s]\n    [%s.cni]\n      bin_dir = "/usr/lib/cni"\n'
        % (CRI2, CRI2))


def runtimes(doc, version=2):
    """The runtimes table of a parsed configuration."""
    cri = "io.containerd.grpc.v1.cri" if version == 2 else "io.containerd.cri.v1.runtime"
    return doc["plugins"][cri]["containerd"]["runtimes"]


def handler(doc, version=2):
    """The tarvic handler's table of a parsed configuration."""
    return runtimes(doc, version)["tarvic"]


class Host:
    """A scratch node: the programs to install, a root directory, and a restart counter."""

    def __init__(self, test, config):
        self.dir = tempfile.mkdtemp(prefix="tarvi-node-")
        test.addCleanup(shutil.rmtree, self.dir, True)
        self.programs = os.path.join(self.dir, "programs")
        self.root = os.path.join(self.dir, "root")
        os.makedirs(self.programs)
        os.makedirs(self.root + "/etc/containerd")
        for p in ("tarvigrip", "tarvic-runtime"):
            with open(os.path.join(self.programs, p), "w") as f:
                f.write("#!/bin/sh\necho %s\n" % p)
        if config is not None:
            self.write(CONFIG, config)
        self.restarts = os.path.join(self.dir, "restarts")

    def path(self, node_path):
        return self.root + node_path

    def write(self, node_path, text):
        os.makedirs(os.path.dirname(self.path(node_path)), exist_ok=True)
        with open(self.path(node_path), "wb") as f:
            f.write(text.encode())

    def read(self, node_path):
        with open(self.path(node_path), "rb") as f:
            return f.read()

    def run(self, *args):
        return subprocess.run(
            ["sh", NODE, *args, "--host-root", self.root, "--programs", self.programs,
             "--restart-command", "echo restart >>'%s'" % self.restarts],
            capture_output=True, text=True, timeout=60)

    def restart_count(self):
        try:
            with open(self.restarts) as f:
                return len(f.read().splitlines())
        except FileNotFoundError:
            return 0

    def snapshot(self):
        """Every file under the root with its bytes and modification time."""
        out = {}
        for d, _, files in os.walk(self.root):
            for name in files:
                p = os.path.join(d, name)
                with open(p, "rb") as f:
                    out[p] = (f.read(), os.stat(p).st_mtime_ns)
        return out


# Each shape of configuration install meets, where its handler goes, and its version.
CASES = [
    {"name": "config.toml with a last line that has no newline",
     "config": BASE + '    enable_selinux = false', "handler_in": CONFIG, "version": 2},
    {"name": "config.toml ending in a newline", "config": BASE, "handler_in": CONFIG,
     "version": 2},
    {"name": "version 3", "config": 'version = 3\n[plugins."io.containerd.cri.v1.runtime"]\n',
     "handler_in": CONFIG, "version": 3},
    {"name": "no config.toml", "config": None, "handler_in": CONFIG, "version": 2},
    {"name": "imports a drop-in directory",
     "config": 'version = 2\nimports = ["/etc/containerd/conf.d/*.toml"]\n' + BASE[12:],
     "handler_in": DROPIN, "version": 2},
    {"name": "imports over several lines, a single file first",
     "config": ('version = 2\nimports = [\n  "/etc/containerd/extra.toml",  # site\n'
                '  "/etc/containerd/conf.d/*.toml",\n]\n'),
     "handler_in": DROPIN, "version": 2},
]


class InstallerTest(unittest.TestCase):

    def test_install_twice_then_uninstall_restores_the_configuration(self):
        for case in CASES:
            with self.subTest(case["name"]):
                host = Host(self, case["config"])
                before = host.snapshot()

                dry = host.run("install", "--dry-run")
                self.assertEqual(dry.returncode, 0, dry.stderr)
                self.assertIn("would install /opt/tarvic/bin/tarvic-runtime", dry.stdout)
                self.assertIn("would write " + case["handler_in"], dry.stdout)
                self.assertEqual(host.snapshot(), before)
                self.assertEqual(host.restart_count(), 0)

                first = host.run("install")
                self.assertEqual(first.returncode, 0, first.stderr)
                self.assertIn("write " + case["handler_in"], first.stdout)
                self.assertEqual(host.restart_count(), 1)
                doc = tomllib.loads(host.read(case["handler_in"]).decode())
                self.assertEqual(doc["version"], case["version"])
                self.assertEqual(handler(doc, case["version"]), {
                    "runtime_type": "io.containerd.runc.v2",
                    "pod_annotations": ["tarvic.io/*"],
                    "options": {"BinaryName": "/opt/tarvic/bin/tarvic-runtime"}})
                # None of these names runtimes of its own: the default one stays.
                self.assertEqual(runtimes(doc, case["version"])["runc"],
                                 {"runtime_type": "io.containerd.runc.v2"})
                for p in ("tarvigrip", "tarvic-runtime"):
                    path = host.path("/opt/tarvic/bin/" + p)
                    self.assertTrue(os.access(path, os.X_OK), path)
                if case["handler_in"] == DROPIN and case["config"] is not None:
                    self.assertEqual(host.read(CONFIG), case["config"].encode())
                elif case["config"] is not None:
                    # The original stays the file's beginning, as containerd read it.
                    self.assertTrue(host.read(CONFIG).startswith(case["config"].encode()))

                installed = host.snapshot()
                second = host.run("install")
                self.assertEqual(second.returncode, 0, second.stderr)
                self.assertEqual(second.stdout.splitlines(), [
                    "unchanged /opt/tarvic/bin/tarvigrip",
                    "unchanged /opt/tarvic/bin/tarvic-runtime",
                    "unchanged /opt/tarvic/bin/tarvigrip.args",
                    "no reservedSystemCPUs in /var/lib/kubelet/config.yaml; tarvicd's "
                    "--reserved-cpus stays as given",
                    "containerd configuration unchanged"])
                self.assertEqual(host.snapshot(), installed)
                self.assertEqual(host.restart_count(), 1)

                dry = host.run("uninstall", "--dry-run")
                self.assertIn("would remove /opt/tarvic/bin/tarvigrip", dry.stdout)
                self.assertEqual(host.snapshot(), installed)

                gone = host.run("uninstall")
                self.assertEqual(gone.returncode, 0, gone.stderr)
                self.assertEqual(host.restart_count(), 2)
                self.assertFalse(os.path.exists(host.path("/opt/tarvic/bin")))
                if case["config"] is None:
                    self.assertFalse(os.path.exists(host.path(CONFIG)))
                else:
                    self.assertEqual(host.read(CONFIG), case["config"].encode())
                self.assertFalse(os.path.exists(host.path(DROPIN)))

                again = host.run("uninstall")
                self.assertEqual(again.stdout, "containerd configuration unchanged\n")
                self.assertEqual(host.restart_count(), 2)

    def test_an_edit_after_install_survives_uninstall(self):
        host = Host(self, BASE)
        self.assertEqual(host.run("install").returncode, 0)
        host.write(CONFIG, host.read(CONFIG).decode() + "# the admin's note\n")
        p = host.run("uninstall")
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(host.read(CONFIG), (BASE + "# the admin's note\n").encode())

    def test_runtimes_of_the_configuration_stay_its_own(self):
        # containerd reads the configuration's runtimes in place of its default ones.
        crun = '[%s.containerd.runtimes.crun]\n  runtime_type = "io.containerd.runc.v2"\n' % CRI2
        for name, config, imports in (
                ("in config.toml", BASE + crun, False),
                ("beside a drop-in directory",
                 'version = 2\nimports = ["/etc/containerd/conf.d/*.toml"]\n' + BASE[12:] + crun,
                 True)):
            with self.subTest(name):
                host = Host(self, config)
                p = host.run("install")
                self.assertEqual(p.returncode, 0, p.stderr)
                doc = tomllib.loads(host.read(DROPIN if imports else CONFIG).decode())
                self.assertEqual(sorted(runtimes(doc)), ["crun", "tarvic"] if not imports
                                 else ["tarvic"])

    def test_another_bin_dir_moves_the_handler(self):
        host = Host(self, BASE)
        self.assertEqual(host.run("install").returncode, 0)
        p = host.run("install", "--bin-dir", "/usr/local/tarvic")
        self.assertEqual(p.returncode, 0, p.stderr)
        doc = tomllib.loads(host.read(CONFIG).decode())
        self.assertEqual(handler(doc)["options"]["BinaryName"], "/usr/local/tarvic/tarvic-runtime")
        self.assertEqual(host.read(CONFIG).count(b"# BEGIN tarvic runtime handler"), 1)
        self.assertEqual(host.restart_count(), 2)

    def test_hook_settings_and_reserved_cpus(self):
        rows = [
            # (options, kubelet configuration, settings file, reserved CPUs line)
            ((), None,
             "--cpus-outside-cpuset=refuse\n--daemon-down=refuse\n--dial-timeout=60s\n",
             "no reservedSystemCPUs in /var/lib/kubelet/config.yaml; tarvicd's --reserved-cpus "
             "stays as given"),
            (("--daemon-down", "start", "--dial-timeout=30s"),
             'kind: KubeletConfiguration\nreservedSystemCPUs: "0-1"  # the system\n',
             "--cpus-outside-cpuset=refuse\n--daemon-down=start\n--dial-timeout=30s\n",
             "kubelet reservedSystemCPUs: 0-1; run tarvicd with --reserved-cpus 0-1"),
        ]
        for args, kubelet, settings, reserved in rows:
            with self.subTest(args=args):
                host = Host(self, BASE)
                if kubelet is not None:
                    os.makedirs(host.path("/var/lib/kubelet"))
                    with open(host.path("/var/lib/kubelet/config.yaml"), "w") as f:
                        f.write(kubelet)
                p = host.run("install", *args)
                self.assertEqual(p.returncode, 0, p.stderr)
                self.assertIn(reserved, p.stdout.splitlines())
                self.assertEqual(host.read("/opt/tarvic/bin/tarvigrip.args").decode(),
                                 "# the hook's settings (added by tarvic-node install; "
                                 "tarvic-node uninstall removes it)\n" + settings)
        host = Host(self, BASE)
        p = host.run("install", "--daemon-down", "later")
        self.assertEqual(p.returncode, 1)
        self.assertIn("--daemon-down must be start or refuse", p.stderr)

    def test_refusals_change_nothing(self):
        rows = [
            {"name": "a handler of the same name",
             "config": BASE + '[%s.containerd.runtimes.tarvic]\n' % CRI2, "args": [],
             "err": "already defines a runtime handler tarvic"},
            {"name": "version 1", "config": "[plugins.cri]\n", "args": [],
             "err": "containerd configuration version 1 is not supported"},
            {"name": "a block without its end",
             "config": BASE + "# BEGIN tarvic runtime handler\n", "args": [],
             "err": "without '# END tarvic runtime handler'"},
            {"name": "a relative bin dir", "config": BASE, "args": ["--bin-dir", "opt"],
             "err": "--bin-dir must be absolute"},
        ]
        for row in rows:
            with self.subTest(row["name"]):
                host = Host(self, row["config"])
                before = host.snapshot()
                p = host.run("install", *row["args"])
                self.assertEqual(p.returncode, 1, p.stdout)
                self.assertIn(row["err"], p.stderr)
                self.assertEqual(host.snapshot(), before)
                self.assertEqual(host.restart_count(), 0)

    def test_usage(self):
        for args, status in ((["--help"], 0), ([], 2), (["install", "--bogus"], 2),
                             (["install", "--host-root"], 2)):
            with self.subTest(args=args):
                p = subprocess.run(["sh", NODE, *args], capture_output=True, text=True)
                self.assertEqual(p.returncode, status, p.stderr)
                self.assertIn("Usage: tarvic-node install|uninstall",
                              p.stdout if status == 0 else p.stderr)

    @unittest.skipUnless(shutil.which("shellcheck"), "shellcheck not installed")
    def test_shellcheck(self):
        p = subprocess.run(["shellcheck", NODE], capture_output=True, text=True)
        self.assertEqual(p.returncode, 0, p.stdout)


if __name__ == "__main__":
    unittest.main(verbosity=2)
