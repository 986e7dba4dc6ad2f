"""The start on a kernel with more possible CPUs than the masks hold, run inside a guest booted
with possible_cpus= above 1024 (scripts/kernel_matrix.sh with KERNEL_MATRIX_ARGS, on a kernel
that takes the count from it: 6.1 does, 6.12 counts what the firmware lists and only lowers
that). The kernel must really have that many CPU ids, and then tarvicd must refuse to start and
tarvictl to check, each naming the limit, rather than run and isolate nothing. Prints
"tarvi-matrix <key> <value>" lines for the matrix's table; exits non-zero when a case fails.
Usage: many_cpus.py BUILD_DIR"""

import os
import re
import subprocess
import sys

# What a mask holds: CPU ids 0 to 1023.
MASK_CPUS = 1024


def say(key, value):
    print("tarvi-matrix %s %s" % (key, value), flush=True)


def possible_ids():
    """One more than the highest possible CPU, as the kernel lists them."""
    with open("/sys/devices/system/cpu/possible") as f:
        text = f.read().strip()
    return max(int(part.split("-")[-1]) for part in text.split(",")) + 1, text


def run(argv):
    # Every instruction is emulated: a start that hangs rather than ends is a failure too.
    p = subprocess.run(argv, capture_output=True, text=True, timeout=120,
                       stdin=subprocess.DEVNULL)
    sys.stdout.write(p.stdout + p.stderr)
    return p.returncode, p.stdout, p.stderr


def main():
    bin_dir = os.path.join(os.path.abspath(sys.argv[1]), "bin")
    say("kernel", os.uname().release)
    ids, text = possible_ids()
    print("possible cpus: %s (%d ids)" % (text, ids), flush=True)
    failed = []
    if ids <= MASK_CPUS:
        failed.append("the guest has %d possible cpus: boot it with possible_cpus= above %d"
                      % (ids, MASK_CPUS))
    limit = "the kernel has %d possible cpus; %%s handles at most %d" % (ids, MASK_CPUS)

    status, _, err = run([os.path.join(bin_dir, "tarvicd")])
    fatal = re.findall(r'level=fatal msg="([^"]*)"', err)
    if status == 1 and fatal == [limit % "tarvicd"] and "daemon process started" not in err:
        say("start", "refused: " + fatal[0])
    else:
        say("start", "status %d" % status)
        failed.append("tarvicd: status %d, fatal %r, want 1 and %r"
                      % (status, fatal, limit % "tarvicd"))

    status, _, err = run([os.path.join(bin_dir, "tarvictl"), "isolation", "check"])
    if (status, err) != (2, limit % "tarvictl" + "\n"):
        failed.append("tarvictl isolation check: status %d, %r" % (status, err))

    # Three cases: the CPU ids, the daemon, the check; each fails at most once.
    say("cases", "%d/3" % (3 - len(failed)))
    for f in failed:
        say("failed", f)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
