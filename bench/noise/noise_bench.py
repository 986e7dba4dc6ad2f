"""How quiet CPU 1 is for a real container under host load: oslat in a runc container on CPU 1
(the hook asks for it with ISOLATION_CORES=1), the host loaded with one stress-ng CPU worker per
CPU started before the container, in four settings run in turn. Writes a table (noise.md) and a
plot of the four latency histograms (noise.png) into the output directory.

Runs only inside the sandbox (bench/noise/run.sh): the daemon changes the mask of every task it
sees; with --isolate-irqs it writes /proc/irq, which this script saves first and writes back."""

import glob
import json
import os
import re
import secrets
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
import sandbox_bench as sb  # noqa: E402

RUNC = shutil.which("runc") or "runc"
# What runc makes for cgroupsPath /docker/<id>, in every hierarchy.
CGROUP_PARENTS = "/sys/fs/cgroup/*/docker"
CPU = 1
NOISE = ("tarvicd_cpuiso_cpu_switches_total", "tarvicd_cpuiso_cpu_seconds_total",
         "tarvicd_cpuiso_cpu_interrupts_total")
SWITCH_KINDS = ("container", "kthread", "other", "unseen")
# The settings, in the order they run: (name, daemon arguments or None, extra host load).
SETTINGS = (
    ("no daemon", None, None),
    ("daemon", (), None),
    ("daemon, --isolate-irqs, disk I/O", ("--isolate-irqs",), "disk"),
    ("daemon, escaper every 100 ms", (), "escaper"),
)
LABELS = re.compile(r'(\w+)="([^"]*)"')


def runc(*args, check=True):
    p = subprocess.run([RUNC, *args], capture_output=True, text=True, timeout=60)
    if check and p.returncode != 0:
        raise RuntimeError("runc %s: %s%s" % (" ".join(args), p.stdout, p.stderr))
    return p


def make_rootfs(work):
    """A root holding busybox and oslat with the libraries it loads."""
    root = os.path.join(work, "rootfs")
    for d in ("bin", "usr/bin", "proc", "dev", "sys", "tmp", "out"):
        os.makedirs(os.path.join(root, d), exist_ok=True)
    shutil.copy("/bin/busybox", os.path.join(root, "bin/busybox"))
    oslat = shutil.which("oslat")
    shutil.copy(oslat, os.path.join(root, "usr/bin/oslat"))
    for line in subprocess.run(["ldd", oslat], capture_output=True, text=True).stdout.splitlines():
        m = re.search(r"(/\S+)", line)
        if m and os.path.exists(m.group(1)):
            dst = os.path.join(root, m.group(1).lstrip("/"))
            os.makedirs(os.path.dirname(dst), exist_ok=True)
            shutil.copy(m.group(1), dst)
    return root


def bundle(work, root, cid, out, seconds, hooked):
    path = os.path.join(work, cid)
    os.makedirs(path)
    runc("spec", "--bundle", path)
    with open(os.path.join(path, "config.json")) as f:
        spec = json.load(f)
    spec["root"] = {"path": root, "readonly": True}
    spec["process"]["terminal"] = False
    spec["process"]["args"] = [
        "/bin/busybox", "time", "-v", "-o", "/out/time.txt",
        "/usr/bin/oslat", "-c", str(CPU), "-C", str(CPU), "-D", str(seconds), "-b", "1024", "-q",
        "--json=/out/oslat.json"]
    # oslat locks its memory, beyond the default limit without CAP_IPC_LOCK.
    for caps in spec["process"]["capabilities"].values():
        caps.append("CAP_IPC_LOCK")
    spec["mounts"].append({"destination": "/out", "type": "bind", "source": out,
                           "options": ["rbind", "rw"]})
    spec["linux"]["cgroupsPath"] = "/docker/" + cid
    spec["linux"]["resources"]["cpu"] = {"cpus": str(CPU), "mems": "0"}
    if hooked:
        spec["process"]["env"].append("ISOLATION_CORES=%d" % CPU)
        spec["hooks"] = {mode: [{"path": os.path.join(sb.BIN, "tarvigrip"),
                                 "args": ["tarvigrip", "--state", mode]}]
                         for mode in ("prestart", "poststop")}
    with open(os.path.join(path, "config.json"), "w") as f:
        json.dump(spec, f)
    return path


def disk_load():
    """Direct writes to a scratch file under /var/tmp, so the block device interrupts."""
    script = ('f=$(mktemp /var/tmp/tarvi-noise-XXXXXX); trap "rm -f $f" EXIT TERM; '
              'while :; do dd if=/dev/zero of=$f bs=64k count=64 oflag=direct,sync '
              'status=none; done')
    return subprocess.Popen(["bash", "-c", script], start_new_session=True)


def escaper(cpus):
    """A busy host task that widens its own mask to every CPU every 100 ms."""
    script = ("import os, time\n"
              "while True:\n"
              "    os.sched_setaffinity(0, range(%d))\n"
              "    end = time.monotonic() + 0.1\n"
              "    while time.monotonic() < end:\n"
              "        pass\n" % cpus)
    return subprocess.Popen([sys.executable, "-c", script], start_new_session=True)


