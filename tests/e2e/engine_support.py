"""Real container engines inside the sandbox: containerd with dockerd, and podman, each on
scratch data and exec roots, stopped by PID and cleaned up at the end, failure or not."""

import glob
import os
import shutil
import subprocess
import tempfile
import time

from e2e_common import BIN, wait_for

RUNTIME = os.path.join(BIN, "tarvic-runtime")
HOOK = os.path.join(BIN, "tarvigrip")
BUSYBOX = "/bin/busybox"
CGROUP_ROOT = "/sys/fs/cgroup"
IMAGE = "local/busybox"


def make_rootfs(path):
    os.makedirs(os.path.join(path, "bin"))
    shutil.copy(BUSYBOX, os.path.join(path, "bin", "busybox"))
    for cmd in ("sh", "sleep", "true", "cat", "grep"):
        os.symlink("busybox", os.path.join(path, "bin", cmd))


def unmount_below(path):
    """Unmounts every mount under path, deepest first (an engine killed mid-way leaves some)."""
    with open("/proc/self/mountinfo") as f:
        points = [line.split()[4] for line in f]
    for p in sorted((p for p in points if p.startswith(path + "/")), key=len, reverse=True):
        subprocess.run(["umount", "-l", p], stderr=subprocess.DEVNULL)


class Scratch:
    """A scratch directory plus the engine cgroups that did not exist before."""

    def __init__(self, prefix):
        self.dir = tempfile.mkdtemp(prefix=prefix, dir="/var/tmp")
        self.cgroups = set(glob.glob(CGROUP_ROOT + "/*/*"))
        self.procs = []

    def start(self, argv, log, env=None):
        out = open(os.path.join(self.dir, log), "w")
        p = subprocess.Popen(argv, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                             env=env)
        out.close()
        self.procs.append(p)
        return p

    def log(self, name):
        try:
            with open(os.path.join(self.dir, name)) as f:
                return f.read()
        except OSError:
            return ""

    def close(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=20)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        unmount_below(self.dir)
        shutil.rmtree(self.dir, ignore_errors=True)
        # Cgroups the engines made, children first; ones still in use stay.
        for d in sorted(set(glob.glob(CGROUP_ROOT + "/*/*")) - self.cgroups, key=len,
                        reverse=True):
            if os.path.isdir(d) and not os.path.islink(d):
                for sub, _, _ in sorted(os.walk(d), key=lambda w: len(w[0]), reverse=True):
                    try:
                        os.rmdir(sub)
                    except OSError:
                        pass


