"""What the daemon costs the host's context switches: hackbench (rt-tests) on the CPUs the host
keeps, with no daemon, with the daemon holding CPU 1, with it holding CPU 1 and its escape
program at the exit of every system call (as where tracefs is missing), and with it holding CPU 1
while walking /proc (--kernel-events=off), in alternating rounds; the ratios of the medians.
hackbench runs on the same CPUs each time, so only the daemon differs. Runs only inside the sandbox
(bench/hackbench/run.sh)."""

import os
import re
import statistics
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
import sandbox_bench as sb  # noqa: E402

CPU = 1
TIME = re.compile(r"^Time:\s*([0-9.]+)", re.M)


def hackbench(args, host_cpus):
    p = subprocess.run(["hackbench", *args], capture_output=True, text=True, timeout=600,
                       preexec_fn=lambda: os.sched_setaffinity(0, host_cpus))
    m = TIME.search(p.stdout)
    if p.returncode != 0 or not m:
        raise RuntimeError("hackbench: " + p.stdout + p.stderr)
    return float(m.group(1))


def with_daemon(args, host_cpus, *daemon_args, env=None):
    sb.fresh_host()
    daemon = sb.Daemon(*daemon_args, env=env)
    try:
        sb.hold("bench", CPU)
        t = hackbench(args, host_cpus)
        sb.ctl("isolation", "destroy", "bench")
        return t, "kernel events on" in daemon.text()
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
    base, held, exits, walked, events = [], [], [], [], True
    for i in range(rounds):
        sb.fresh_host()
        base.append(hackbench(args, host_cpus))
        t, ev = with_daemon(args, host_cpus)
        held.append(t)
        events = events and ev
        exits.append(with_daemon(args, host_cpus,
                                 env={"TARVI_KERNEL_PRETEND_MISSING":
                                      "setaffinity_event,trampoline"})[0])
        walked.append(with_daemon(args, host_cpus, "--kernel-events=off")[0])
        print("round %d: no daemon %.3f s, daemon holding CPU %d %.3f s, the same with every "
              "exit %.3f s, walking /proc %.3f s" % (
                  i + 1, base[-1], CPU, held[-1], exits[-1], walked[-1]), flush=True)
    b, h = statistics.median(base), statistics.median(held)
    e, w = statistics.median(exits), statistics.median(walked)
    print("hackbench %s on CPUs %s, %d rounds: median %.3f s without the daemon, %.3f s with it "
          "(kernel events %s): ratio %.3f; %.3f s with its escape program at every system "
          "call's exit: ratio %.3f; %.3f s with it walking /proc: ratio %.3f" % (
              " ".join(args), sorted(host_cpus), rounds, b, h,
              "on" if events else "unavailable", h / b, e, e / b, w, w / b))


if __name__ == "__main__":
    main()
