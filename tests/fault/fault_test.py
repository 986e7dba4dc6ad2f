"""Fault suite: the real tarvicd under concurrent load and under SIGKILL in the middle of bursts.

Runs only inside tests/e2e/sandbox.sh. Default run (CI): one load of 16 clients and 5,000 calls,
then 10 crash rounds, then 20 rounds of each placed kill. `--long` (release checks): 60,000
calls, 50 crash rounds and 50 of each placed kill. FAULT_SEED fixes the random choices; the seed
in use is printed.

  load:  at the end the daemon is alive, its table equals runtime.json, and after one sweep
         every helper task may run on an isolated CPU exactly when no record holds it;
  crash: after each kill runtime.json is present and parseable, the restarted daemon's table
         equals the file, and after one sweep no helper task runs on a CPU a record holds;
         destroying every record then gives every helper task its CPUs back;
  placed kills, at the two moments when CPUs are off the tasks and no stored record says so,
         each made certain before the kill: a create that has walked while its store write is
         held back, and a destroy whose give-back waits on a helper task (the daemon holds the
         write to that task back), half of them after another create has stored the table
         without the record. After each restart no helper task lacks a CPU that no record holds.
"""

import json
import os
import random
import signal
import subprocess
import sys
import time

BIN = os.environ.get("TARVI_BIN", "")
TARVICD = os.path.join(BIN, "tarvicd")
CALL = os.path.join(BIN, "cpuiso_call")
LOAD = os.path.join(BIN, "fault_load")
RUN_DIR = "/run/tarvicd"
SOCK = RUN_DIR + "/tarvicd.sock"
STATE = RUN_DIR + "/runtime.json"
RUNC = "/run/runc"
CLIENTS = 16
OWN_IDS, SHARED_IDS = 4, 4  # as fault_load names them
SWEEP_WAIT = 12  # two passes over every task (one each 5 s) and some slack
# How long a create's store write waits in the daemons of the placed kills; the kill comes as
# soon as the walk is seen to have ended, well within it.
SYNC_DELAY_MS = 10000

HELPER = r"""
import sys, threading, time
for _ in range(3):
    threading.Thread(target=lambda: time.sleep(3600), daemon=True).start()
print("ready", flush=True)
sys.stdin.read()
"""

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL: " + what, flush=True)
    return ok


def all_ids():
    ids = ["shared-%d" % n for n in range(SHARED_IDS)]
    for k in range(CLIENTS):
        ids += ["own-%d-%d" % (k, n) for n in range(OWN_IDS)]
    return ids


def cpu_list(text):
    out = set()
    for part in text.strip().split(","):
        if "-" in part:
            lo, hi = part.split("-")
            out.update(range(int(lo), int(hi) + 1))
        elif part:
            out.add(int(part))
    return out


def status_field(pid, name, tid=None):
    path = "/proc/%d/task/%d/status" % (pid, tid) if tid else "/proc/%d/status" % pid
    with open(path) as f:
        for line in f:
            if line.startswith(name + ":"):
                return line.split(":", 1)[1].strip()
    return ""


def rss_kb(pid):
    return int(status_field(pid, "VmRSS").split()[0])


class Helper:
    """A process with four threads, allowed on `cpus` at start: the "other tasks"."""

    def __init__(self, cpus):
        self.proc = subprocess.Popen([sys.executable, "-c", HELPER], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True,
                                     preexec_fn=lambda: os.sched_setaffinity(0, cpus))
        assert self.proc.stdout.readline().strip() == "ready"

    def masks(self):
        pid = self.proc.pid
        return {t: cpu_list(status_field(pid, "Cpus_allowed_list", int(t)))
                for t in os.listdir("/proc/%d/task" % pid)}

    def stop(self):
        self.proc.kill()
        self.proc.wait()


class Daemon:
    LOG = "/tmp/fault-tarvicd.log"

    def __init__(self, env=None):
        self.err = open(self.LOG, "ab")
        offset = self.err.tell()
        self.proc = subprocess.Popen([TARVICD], stdin=subprocess.DEVNULL, env=env,
                                     stdout=subprocess.DEVNULL, stderr=self.err)
        # A killed daemon leaves its socket file behind: wait for this one's start record.
        deadline = time.monotonic() + 20
        while not self.started(offset):
            if time.monotonic() > deadline or self.proc.poll() is not None:
                raise RuntimeError("tarvicd did not start")
            time.sleep(0.02)

    def started(self, offset):
        with open(self.LOG, "rb") as f:
            f.seek(offset)
            return b"daemon process started: Success!" in f.read()

    def alive(self):
        return self.proc.poll() is None

    def kill(self):
        if self.alive():
            os.kill(self.proc.pid, signal.SIGKILL)
        self.proc.wait()
        self.err.close()

    def stop(self):
        if self.alive():
            os.kill(self.proc.pid, signal.SIGTERM)
            self.proc.wait(timeout=20)
        self.err.close()


