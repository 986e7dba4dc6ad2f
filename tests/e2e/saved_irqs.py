"""Every host value tarvicd --isolate-irqs may change (each IRQ's affinity list, the default
affinity of new IRQs, the unbound workqueues' mask), saved before a test or benchmark changes one
and written back after it. None of them is namespaced, so the sandbox does not undo them. The
saved values go to a JSON file under /tmp first: a run that is killed before it writes them back
leaves them there for repair by hand.

The end-to-end tests and the sandboxed benchmarks (bench/common/sandbox_bench.py) share this."""

import json
import os
import tempfile

IRQ = "/proc/irq"
DEFAULT = IRQ + "/default_smp_affinity"
WORKQUEUE = "/sys/devices/virtual/workqueue/cpumask"


def irqs():
    """The IRQ numbers under /proc/irq, ascending."""
    return sorted(int(n) for n in os.listdir(IRQ) if n.isdigit())


def affinity_file(n):
    """The affinity list file of IRQ `n`."""
    return "%s/%d/smp_affinity_list" % (IRQ, n)


def read(path):
    """The text of `path` without its line end."""
    with open(path) as f:
        return f.read().strip()


def snapshot():
    """{path: text} of every value the daemon may change: the IRQs' in ascending order, then the
    default affinity and the workqueue mask where the kernel has them."""
    out = {affinity_file(n): read(affinity_file(n)) for n in irqs()}
    for path in (DEFAULT, WORKQUEUE):
        if os.path.exists(path):
            out[path] = read(path)
    return out


def write_back(saved):
    """Writes every saved value that reads otherwise now, in the saved order; refusals (managed
    IRQs) are passed over."""
    for path, text in saved.items():
        try:
            if read(path) != text:
                with open(path, "w") as f:
                    f.write(text)
        except OSError:
            pass


def persist(saved):
    """Writes `saved` as JSON to a new file under /tmp; returns its path."""
    fd, path = tempfile.mkstemp(prefix="tarvi-irq-saved-", suffix=".json", dir="/tmp")
    with os.fdopen(fd, "w") as f:
        json.dump(saved, f)
    return path


def saved_until_cleanup(case):
    """Saves every value and its file for the unittest `case`, whose cleanup writes them back and
    then removes the file, failure or not; returns the saved values."""
    saved = snapshot()
    path = persist(saved)
    # Cleanups run last added first: the values go back before the file goes.
    case.addCleanup(os.unlink, path)
    case.addCleanup(write_back, saved)
    return saved


class SavedIrqs:
    """Every value saved on entry (`saved`, also to the file `path`) and written back on exit,
    failure or not; the file stays when the writing back itself is cut short."""

    def __enter__(self):
        self.saved = snapshot()
        self.path = persist(self.saved)
        return self

    def __exit__(self, *exc):
        write_back(self.saved)
        os.unlink(self.path)
        return False