def noise(m):
    """{(family, kind): value} for CPU 1 of the noise families the daemon serves."""
    out = {}
    for (name, labels), v in m.items():
        if name in NOISE:
            d = dict(LABELS.findall(labels))
            if d.get("cpu") == str(CPU):
                out[(name, d.get("kind", ""))] = v
    return out


def visible_on_cpu(cid):
    """The names of the tasks this PID namespace shows, outside the container, that may run on
    CPU 1."""
    names = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/cgroup" % pid) as f:
                if cid in f.read():
                    continue
            with open("/proc/%s/stat" % pid) as f:
                if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                    continue  # ended, not yet reaped
            for tid in os.listdir("/proc/%s/task" % pid):
                with open("/proc/%s/task/%s/status" % (pid, tid)) as f:
                    m = re.search(r"^Cpus_allowed_list:\s*(\S+)", f.read(), re.M)
                if m and CPU in cpu_list(m.group(1)):
                    with open("/proc/%s/task/%s/comm" % (pid, tid)) as f:
                        names.append(f.read().strip())
        except OSError:
            pass  # ended meanwhile
    return names


def cpu_list(text):
    out = set()
    for part in text.split(","):
        lo, _, hi = part.partition("-")
        out.update(range(int(lo), int(hi or lo) + 1))
    return out


def percentile(hist, q):
    """The smallest bucket (µs) below which a share q of the samples lie; the last bucket
    counts everything from its value up and reads ">=N"."""
    keys = sorted(hist)
    total = sum(hist.values())
    seen = 0
    for i, k in enumerate(keys):
        seen += hist[k]
        if seen >= q * total:
            return (">=%d" if i == len(keys) - 1 else "%d") % k
    return "n/a"


def run_setting(work, root, name, daemon_args, extra, seconds, ncpu):
    out = os.path.join(work, "out-%d" % len(os.listdir(work)))
    os.makedirs(out)
    cid = secrets.token_hex(32)
    daemon = load = more = None
    path = None
    before = after = {}
    corrections = None
    visible = None
    sb.fresh_host()
    try:
        if daemon_args is not None:
            daemon = sb.Daemon(*daemon_args)
        load = sb.cpu_load(ncpu)
        if extra == "disk":
            more = disk_load()
        elif extra == "escaper":
            more = escaper(ncpu)
        time.sleep(1)  # the load spreads over every CPU before the container starts
        path = bundle(work, root, cid, out, seconds, daemon is not None)
        with open(os.path.join(path, "output"), "w") as o:
            rc = subprocess.run([RUNC, "run", "--detach", "--bundle", path, cid],
                                stdin=subprocess.DEVNULL, stdout=o, stderr=o,
                                timeout=60).returncode
        if rc != 0:
            with open(os.path.join(path, "output")) as o:
                raise RuntimeError("runc run: " + o.read())
        if daemon:
            before = daemon.metrics()
        start = time.monotonic()
        deadline = start + seconds + 30
        while time.monotonic() < deadline:
            if visible is None and time.monotonic() > start + seconds / 2:
                visible = visible_on_cpu(cid)
            if '"status": "stopped"' in runc("state", cid, check=False).stdout:
                break
            if daemon:
                after = daemon.metrics() or after  # the last figures before the poststop hook
            time.sleep(0.5)
        if daemon:
            c0 = before.get(("tarvicd_cpuiso_event_corrections_total", ""))
            c1 = after.get(("tarvicd_cpuiso_event_corrections_total", ""))
            if c0 is not None and c1 is not None:
                corrections = int(c1 - c0)
    finally:
        if path:
            runc("delete", "--force", cid, check=False)
        for cgroup in glob.glob(os.path.join(CGROUP_PARENTS, cid)):
            sb.wait_for(lambda: _rmdir(cgroup), timeout=5)
        sb.stop_group(more)
        sb.stop_group(load)
        if daemon:
            daemon.stop()
        sb.reap()
    row = summarize(name, out, before, after, corrections)
    row["visible"] = "n/a" if visible is None else str(len(visible))
    if visible:
        print("%s: allowed on CPU %d: %s" % (name, CPU, " ".join(sorted(visible))),
              file=sys.stderr)
    if not row["hist"] and path:
        with open(os.path.join(path, "output")) as o:
            print("%s: the container said: %s" % (name, o.read()), file=sys.stderr)
    return row


def _rmdir(d):
    try:
        os.rmdir(d)
        return True
    except OSError:
        return False