def table():
    """The daemon's records as {id: [cpus]}, from GetCPUIsolationInfo."""
    out = subprocess.run([CALL, "get"], capture_output=True, text=True, timeout=60)
    lines = out.stdout.splitlines()
    if out.returncode != 0 or not lines or not lines[0].startswith("code=0"):
        raise AssertionError("get failed: %r" % out.stdout)
    records = {}
    for line in lines[1:]:
        rid, _, cpus = line.partition(":")
        records[rid] = [int(c) for c in cpus.split()]
    return records


def file_records():
    """The cpuiso member of runtime.json as {id: [cpus]}; raises when absent or not JSON."""
    with open(STATE) as f:
        doc = json.load(f)
    return {v["UserID"]: [int(c) for c in (v["CPUList"] or [])]
            for v in (doc.get("cpuiso") or {}).values()}


def held(records):
    return {c for cpus in records.values() for c in cpus}


def mask_faults(helpers, watched, records, exact, on_held=True):
    """Helper tasks on a held CPU (when `on_held`) and, when `exact`, tasks without a free one."""
    busy = held(records)
    faults = []
    for h in helpers:
        for tid, mask in h.masks().items():
            for c in watched:
                if on_held and c in busy and c in mask:
                    faults.append("task %s runs on held CPU %d" % (tid, c))
                elif exact and c not in busy and c not in mask:
                    faults.append("task %s lacks free CPU %d" % (tid, c))
    return faults


def wait_for(cond, timeout):
    deadline = time.monotonic() + timeout
    while not cond():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True


def settle(helpers, watched, records, exact):
    """Waits for a sweep to bring the masks in line; returns the faults still left."""
    deadline = time.monotonic() + SWEEP_WAIT
    while True:
        faults = mask_faults(helpers, watched, records, exact)
        if not faults or time.monotonic() > deadline:
            return faults
        time.sleep(0.25)


def destroy_all_and_settle(helpers, watched, records, what):
    """Destroys every record; true when every helper task then has all its CPUs back."""
    for rid in records:
        subprocess.run([CALL, "destroy", rid], capture_output=True, timeout=60)
    faults = settle(helpers, watched, {}, exact=True)
    return check(not faults, "%s: masks after destroying every record: %s"
                 % (what, "; ".join(faults[:8])))


def run_load(calls, seed, timeout):
    out = subprocess.run([LOAD, SOCK, str(CLIENTS), str(calls), str(seed)], capture_output=True,
                         text=True, timeout=timeout)
    if out.returncode != 0:
        raise AssertionError("fault_load failed: %s" % out.stderr)
    return json.loads(out.stdout)


def load_phase(helpers, watched, calls, seed):
    print("load: %d clients, %d calls" % (CLIENTS, calls), flush=True)
    d = Daemon()
    try:
        rss_before = rss_kb(d.proc.pid)
        result = run_load(calls, seed, timeout=900)
        rate = result["calls"] / result["seconds"]
        print("load: %(ok)d ok, %(refused)d refused, %(transport)d without answer" % result)
        print("load: %.0f calls/s over %.1f s" % (rate, result["seconds"]))
        check(d.alive(), "daemon ended under load")
        check(result["transport"] == 0, "%d calls got no answer" % result["transport"])
        rss_after = rss_kb(d.proc.pid)
        print("load: daemon RSS %d kB before, %d kB after" % (rss_before, rss_after))
        records = table()
        check(records == file_records(), "table differs from runtime.json: %r vs %r"
              % (records, file_records()))
        faults = settle(helpers, watched, records, exact=True)
        check(not faults, "masks after a sweep: " + "; ".join(faults[:8]))
    finally:
        d.stop()


