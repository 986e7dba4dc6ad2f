"""Container start times with and without tarvic-runtime (run through bench/engine/run.sh)."""

import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.environ["TARVI_SRC"], "tests", "e2e"))
from engine_support import IMAGE, RUNTIME, Docker  # noqa: E402
from hook_support import Daemon  # noqa: E402


def timed(argv, env=None):
    start = time.perf_counter()
    p = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                       env=env)
    elapsed = time.perf_counter() - start
    if p.returncode != 0:
        raise RuntimeError("%s: status %d: %s" % (" ".join(argv), p.returncode, p.stderr))
    return elapsed


def shim_cost(runs):
    """Medians of `tarvic-runtime create` over `true` against `true` alone, on a copy of a
    Docker-sized config.json written afresh each run: as Docker writes it (read, not rewritten)
    and with ISOLATION_CORES in its environment (rewritten with the hook). The bundle is on
    /run (a tmpfs), where the engines keep theirs. Returns (alone, not asking, asking)."""
    work = tempfile.mkdtemp(prefix="tarvi-shim-", dir="/run")
    path = os.path.join(work, "config.json")
    try:
        with open(os.path.join(os.path.dirname(__file__), "config.json")) as f:
            plain = f.read()
        doc = json.loads(plain)
        doc["process"]["env"].append("ISOLATION_CORES=1")
        asking = json.dumps(doc, separators=(",", ":"))
        true = shutil.which("true")
        shim = [RUNTIME, "--tarvic-runtime=" + true, "--tarvic-hook=/x/tarvigrip", "create",
                "--bundle", work, "id"]
        times = {"alone": [], "plain": [], "asking": []}
        for _ in range(runs):
            for name, config, argv in (("alone", plain, [true, "create", "--bundle", work, "id"]),
                                       ("plain", plain, shim), ("asking", asking, shim)):
                with open(path, "w") as f:
                    f.write(config)
                times[name].append(timed(argv))
                with open(path) as f:
                    hooked = "/x/tarvigrip" in f.read()
                assert hooked == (name == "asking"), name
        return tuple(statistics.median(times[n]) for n in ("alone", "plain", "asking"))
    finally:
        shutil.rmtree(work)


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 20
    alone, plain, asking = shim_cost(max(runs, 200))
    print("tarvic-runtime over `true`, median of each (`true` alone %.2f ms):" % (alone * 1e3))
    print("  config without ISOLATION_CORES (left as it is)  %.2f ms: adds %.2f ms"
          % (plain * 1e3, (plain - alone) * 1e3))
    print("  config with ISOLATION_CORES (hook added)        %.2f ms: adds %.2f ms"
          % (asking * 1e3, (asking - alone) * 1e3))
    daemon = Daemon()
    docker = None
    try:
        # runc registered by path as tarvic-runtime is, so that the two differ by the wrapper
        # alone; the engine's built-in runc takes another road through it.
        docker = Docker(extra_runtimes={"runc-path": shutil.which("runc")})
        cases = [
            ("runc", []),
            ("runc registered by path", ["--runtime", "runc-path"]),
            ("tarvic-runtime, no CPUs", ["--runtime", "tarvic"]),
            ("tarvic-runtime, ISOLATION_CORES=1", ["--runtime", "tarvic", "-e", "ISOLATION_CORES=1",
                                                   "--cpuset-cpus", "1"]),
        ]
        times = {name: [] for name, _ in cases}
        base = [Docker.DOCKER, "run", "--rm", "--network", "none"]
        for i in range(runs):
            # Interleaved, so that what else the machine does weighs on all three alike, and in
            # turn first: a start pays for what the one before it left running (a poststop
            # hook, the daemon's give-back), so no case always follows the same one.
            for name, extra in cases[i % len(cases):] + cases[:i % len(cases)]:
                times[name].append(timed(base + extra + [IMAGE, "true"], env=docker.env))
        ref = statistics.median(times["runc"])
        print("docker run --rm %s true, %d interleaved runs each:" % (IMAGE, runs))
        for name, _ in cases:
            m = statistics.median(times[name])
            print("  %-36s median %7.1f ms  (%+.1f ms, %+.2f %%)" % (name, m * 1e3,
                                                                    (m - ref) * 1e3,
                                                                    (m / ref - 1) * 100))
        # The median of the differences within each round as well: the machine's load drifts
        # between rounds far more than within one.
        wrapped = times["tarvic-runtime, no CPUs"]
        for name in ("runc", "runc registered by path"):
            gap = statistics.median(wrapped) / statistics.median(times[name]) - 1
            paired = statistics.median(w - r for w, r in zip(wrapped, times[name]))
            print("no CPUs asked against %s: medians %+.2f %%, paired %+.1f ms (%+.2f %%); "
                  "target within 1.5 %%: %s"
                  % (name, gap * 100, paired * 1e3, paired / statistics.median(times[name]) * 100,
                     "met" if gap <= 0.015 else "NOT met"))
    finally:
        if docker:
            docker.close()
        daemon.stop()


if __name__ == "__main__":
    main()