def summarize(name, out, before, after, corrections):
    row = {"setting": name, "max": "n/a", "p999": "n/a", "long": "n/a", "nivcsw": "n/a",
           "hist": {},
           "corrections": "n/a" if corrections is None else str(corrections)}
    try:
        with open(os.path.join(out, "oslat.json")) as f:
            doc = json.load(f)
        t = next(iter(doc["thread"].values()))
        row["max"] = str(t["max"])
        row["hist"] = {int(k): v for k, v in t["histogram"].items()}
        row["p999"] = percentile(row["hist"], 0.999)
        row["long"] = str(row["hist"][max(row["hist"])])
    except (OSError, ValueError, KeyError, StopIteration) as e:
        print("%s: no oslat result (%s)" % (name, e), file=sys.stderr)
    try:
        with open(os.path.join(out, "time.txt")) as f:
            m = re.search(r"Involuntary context switches: (\d+)", f.read())
        if m:
            row["nivcsw"] = m.group(1)
    except OSError:
        pass
    b, a = noise(before), noise(after)
    for kind in SWITCH_KINDS:
        key = ("tarvicd_cpuiso_cpu_switches_total", kind)
        row[kind] = "%d" % (a[key] - b[key]) if key in a and key in b else "n/a"
    sec = "tarvicd_cpuiso_cpu_seconds_total"
    total = sum(a[(sec, k)] - b[(sec, k)] for k in SWITCH_KINDS if (sec, k) in a and (sec, k) in b)
    row["share"] = ("%.2f %%" % (100 * (a[(sec, "container")] - b[(sec, "container")]) / total)
                    if total > 0 and (sec, "container") in a else "n/a")
    for kind in ("irq", "softirq"):
        key = ("tarvicd_cpuiso_cpu_interrupts_total", kind)
        row[kind] = "%d" % (a[key] - b[key]) if key in a and key in b else "n/a"
    return row


COLUMNS = (("setting", "setting"), ("max", "max µs"), ("p999", "p99.9 µs"),
           ("long", "gaps ≥ 1024 µs"), ("nivcsw", "involuntary switches"),
           ("visible", "visible tasks allowed on CPU 1"), ("container", "container"),
           ("kthread", "kthread"), ("other", "other"), ("unseen", "unseen"),
           ("share", "holder share"), ("irq", "irq"), ("softirq", "softirq"),
           ("corrections", "escapes corrected"))


def table(rows):
    lines = ["| " + " | ".join(h for _, h in COLUMNS) + " |",
             "|" + "|".join("---" for _ in COLUMNS) + "|"]
    for r in rows:
        lines.append("| " + " | ".join(r[k] for k, _ in COLUMNS) + " |")
    return "\n".join(lines) + "\n"


def plot(rows, outdir):
    """noise.png: each setting's histogram, samples per 1 µs bucket, both axes logarithmic."""
    files = []
    for i, r in enumerate(rows):
        if not r["hist"]:
            continue
        p = os.path.join(outdir, "hist-%d.dat" % i)
        with open(p, "w") as f:
            for k in sorted(r["hist"]):
                if r["hist"][k]:
                    f.write("%d %d\n" % (k, r["hist"][k]))
        files.append((p, r["setting"]))
    if not files:
        return None
    png = os.path.join(outdir, "noise.png")
    body = "\n".join([
        'set output "%s"' % png,
        'set title "oslat on CPU 1 of a runc container, stress-ng on every CPU"',
        'set xlabel "gap (µs), last bucket: 1024 µs and longer"',
        'set ylabel "samples"',
        "set logscale xy",
        "set grid",
        "set key top right",
        "plot " + ", ".join('"%s" using 1:2 with linespoints pointsize 0.6 title "%s"' % (p, t)
                            for p, t in files),
    ])
    # pngcairo where gnuplot has it, else the plain png terminal.
    for terminal in ("pngcairo size 1000,600", "png size 1000,600"):
        r = subprocess.run(["gnuplot"], input="set terminal %s\n%s\n" % (terminal, body),
                           text=True, capture_output=True)
        if r.returncode == 0:
            return png
    print("gnuplot: " + r.stderr, file=sys.stderr)
    return None


def main():
    sb.require_sandbox()
    outdir = os.path.abspath(sys.argv[1])
    seconds = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    ncpu = os.cpu_count()
    if ncpu < 2:
        sys.exit("needs a second CPU")
    os.makedirs(outdir, exist_ok=True)
    work = tempfile.mkdtemp(prefix="tarvi-noise-", dir="/var/tmp")
    parents = set(glob.glob(CGROUP_PARENTS))
    rows = []
    try:
        root = make_rootfs(work)
        with sb.SavedIrqs():
            for name, args, extra in SETTINGS:
                print("%s: %d s of oslat..." % (name, seconds), file=sys.stderr, flush=True)
                rows.append(run_setting(work, root, name, args, extra, seconds, ncpu))
    finally:
        shutil.rmtree(work, ignore_errors=True)
        for parent in set(glob.glob(CGROUP_PARENTS)) - parents:
            _rmdir(parent)
    text = table(rows)
    with open(os.path.join(outdir, "noise.md"), "w") as f:
        f.write(text)
    print(text)
    png = plot(rows, outdir)
    print("plot: %s" % (png or "none"))


if __name__ == "__main__":
    main()
