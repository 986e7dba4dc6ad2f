"""How long an escape lasts: a host task widens its own mask to every CPU while CPU 1 is held,
and polls its mask until the daemon has taken CPU 1 away again. Measured on a quiet host and
with one stress-ng CPU worker per CPU, with the escape thread an ordinary thread
(--escape-priority=0) and at its default priority.

The measuring task runs at SCHED_FIFO 50 and sleeps 50 µs between polls, so that the load
delays neither its escape nor its reading: what it measures is the daemon's delay, within about
0.1 ms; the last columns say how late the
measuring task itself woke (the gap between its last two polls), which bounds the error of each
figure, and the 99th percentile of the time of the last poll that still saw the escape, a lower
bound of each escape's length. Runs only inside the sandbox (bench/escape/run.sh)."""

import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
import sandbox_bench as sb  # noqa: E402

CPU = 1
# (name, daemon arguments, loaded)
SETTINGS = (
    ("quiet, ordinary escape thread", ("--escape-priority=0",), False),
    ("quiet, default priority", (), False),
    ("loaded, ordinary escape thread", ("--escape-priority=0",), True),
    ("loaded, default priority", (), True),
)

ESCAPER = r"""
import json, os, sys, time
n, cpus, iso = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
os.sched_setscheduler(0, os.SCHED_FIFO | os.SCHED_RESET_ON_FORK, os.sched_param(50))
out = []
for _ in range(n):
    time.sleep(0.02)
    t0 = time.perf_counter_ns()
    os.sched_setaffinity(0, range(cpus))
    prev = t0
    while True:
        now = time.perf_counter_ns()
        if iso not in os.sched_getaffinity(0):
            out.append(((now - t0) / 1e3, (now - prev) / 1e3))
            break
        if now - t0 > 1e9:  # no event corrected it: a pass will
            out.append(None)
            break
        prev = now
        time.sleep(0.00005)
print(json.dumps(out))
"""


def run_setting(args, loaded, samples, ncpu):
    sb.fresh_host()
    daemon = load = None
    try:
        daemon = sb.Daemon(*args)
        sb.hold("bench", CPU)
        if loaded:
            load = sb.cpu_load(ncpu)
        p = subprocess.run([sys.executable, "-c", ESCAPER, str(samples), str(ncpu), str(CPU)],
                           capture_output=True, text=True, timeout=samples * 2 + 60)
        if p.returncode != 0:
            raise RuntimeError("escaper: " + p.stderr)
        lat = json.loads(p.stdout)
        events = "kernel events on" in daemon.text()
        sb.ctl("isolation", "destroy", "bench")
        return lat, events
    finally:
        sb.stop_group(load)
        if daemon:
            daemon.stop()


def main():
    sb.require_sandbox()
    samples = int(sys.argv[1]) if len(sys.argv) > 1 else 500
    ncpu = os.cpu_count()
    if ncpu < 2:
        sys.exit("needs a second CPU")
    print("| setting | samples | p50 ms | p99 ms | max ms | not corrected within 1 s | "
          "p99 poll gap ms | p99 lower bound ms |")
    print("|---|---|---|---|---|---|---|---|")
    for name, args, loaded in SETTINGS:
        lat, events = run_setting(args, loaded, samples, ncpu)
        got = [x[0] / 1e3 for x in lat if x is not None]
        gaps = [x[1] / 1e3 for x in lat if x is not None]
        lower = [(x[0] - x[1]) / 1e3 for x in lat if x is not None]
        if not events or not got:
            print("| %s | kernel events unavailable: escapes wait for a pass | | | | | | |"
                  % name)
            continue
        print("| %s | %d | %.3f | %.3f | %.3f | %d | %.3f | %.3f |" % (
            name, len(lat), sb.quantile(got, 0.5), sb.quantile(got, 0.99), max(got),
            len(lat) - len(got), sb.quantile(gaps, 0.99), sb.quantile(lower, 0.99)), flush=True)


if __name__ == "__main__":
    main()