def crash_phase(helpers, watched, rounds, rng, seed):
    print("crash: %d rounds" % rounds, flush=True)
    survived = 0
    for r in range(rounds):
        ok = True
        d = Daemon()
        load = subprocess.Popen([LOAD, SOCK, str(CLIENTS), "100000", str(seed + r)],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(rng.uniform(0.05, 1.5))
        d.kill()
        load.kill()  # its calls could only fail from here on
        load.wait()
        try:
            before = file_records()
        except (OSError, ValueError, KeyError, TypeError) as e:
            ok = check(False, "round %d: runtime.json unreadable after the kill: %s" % (r, e))
            before = None
        d = Daemon()
        try:
            if before is not None:
                records = table()
                ok &= check(records == before, "round %d: restored table %r, file %r"
                            % (r, records, before))
                faults = settle(helpers, watched, records, exact=False)
                ok &= check(not faults, "round %d: masks after a sweep: %s"
                            % (r, "; ".join(faults[:8])))
            ok &= destroy_all_and_settle(helpers, watched, table(), "round %d" % r)
        finally:
            d.stop()
        survived += ok
    print("crash: %d of %d rounds survived" % (survived, rounds), flush=True)


def call(*args):
    return subprocess.Popen([CALL, *args], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def without(helpers, cpu):
    """True when no helper task may run on `cpu`."""
    return all(cpu not in m for h in helpers for m in h.masks().values())


def restart_and_count_lost(helpers, watched, what):
    """Starts the daemon again after a kill; checks that no helper task lacks a CPU that no
    restored record holds, then destroys every record. True when the round held."""
    d = Daemon()
    try:
        records = table()
        lost = mask_faults(helpers, watched, records, exact=True, on_held=False)
        ok = check(not lost, "%s: after the restart (records %r): %s"
                   % (what, records, "; ".join(lost[:8])))
        ok &= destroy_all_and_settle(helpers, watched, records, what)
    finally:
        d.stop()
    return ok


def walked_not_stored_phase(helpers, watched, rounds):
    """Kills a create whose walk has ended while its store write is still held back."""
    print("walked, not stored: %d rounds" % rounds, flush=True)
    start = time.monotonic()
    env = dict(os.environ, TARVI_FAULT_SYNC_DELAY_MS=str(SYNC_DELAY_MS))
    survived = 0
    for r in range(rounds):
        what = "walked, not stored, round %d" % r
        cpu = watched[r % len(watched)]
        d = Daemon(env)
        had = not without(helpers, cpu)
        create = call("create", "own-0-0", str(cpu))
        placed = (had and wait_for(lambda: without(helpers, cpu), 5) and
                  "own-0-0" not in file_records())
        d.kill()
        create.kill()
        create.wait()
        ok = check(placed, "%s: the kill came before the walk ended or after the store write"
                   % what)
        survived += restart_and_count_lost(helpers, watched, what) and ok
    print("walked, not stored: %d of %d rounds survived in %.0f s"
          % (survived, rounds, time.monotonic() - start), flush=True)


def mid_give_back_phase(helpers, watched, rounds):
    """Kills a destroy whose give-back is held at a helper thread (the daemon starts with
    TARVI_FAULT_PAUSE_GIVE_BACK naming it); in even rounds another create has meanwhile stored
    the table without the record."""
    print("mid give-back: %d rounds" % rounds, flush=True)
    start = time.monotonic()
    survived = 0
    first, last = helpers[0], helpers[-1]
    for r in range(rounds):
        what = "mid give-back, round %d" % r
        cpu = watched[r % len(watched)]
        stored_away = r % 2 == 0
        tid = max(int(t) for t in os.listdir("/proc/%d/task" % last.proc.pid))
        d = Daemon(dict(os.environ, TARVI_FAULT_PAUSE_GIVE_BACK=str(tid)))
        ok = check(subprocess.run([CALL, "create", "own-0-0", str(cpu)], capture_output=True,
                                  timeout=60).returncode == 0, "%s: create failed" % what)
        took = without(helpers, cpu)
        calls = [call("destroy", "own-0-0")]
        try:
            # The create took the CPU from every helper; the give-back has reached `first`.
            placed = took and wait_for(lambda: all(cpu in m for m in first.masks().values()), 5)
            if placed and stored_away:
                # An empty create stores the table at once; its walk waits behind the give-back.
                calls.append(call("create", "own-0-1"))
                placed = wait_for(lambda: "own-0-0" not in file_records(), 5)
            placed = placed and cpu not in last.masks()[str(tid)]
        finally:
            d.kill()
            for c in calls:
                c.kill()
                c.wait()
        ok &= check(placed, "%s: the give-back was not under way at the kill" % what)
        survived += restart_and_count_lost(helpers, watched, what) and ok
    print("mid give-back: %d of %d rounds survived in %.0f s"
          % (survived, rounds, time.monotonic() - start), flush=True)


def main():
    if os.environ.get("TARVI_SANDBOX") != "1" or os.geteuid() != 0:
        print("fault suite: skipped, runs only as root inside tests/e2e/sandbox.sh")
        return 77
    for path in (TARVICD, CALL, LOAD):
        if not os.access(path, os.X_OK):
            print("fault suite: skipped, %s not built (TARVI_BIN)" % path)
            return 77
    cpus = os.sched_getaffinity(0)
    watched = sorted(c for c in cpus if c != 0)
    if 0 not in cpus or not watched:
        print("fault suite: skipped, needs CPU 0 and one more")
        return 77
    long_run = "--long" in sys.argv[1:]
    calls, rounds, placed = (60000, 50, 50) if long_run else (5000, 10, 20)
    seed = int(os.environ.get("FAULT_SEED", str(int(time.time()))))
    print("fault suite: seed %d%s" % (seed, ", long" if long_run else ""), flush=True)
    rng = random.Random(seed)

    # The sweep drops records of containers without a runtime state directory.
    for rid in all_ids():
        os.makedirs(os.path.join(RUNC, rid), exist_ok=True)
    helpers = [Helper(cpus) for _ in range(3)]
    start = time.monotonic()
    try:
        load_phase(helpers, watched, calls, seed)
        crash_phase(helpers, watched, rounds, rng, seed)
        walked_not_stored_phase(helpers, watched, placed)
        mid_give_back_phase(helpers, watched, placed)
    finally:
        for h in helpers:
            h.stop()
    print("fault suite: %.0f s, %d failures" % (time.monotonic() - start, len(failures)))
    if failures:
        try:
            with open(Daemon.LOG, "rb") as f:
                tail = f.read()[-4000:].decode("utf-8", "replace")
            print("last daemon records:\n" + tail)
        except OSError:
            pass
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
