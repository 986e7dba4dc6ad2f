"""tarvic-node on scratch host trees: what install writes for each shape of containerd
configuration, that a second install changes nothing, that uninstall gives back the
configuration byte for byte, --dry-run, and its refusals; the hook's settings and the kubelet's
reserved CPUs, and the daemon mode that hands those to tarvicd. Runs as any user, touches only
its temporary directories."""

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
SETTINGS = "/etc/tarvic/tarvigrip.args"
SETTINGS_NOTE = ("# the hook's settings (added by tarvic-node install; tarvic-node uninstall "
                 "removes it)\n")
NO_RESERVED = ("no reservedSystemCPUs in /var/lib/kubelet/config.yaml; tarvicd's --reserved-cpus "
               "stays as given")
NO_DRIVER = ("no cgroupDriver in /var/lib/kubelet/config.yaml; the handler tarvic uses the "
             "cgroupfs cgroup driver, as containerd's runc does")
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
                    "unchanged " + SETTINGS,
                    NO_RESERVED,
                    NO_DRIVER,
                    "containerd configuration unchanged"])
                self.assertEqual(host.snapshot(), installed)
                self.assertEqual(host.restart_count(), 1)

                dry = host.run("uninstall", "--dry-run")
                self.assertIn("would remove /opt/tarvic/bin/tarvigrip", dry.stdout)
                self.assertIn("would remove " + SETTINGS, dry.stdout)
                self.assertEqual(host.snapshot(), installed)

                gone = host.run("uninstall")
                self.assertEqual(gone.returncode, 0, gone.stderr)
                self.assertEqual(host.restart_count(), 2)
                self.assertFalse(os.path.exists(host.path("/opt/tarvic/bin")))
                self.assertFalse(os.path.exists(host.path(os.path.dirname(SETTINGS))))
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

    def test_hook_settings(self):
        rows = [
            # (options, settings file)
            ((), "--cpus-outside-cpuset=refuse\n--daemon-down=refuse\n--dial-timeout=60s\n"),
            (("--daemon-down", "start", "--dial-timeout=30s"),
             "--cpus-outside-cpuset=refuse\n--daemon-down=start\n--dial-timeout=30s\n"),
        ]
        for args, settings in rows:
            with self.subTest(args=args):
                host = Host(self, BASE)
                p = host.run("install", *args)
                self.assertEqual(p.returncode, 0, p.stderr)
                self.assertIn("write " + SETTINGS, p.stdout.splitlines())
                self.assertEqual(host.read(SETTINGS).decode(), SETTINGS_NOTE + settings)
                # Root's and writable by no one else, or the hook refuses it.
                self.assertEqual(os.stat(host.path(SETTINGS)).st_mode & 0o7777, 0o644)
        host = Host(self, BASE)
        p = host.run("install", "--daemon-down", "later")
        self.assertEqual(p.returncode, 1)
        self.assertIn("--daemon-down must be start or refuse", p.stderr)

    def test_settings_beside_the_programs_give_way_to_the_node_file(self):
        # An earlier version kept them beside tarvic-runtime, which no longer reads them.
        host = Host(self, BASE)
        old = "/opt/tarvic/bin/tarvigrip.args"
        host.write(old, "--daemon-down=start\n")
        p = host.run("install")
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertIn("remove " + old, p.stdout.splitlines())
        self.assertFalse(os.path.exists(host.path(old)))
        self.assertIn(b"--daemon-down=refuse\n", host.read(SETTINGS))

    def test_reserved_cpus(self):
        passed = "kubelet reservedSystemCPUs: %s; tarvicd runs with --reserved-cpus %s"
        printed = "kubelet reservedSystemCPUs: %s; run tarvicd with --reserved-cpus %s"
        note = "# tarvicd's options from this node, written by tarvic-node install\n"
        rows = [
            {"name": "no kubelet configuration", "kubelet": None, "line": NO_RESERVED,
             "options": ""},
            {"name": "no reservedSystemCPUs",
             "kubelet": "kind: KubeletConfiguration\ncpuManagerPolicy: static\n",
             "line": NO_RESERVED, "options": ""},
            {"name": "an empty value", "kubelet": 'reservedSystemCPUs: ""\n',
             "line": NO_RESERVED, "options": ""},
            {"name": "double quotes and a comment",
             "kubelet": 'kind: KubeletConfiguration\nreservedSystemCPUs: "0-1"  # the system\n',
             "cpus": "0-1"},
            {"name": "single quotes", "kubelet": "reservedSystemCPUs: '0,4-5'\n",
             "cpus": "0,4-5"},
            {"name": "no quotes", "kubelet": "reservedSystemCPUs: 0-1\n", "cpus": "0-1"},
            {"name": "blanks in the list", "kubelet": 'reservedSystemCPUs: "0-1, 8"\n',
             "cpus": "0-1,8"},
            {"name": "JSON",
             "kubelet": '{\n  "kind": "KubeletConfiguration",\n  "reservedSystemCPUs": "0-3",\n'
                        '  "cpuManagerPolicy": "static"\n}\n',
             "cpus": "0-3"},
            {"name": "not a CPU list", "kubelet": "reservedSystemCPUs: all\n",
             "err": "reservedSystemCPUs in /var/lib/kubelet/config.yaml is not a CPU list: all"},
        ]
        for row in rows:
            for daemon_args in (False, True):
                with self.subTest(row["name"], daemon_args=daemon_args):
                    host = Host(self, BASE)
                    if row["kubelet"] is not None:
                        host.write("/var/lib/kubelet/config.yaml", row["kubelet"])
                    args = ["install"]
                    pod_file = os.path.join(host.dir, "pod/tarvicd.args")
                    if daemon_args:
                        args += ["--daemon-args", pod_file]
                    before = host.snapshot()
                    p = host.run(*args)
                    if "err" in row:
                        self.assertEqual(p.returncode, 1, p.stdout)
                        self.assertIn(row["err"], p.stderr)
                        self.assertEqual(host.snapshot(), before)
                        self.assertFalse(os.path.exists(pod_file))
                        continue
                    self.assertEqual(p.returncode, 0, p.stderr)
                    lines = p.stdout.splitlines()
                    cpus = row.get("cpus")
                    line = row.get("line") or (passed if daemon_args else printed) % (cpus, cpus)
                    self.assertIn(line, lines)
                    if not daemon_args:
                        self.assertFalse(os.path.exists(pod_file))
                        continue
                    self.assertIn("write " + pod_file, lines)
                    with open(pod_file) as f:
                        self.assertEqual(f.read(), note + (
                            "--reserved-cpus=%s\n" % cpus if cpus else "") +
                            "--strangers=move\n")
                    # The file lies in the pod, not on the node.
                    self.assertNotIn("tarvicd.args", str(list(host.snapshot())))
                    again = host.run(*args)
                    self.assertIn("unchanged " + pod_file, again.stdout.splitlines())

    def test_cgroup_driver_follows_the_kubelet_else_containerds_runc(self):
        # A kubelet with cgroupDriver: systemd hands systemd slices as cgroup parents; a handler
        # on the cgroupfs driver would put the pod's cgroups where nobody manages them.
        runc_systemd = ('[%s.containerd.runtimes.runc]\n  runtime_type = "io.containerd.runc.v2"\n'
                        '  [%s.containerd.runtimes.runc.options]\n    SystemdCgroup = true\n'
                        % (CRI2, CRI2))
        kubelet_systemd = "kind: KubeletConfiguration\ncgroupDriver: systemd\n"
        rows = [
            # (name, config.toml, kubelet config, driver, the line install prints)
            ("kubelet systemd, no config.toml", None, kubelet_systemd, "systemd",
             "kubelet cgroupDriver: systemd; the handler tarvic uses the systemd cgroup driver"),
            ("kubelet systemd, config without runtimes", BASE, kubelet_systemd, "systemd", None),
            ("kubelet JSON cgroupfs over containerd's systemd runc", BASE + runc_systemd,
             '{\n  "cgroupDriver": "cgroupfs",\n  "kind": "KubeletConfiguration"\n}\n',
             "cgroupfs",
             "kubelet cgroupDriver: cgroupfs; the handler tarvic uses the cgroupfs cgroup driver"),
            ("no kubelet setting, containerd's runc on systemd", BASE + runc_systemd, None,
             "systemd", "no cgroupDriver in /var/lib/kubelet/config.yaml; the handler tarvic "
             "uses the systemd cgroup driver, as containerd's runc does"),
            ("no kubelet setting, containerd's runc on cgroupfs", BASE, None, "cgroupfs",
             NO_DRIVER),
        ]
        for name, config, kubelet, driver, line in rows:
            with self.subTest(name):
                host = Host(self, config)
                if kubelet is not None:
                    host.write("/var/lib/kubelet/config.yaml", kubelet)
                p = host.run("install")
                self.assertEqual(p.returncode, 0, p.stderr)
                if line:
                    self.assertIn(line, p.stdout.splitlines())
                doc = tomllib.loads(host.read(CONFIG).decode())
                systemd = driver == "systemd"
                self.assertEqual(handler(doc)["options"].get("SystemdCgroup", False), systemd)
                # The default handler written beside ours uses the same driver.
                if "runc" in runtimes(doc) and config != BASE + runc_systemd:
                    self.assertEqual(runtimes(doc)["runc"].get("options", {}).get(
                        "SystemdCgroup", False), systemd)
                self.assertEqual(host.run("uninstall").returncode, 0)
                if config is not None:
                    self.assertEqual(host.read(CONFIG), config.encode())
        host = Host(self, BASE)
        host.write("/var/lib/kubelet/config.yaml", "cgroupDriver: cgroupv2\n")
        before = host.snapshot()
        p = host.run("install")
        self.assertEqual(p.returncode, 1)
        self.assertIn("cgroupDriver in /var/lib/kubelet/config.yaml is neither systemd nor "
                      "cgroupfs: cgroupv2", p.stderr)
        self.assertEqual(host.snapshot(), before)

    def test_daemon_runs_tarvicd_with_the_node_options(self):
        host = Host(self, None)
        tarvicd = os.path.join(host.dir, "tarvicd")
        with open(tarvicd, "w") as f:
            f.write('#!/bin/sh\nprintf "%s\\n" "$@"\n')
        os.chmod(tarvicd, 0o755)
        node_file = os.path.join(host.dir, "tarvicd.args")
        with open(node_file, "w") as f:
            f.write("# tarvicd's options from this node\n--reserved-cpus=0-1\n")
        rows = [
            # (name, --daemon-args given, the DaemonSet's arguments, tarvicd's arguments, note)
            ("the node's first", True, ["--metrics-listen", "0.0.0.0:9464"],
             ["--reserved-cpus=0-1", "--metrics-listen", "0.0.0.0:9464"], None),
            ("the DaemonSet's option wins", True,
             ["--reserved-cpus", "0-3", "--metrics-listen=:9464"],
             ["--reserved-cpus", "0-3", "--metrics-listen=:9464"],
             "the DaemonSet's --reserved-cpus wins over the node's --reserved-cpus=0-1"),
            ("also in the one-dash form", True, ["-reserved-cpus="], ["-reserved-cpus="],
             "the DaemonSet's --reserved-cpus wins"),
            ("a similar name is another option", True, ["--reserved-cpus-extra=1"],
             ["--reserved-cpus=0-1", "--reserved-cpus-extra=1"], None),
            ("no file named", False, ["--metrics-listen", ":1"], ["--metrics-listen", ":1"],
             None),
        ]
        for name, with_file, own, want, note in rows:
            with self.subTest(name):
                args = ["sh", NODE, "daemon", "--tarvicd", tarvicd]
                if with_file:
                    args += ["--daemon-args", node_file]
                p = subprocess.run([*args, "--", *own], capture_output=True, text=True,
                                   timeout=60)
                self.assertEqual(p.returncode, 0, p.stderr)
                self.assertEqual(p.stdout.splitlines(), want)
                if note:
                    self.assertIn(note, p.stderr)
                else:
                    self.assertNotIn("wins", p.stderr)
        p = subprocess.run(["sh", NODE, "daemon", "--tarvicd", tarvicd, "--daemon-args",
                            node_file + ".gone"], capture_output=True, text=True, timeout=60)
        self.assertEqual(p.returncode, 1)
        self.assertIn("cannot read %s.gone (tarvic-node install --daemon-args writes it)"
                      % node_file, p.stderr)
        self.assertEqual(p.stdout, "")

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
                             (["install", "--host-root"], 2), (["install", "--", "x"], 2)):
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
