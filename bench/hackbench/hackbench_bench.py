"""What the daemon costs the host's system calls and context switches: hackbench (rt-tests) and a
getppid loop on the CPUs the host keeps, in alternating rounds, in each setting: no daemon; the
daemon with no record (its programs loaded, none attached); the same pretending tracefs lacks the
sched_setaffinity exit event (the escape program would run at every system call's exit); the
daemon holding CPU 1; the same at every exit; the same walking /proc (--kernel-events=off). The
ratios of the medians to no daemon. hackbench runs on the same CPUs each time, so only the daemon
differs. Runs only inside the sandbox (bench/hackbench/run.sh)."""

import os
import re
import statistics
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
import sandbox_bench as sb  # noqa: E402

CPU = 1
TIME = re.compile(r"^Time:\s*([0-9.]+)", re.M)
EVERY_EXIT = {"TARVI_KERNEL_PRETEND_MISSING": "setaffinity_event,trampoline"}
# (name, daemon arguments or None for no daemon, environment, whether a record holds CPU 1)
SETTINGS = (
    ("no daemon", None, None, False),
    ("daemon, no record", (), None, False),
    ("daemon, no record, every exit", (), EVERY_EXIT, False),
    ("daemon holding CPU 1", (), None, True),
    ("holding CPU 1, every exit", (), EVERY_EXIT, True),
    ("holding CPU 1, walking /proc", ("--kernel-events=off",), None, True),
)
GETPPID_CALLS = 2000000


def pinned(host_cpus):
    return lambda: os.sched_setaffinity(0, host_cpus)


def hackbench(args, host_cpus):
    p = subprocess.run(["hackbench", *args], capture_output=True, text=True, timeout=600,
                       preexec_fn=pinned(host_cpus))
    m = TIME.search(p.stdout)
    if p.returncode != 0 or not m:
        raise RuntimeError("hackbench: " + p.stdout + p.stderr)
    return float(m.group(1))


def getppid_ns(host_cpus):
    p = subprocess.run([os.path.join(sb.BIN, "getppid_loop"), str(GETPPID_CALLS)],
                       capture_output=True, text=True, timeout=600,
                       preexec_fn=lambda: os.sched_setaffinity(0, {min(host_cpus)}))
    if p.returncode != 0:
        raise RuntimeError("getppid_loop: " + p.stderr)
    return float(p.stdout)


def measure(args, host_cpus):
    return hackbench(args, host_cpus), getppid_ns(host_cpus)


def run_setting(daemon_args, env, hold, args, host_cpus):
    """(hackbench seconds, getppid ns, whether the daemon's kernel events were on)"""
    sb.fresh_host()
    if daemon_args is None:
        return (*measure(args, host_cpus), True)
    daemon = sb.Daemon(*daemon_args, env=env)
    try:
        if hold:
            sb.hold("bench", CPU)
        t, g = measure(args, host_cpus)
        if hold:
            sb.ctl("isolation", "destroy", "bench")
        return t, g, "kernel events on" in daemon.text() or "--kernel-events=off" in daemon_args
    finally:
        daemon.stop()


def main():
    sb.require_sandbox()
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 9
    args = sys.argv[2:] or ["-g", "4", "-l", "200"]
    ncpu = os.cpu_count()
    if ncpu < 2:
        sys.exit("needs a second CPU")
    host_cpus = set(range(ncpu)) - {CPU}
    got = {name: ([], []) for name, _, _, _ in SETTINGS}
    events = True
    for i in range(rounds):
        line = []
        for name, daemon_args, env, hold in SETTINGS:
            t, g, ev = run_setting(daemon_args, env, hold, args, host_cpus)
            events = events and ev
            got[name][0].append(t)
            got[name][1].append(g)
            line.append("%s %.3f s, %.1f ns" % (name, t, g))
        print("round %d: %s" % (i + 1, "; ".join(line)), flush=True)
    base_t = statistics.median(got["no daemon"][0])
    base_g = statistics.median(got["no daemon"][1])
    print()
    print("hackbench %s and %d getppid calls on CPUs %s, %d rounds%s" % (
        " ".join(args), GETPPID_CALLS, sorted(host_cpus), rounds,
        "" if events else " (kernel events unavailable)"))
    print()
    print("| setting | hackbench median s | ratio | getppid median ns | ratio |")
    print("|---|---|---|---|---|")
    for name, _, _, _ in SETTINGS:
        t = statistics.median(got[name][0])
        g = statistics.median(got[name][1])
        print("| %s | %.3f | %.3f | %.1f | %.3f |" % (name, t, t / base_t, g, g / base_g))


if __name__ == "__main__":
    main()
