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
    """Median of `tarvic-runtime create` over `true` against `true` alone, on a copy of a
    Docker-sized config.json rewritten afresh each run. The bundle is on /run (a tmpfs), where
    the engines keep theirs."""
    work = tempfile.mkdtemp(prefix="tarvi-shim-", dir="/run")
    try:
        with open(os.path.join(os.path.dirname(__file__), "config.json")) as f:
            config = f.read()
        true = shutil.which("true")
        plain, shim = [], []
        for _ in range(runs):
            with open(os.path.join(work, "config.json"), "w") as f:
                f.write(config)
            plain.append(timed([true, "create", "--bundle", work, "id"]))
            with open(os.path.join(work, "config.json"), "w") as f:
                f.write(config)
            shim.append(timed([RUNTIME, "--tarvic-runtime=" + true, "--tarvic-hook=/x/tarvigrip",
                               "create", "--bundle", work, "id"]))
        with open(os.path.join(work, "config.json")) as f:
            assert "/x/tarvigrip" in json.load(f)["hooks"]["prestart"][-1]["path"]
        return statistics.median(plain), statistics.median(shim)
    finally:
        shutil.rmtree(work)


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 20
    plain, shim = shim_cost(max(runs, 200))
    print("tarvic-runtime over `true`: median %.2f ms vs %.2f ms alone: adds %.2f ms"
          % (shim * 1e3, plain * 1e3, (shim - plain) * 1e3))
    daemon = Daemon()
    docker = None
    try:
        docker = Docker()
        cases = [
            ("runc", []),
            ("tarvic-runtime, no CPUs", ["--runtime", "tarvic"]),
            ("tarvic-runtime, ISOLATION_CORES=1", ["--runtime", "tarvic", "-e", "ISOLATION_CORES=1",
                                                   "--cpuset-cpus", "1"]),
        ]
        times = {name: [] for name, _ in cases}
        base = [Docker.DOCKER, "run", "--rm", "--network", "none"]
        for _ in range(runs):
            # Interleaved, so that what else the machine does weighs on all three alike.
            for name, extra in cases:
                times[name].append(timed(base + extra + [IMAGE, "true"], env=docker.env))
        ref = statistics.median(times["runc"])
        print("docker run --rm %s true, %d runs each:" % (IMAGE, runs))
        for name, _ in cases:
            m = statistics.median(times[name])
            print("  %-36s median %7.1f ms  (%+.1f ms, %.3fx)" % (name, m * 1e3,
                                                                 (m - ref) * 1e3, m / ref))
    finally:
        if docker:
            docker.close()
        daemon.stop()


if __name__ == "__main__":
    main()
