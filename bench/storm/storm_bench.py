"""An escape storm: while CPU 1 is held, ordinary tasks widen their own masks to every CPU in a
loop (no privilege needed): one task, or 64 threads in 8 processes (storm_loop). Measured in each
setting, for S seconds: the speed of a counting loop on CPU 0 against the same loop beside the
same tasks setting a mask without CPU 1 (what the storm alone leaves it, in the same round), the
daemon's CPU time in % of one CPU, the share of the storming loops' iterations that ran on CPU 1
(sched_getcpu in the loop), and how long a bystander that widens its mask every 100 ms stays on
CPU 1 (p50, p99, max). Settings: one task; 64 threads in 8 processes; one task with the escape
events off (--kernel-events=off: the passes alone). Rounds alternate the settings. Runs only
inside the sandbox (bench/storm/run.sh)."""

import json
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
import sandbox_bench as sb  # noqa: E402

CPU = 1
# (name, daemon arguments, storm: (processes, threads))
SETTINGS = (
    ("1 task", (), (1, 1)),
    ("64 threads in 8 processes", (), (8, 8)),
    ("1 task, escape events off", ("--kernel-events=off",), (1, 1)),
)

COUNTER = r"""
import os, sys, time
os.sched_setaffinity(0, {0})
end = time.monotonic() + float(sys.argv[1])
n = 0
while time.monotonic() < end:
    for _ in range(1000):
        n += 1
print(n)
"""

# Widens its mask every 100 ms and polls it every 50 µs until CPU 1 is gone; the times in ms.
PROBE = r"""
import json, os, sys, time
seconds, iso = float(sys.argv[1]), int(sys.argv[2])
os.sched_setscheduler(0, os.SCHED_FIFO | os.SCHED_RESET_ON_FORK, os.sched_param(50))
end = time.monotonic() + seconds
out = []
while time.monotonic() < end:
    time.sleep(0.1)
    t0 = time.perf_counter_ns()
    os.sched_setaffinity(0, range(os.cpu_count()))
    while True:
        now = time.perf_counter_ns()
        if iso not in os.sched_getaffinity(0):
            out.append((now - t0) / 1e6)
            break
        if now - t0 > 2e9:
            out.append(None)
            break
        time.sleep(0.00005)
print(json.dumps(out))
"""


def cpu_ticks(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime, stime


def run_setting(args, storm, seconds, wide):
    """One run: the counter's count, the daemon's % of a CPU, the probe's latencies, the escapes
    left, the storm log line, the storm's (iterations, on CPU 1), the processes fenced."""
    sb.fresh_host()
    daemon = storm_proc = None
    try:
        daemon = sb.Daemon(*args)
        sb.hold("bench", CPU)
        time.sleep(0.5)
        procs, threads = storm
        storm_proc = subprocess.Popen(
            [os.path.join(os.environ["TARVI_BIN"], "storm_loop"), str(seconds + 1), str(procs),
             str(threads), str(CPU), "wide" if wide else "narrow"],
            stdout=subprocess.PIPE, text=True, start_new_session=True)
        time.sleep(0.5)
        ticks0, t0 = cpu_ticks(daemon.proc.pid), time.monotonic()
        probe = subprocess.Popen([sys.executable, "-c", PROBE, str(seconds), str(CPU)],
                                 stdout=subprocess.PIPE, text=True)
        counter = subprocess.run([sys.executable, "-c", COUNTER, str(seconds)],
                                 capture_output=True, text=True, timeout=seconds + 60)
        out, _ = probe.communicate(timeout=seconds + 60)
        ticks1, t1 = cpu_ticks(daemon.proc.pid), time.monotonic()
        daemon_pct = 100.0 * (ticks1 - ticks0) / os.sysconf("SC_CLK_TCK") / (t1 - t0)
        loops, _ = storm_proc.communicate(timeout=seconds + 60)
        storm_proc = None
        iterations, on_iso = (int(x) for x in loops.split())
        metrics = daemon.metrics()
        left = metrics.get(("tarvicd_cpuiso_escape_storm_total", ""), 0.0)
        fenced = sum(v for (name, _), v in metrics.items()
                     if name == "tarvicd_cpuiso_escape_storm_fenced_total")
        sb.ctl("isolation", "destroy", "bench")
        storm_lines = [l for l in daemon.text().splitlines() if "escape storm" in l]
        return (int(counter.stdout), daemon_pct, json.loads(out), left,
                storm_lines[0] if storm_lines else "", (iterations, on_iso), fenced)
    finally:
        sb.stop_group(storm_proc)
        if daemon:
            daemon.stop()


def main():
    sb.require_sandbox()
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 5.0
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    if os.cpu_count() < 2:
        sys.exit("needs a second CPU")
    got = {name: [] for name, _, _ in SETTINGS}
    for r in range(rounds):
        for name, args, storm in SETTINGS:
            base = run_setting(args, storm, seconds, wide=False)[0]
            count, pct, lat, left, line, (n, on), fenced = run_setting(args, storm, seconds, True)
            got[name].append((count / base, pct, lat, left, 100.0 * on / max(n, 1), fenced))
            print("round %d, %s: counter %d (%.3f of %d), daemon %.2f %% of a CPU, %d of %d "
                  "iterations on CPU %d, left %d, fenced %d%s"
                  % (r + 1, name, count, count / base, base, pct, on, n, CPU, left, fenced,
                     ("; " + line) if line else ""), flush=True)
    print()
    print("| setting | counter vs storm alone | daemon % of a CPU | storm iterations on the "
          "isolated CPU % | bystander escapes | p50 ms | p99 ms | max ms | not corrected within "
          "2 s | left to passes | processes fenced |")
    print("|---|---|---|---|---|---|---|---|---|---|---|")
    for name, _, _ in SETTINGS:
        rows = got[name]
        lat = [x for row in rows for x in row[2]]
        # A short run may correct none of the probe's escapes without the events.
        ok = [x for x in lat if x is not None] or [float("nan")]
        print("| %s | %.3f | %.2f | %.2f | %d | %.3f | %.3f | %.3f | %d | %d | %d |" % (
            name, statistics.median(r[0] for r in rows), statistics.median(r[1] for r in rows),
            max(r[4] for r in rows), len(lat), sb.quantile(ok, 0.5), sb.quantile(ok, 0.99),
            max(ok), sum(x is None for x in lat), sum(r[3] for r in rows),
            sum(r[5] for r in rows)))


if __name__ == "__main__":
    main()
