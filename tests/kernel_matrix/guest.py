"""The kernel-mode cases, run inside a guest booted on one real kernel (scripts/kernel_matrix.sh):
the BPF objects loaded by their own tests, then the end-to-end cases against the kernel as it is,
nothing pretended. Prints "tarvi-matrix <key> <value>" lines for the matrix's table and exits
non-zero when a case fails, or when a load test skips (a kernel of the matrix must load both
objects). In a guest whose PID 1 is systemd, runs systemd_guest.py's steps instead.
Usage: guest.py BUILD_DIR"""

import os
import subprocess
import sys
import tempfile
import unittest

SRC = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
E2E = os.path.join(SRC, "tests", "e2e")

# The tests that load the objects into the kernel, by binary.
LOAD_TESTS = {"kernel_test": "Bpf*", "kernel_noise_test": "Bpf*"}
# Tests that cannot observe what they check on a PREEMPT_RT kernel, which threads interrupts'
# work: every event on a CPU there comes with a switch.
RT_SKIPS = {"BpfNoise.TheTaskRunningWhenTheWatchBeginsCountsFromThen"}

# The start line and gauges, the escapes by each path, tasks of other namespaces, the container
# step, the noise counters by kind, the give-back memory with choices and across a restart, and
# the steering of the guest's own IRQs.
CASES = [
    "kernel_events_test.KernelEventsTest.test_escapes_are_corrected_within_milliseconds",
    "kernel_events_test.KernelEventsTest.test_tasks_outside_the_daemons_namespace_are_never_touched",
    "kernel_events_test.KernelEventsTest"
    ".test_a_cpuset_change_that_widens_container_threads_is_found_by_the_fast_step",
    "noise_test.NoiseTest.test_counters_start_with_the_record_and_tell_who_ran",
    "giveback_test.GiveBackTest.test_each_task_gets_its_own_mask_back",
    "giveback_test.GiveBackTest.test_a_restart_between_create_and_destroy_keeps_the_memory",
    "irq_steer_test.IrqSteerTest.test_steered_off_and_given_back",
]


def say(key, value):
    print("tarvi-matrix %s %s" % (key, value), flush=True)


def load_tests(bin_dir):
    """Runs each load test binary; how many tests passed, and the names of those that failed or
    skipped."""
    passed, bad = 0, []
    for binary, pattern in LOAD_TESTS.items():
        r = subprocess.run([os.path.join(bin_dir, binary), "--gtest_filter=" + pattern],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        sys.stdout.write(r.stdout)
        for line in r.stdout.splitlines():
            passed += line.startswith("[       OK ]")
            if line.startswith(("[  FAILED  ]", "[  SKIPPED ]")) and "." in line:
                name = line.split("]", 1)[1].split()[0]
                if not (line.startswith("[  SKIPPED ]") and name in RT_SKIPS
                        and "PREEMPT_RT" in os.uname().version):
                    bad.append(name)
        if r.returncode != 0 and not bad:
            bad.append(binary)
    return passed, bad


def main():
    build = os.path.abspath(sys.argv[1])
    bin_dir = os.path.join(build, "bin")
    say("kernel", os.uname().release)
    report = tempfile.NamedTemporaryFile(prefix="tarvi-matrix-", suffix=".txt", delete=False)
    report.close()
    # Every instruction of the guest is emulated: the latency bounds stretch accordingly (seen
    # there: up to 32 ms for an escape, against 1.2 ms on this machine's own kernel). Debian's
    # kernels all take fexit programs: there the escape events must come from the trampoline.
    os.environ.update(TARVI_BIN=bin_dir, TARVI_SRC=SRC, TARVI_E2E_REPORT=report.name,
                      TARVI_E2E_TIME_SCALE="8", TARVI_E2E_TRAMPOLINE="1")
    sys.path.insert(0, E2E)
    if os.path.isdir("/run/systemd/system"):
        os.unlink(report.name)
        sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
        import systemd_guest
        return systemd_guest.main(build, SRC)
    say("layout", "chroot, hybrid cgroups")
    say("ran", "BPF loads, kernel cases")

    passed, bad = load_tests(bin_dir)
    suite = unittest.defaultTestLoader.loadTestsFromNames(CASES)
    result = unittest.TextTestRunner(stream=sys.stdout, verbosity=2).run(suite)
    bad += [str(t) for t, _ in result.failures + result.errors + result.skipped]

    figures = {}
    with open(report.name) as f:
        for line in f:
            key, _, value = line.rstrip("\n").partition(" ")
            figures.setdefault(key, value)
    os.unlink(report.name)
    for key in ("start", "hook", "noise", "escapes"):
        say(key, figures.get(key, ""))
    say("noise-counted", figures.get("noise-counted", "no"))
    passed += result.testsRun - len(result.failures + result.errors + result.skipped)
    say("cases", "%d/%d" % (passed, passed + len(bad)))
    for name in bad:
        say("failed", name)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