class Docker:
    """containerd and dockerd with the tarvic runtime registered (the built one unless told),
    and any `extra_runtimes` ({name: path}); or, given a `config_file`, with the runtimes that
    file names (dockerd's daemon.json) and no others."""

    DOCKER = "/usr/bin/docker"

    @staticmethod
    def available():
        return all(shutil.which(p) for p in ("containerd", "dockerd")) and \
            os.access(Docker.DOCKER, os.X_OK)

    def __init__(self, runtime=RUNTIME, extra_runtimes=None, config_file=None):
        self.scratch = Scratch("tarvi-docker-")
        self.runtimes = dict(extra_runtimes or {}, tarvic=runtime)
        self.config_file = config_file
        try:
            self._start()
        except BaseException:
            self.close()
            raise

    def _start(self):
        s = self.scratch.dir
        sock = "/run/containerd/containerd.sock"
        self.containerd = self.scratch.start(
            ["containerd", "--root", s + "/containerd", "--state", "/run/containerd",
             "--address", sock], "containerd.log")
        if not wait_for(lambda: os.path.exists(sock), 30):
            raise RuntimeError("containerd did not start:\n" + self.scratch.log("containerd.log"))
        self.env = dict(os.environ, DOCKER_HOST="unix:///run/docker.sock")
        self.dockerd = self.scratch.start(
            ["dockerd", "--containerd=" + sock, "--iptables=false", "--ip6tables=false",
             "--bridge=none", "--exec-opt", "native.cgroupdriver=cgroupfs",
             "--data-root", s + "/docker", "--exec-root", "/run/docker",
             "--pidfile", "/run/dockerd.pid", "-H", "unix:///run/docker.sock",
             *(["--config-file", self.config_file] if self.config_file else
               ["--add-runtime=%s=%s" % r for r in self.runtimes.items()])], "dockerd.log")
        if not wait_for(lambda: self.run("version", check=False).returncode == 0, 60, 0.2):
            raise RuntimeError("dockerd did not start:\n" + self.scratch.log("dockerd.log"))
        rootfs = s + "/rootfs"
        make_rootfs(rootfs)
        tar = subprocess.Popen(["tar", "-C", rootfs, "-c", "."], stdout=subprocess.PIPE)
        subprocess.run([self.DOCKER, "import", "-", IMAGE], stdin=tar.stdout, env=self.env,
                       check=True, capture_output=True, timeout=120)
        tar.stdout.close()
        tar.wait()

    def run(self, *args, check=True, timeout=120):
        p = subprocess.run([self.DOCKER, *args], capture_output=True, text=True, env=self.env,
                           timeout=timeout)
        if check and p.returncode != 0:
            raise AssertionError("docker %s: %s%s" % (" ".join(args), p.stdout, p.stderr))
        return p

    def close(self):
        if self.dockerd_alive():
            ids = self.run("ps", "-aq", check=False).stdout.split()
            if ids:
                self.run("rm", "-f", *ids, check=False)
        self.scratch.close()

    def dockerd_alive(self):
        return getattr(self, "dockerd", None) is not None and self.dockerd.poll() is None


class Podman:
    """podman with runc and cgroupfs, our hooks directory files pointing at the built hook."""

    @staticmethod
    def available():
        return all(shutil.which(p) for p in ("podman", "runc"))

    def __init__(self, src):
        self.scratch = Scratch("tarvi-podman-")
        try:
            self._start(src)
        except BaseException:
            self.close()
            raise

    def _start(self, src):
        s = self.scratch.dir
        hooks = os.path.join(s, "hooks")
        os.makedirs(hooks)
        for stage in ("prestart", "poststop"):
            with open(os.path.join(src, "packaging/oci-hooks/tarvic-%s.json.in" % stage)) as f:
                text = f.read().replace("@CMAKE_INSTALL_FULL_BINDIR@", BIN)
            with open(os.path.join(hooks, "tarvic-%s.json" % stage), "w") as f:
                f.write(text)
        conf = os.path.join(s, "containers.conf")
        with open(conf, "w") as f:
            f.write('[containers]\ndefault_ulimits = ["nofile=20000:20000", '
                    '"nproc=32768:32768"]\n[engine]\ncgroup_manager = "cgroupfs"\n'
                    'events_logger = "file"\nruntime = "runc"\n')
        self.env = dict(os.environ, CONTAINERS_CONF=conf)
        self.base = ["podman", "--root", s + "/storage", "--runroot", "/run/containers/storage",
                     "--hooks-dir", hooks]
        rootfs = s + "/rootfs"
        make_rootfs(rootfs)
        tar = subprocess.Popen(["tar", "-C", rootfs, "-c", "."], stdout=subprocess.PIPE)
        subprocess.run(self.base + ["import", "-", IMAGE], stdin=tar.stdout, env=self.env,
                       check=True, capture_output=True, timeout=120)
        tar.stdout.close()
        tar.wait()

    def run(self, *args, check=True, timeout=120):
        p = subprocess.run(self.base + list(args), capture_output=True, text=True, env=self.env,
                           timeout=timeout)
        if check and p.returncode != 0:
            raise AssertionError("podman %s: %s%s" % (" ".join(args), p.stdout, p.stderr))
        return p

    def close(self):
        if getattr(self, "base", None):
            self.run("rm", "-a", "-f", "-t", "0", check=False)
        self.scratch.close()
