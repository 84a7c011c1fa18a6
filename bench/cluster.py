#!/usr/bin/env python3
"""Benchmark of linesort-cluster: how its time scales with the workers, on
a local cluster and on one over TCP, against one linesort run.

On 300 MB of random lines, --workers 2 against one linesort run (target:
at most 0.8 of its time); on 1 GB, the local cluster with N = 1, 2, 4, 8
and 15 workers (15: at most 0.33 of one run), with its speed-up over one
worker and over linesort and its efficiency (the speed-up over one worker
divided by N); then a cluster of separate processes over TCP on 127.0.0.1
(a scheduler and N workers of one thread each) with the same N, and the
most that the run's scratch directory held at once, against the input's
size. Every time is the least of alternating rounds: each round runs
linesort and then every cluster, so that a busy spell of a shared machine
falls on all of them. The load average before and after each table says
how busy the machine was.

    python3 bench/cluster.py              # 3 rounds
    python3 bench/cluster.py --runs 5 --workers 1,2,15
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
PYTHON = "/usr/bin/python3"  # Debian's, which sees python3-distributed
PROGRAM = ROOT / "cluster" / "linesort-cluster"
MIB = 1 << 20
SMALL = 3 * 10**8
LARGE = 10**9
TWO_TARGET = 0.8
ALL_TARGET = 0.33
WORKERS = [1, 2, 4, 8, 15]


def build(build_dir):
    subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build_dir), "-DCMAKE_BUILD_TYPE=Release",
                    "-DLINESORT_BUILD_TESTS=OFF", "-DLINESORT_BUILD_BENCH=ON"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", str(build_dir), "-j", str(min(os.cpu_count() or 2, 6)),
                    "--target", "linesort", "linesort-task", "make_data"], check=True,
                   stdout=subprocess.DEVNULL)
    return build_dir / "linesort", build_dir / "bench" / "make_data"


def task_beside(linesort):
    """The task program beside `linesort`, built there if it is not yet: the
    cluster finds it beside the linesort it runs."""
    task = Path(linesort).parent / "linesort-task"
    if not task.exists() and (task.parent / "CMakeCache.txt").exists():
        subprocess.run(["cmake", "--build", str(task.parent), "--target", "linesort-task"],
                       check=True, stdout=subprocess.DEVNULL)
    return task


def data_set(make_data, data_dir, size):
    path = data_dir / f"random-{size}.txt"
    if not path.exists():
        partial = path.with_suffix(".partial")
        subprocess.run([str(make_data), "random", str(size), str(partial)], check=True)
        partial.rename(path)
    return path


class ScratchWatch:
    """The most bytes that the run's scratch directories beside `output`
    held at once, looked at every 20 ms while a run goes on (the blocks the
    files take, so freed pieces count as freed)."""

    def __init__(self, directory):
        self.directory = directory
        self.peak = 0
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self.watch)
        self.thread.start()

    def held(self):
        total = 0
        for scratch in self.directory.glob(".linesort-cluster-*"):
            for place, _, names in os.walk(scratch):
                for name in names:
                    try:
                        total += os.lstat(os.path.join(place, name)).st_blocks * 512
                    except OSError:
                        pass
        return total

    def watch(self):
        while not self.stopped.wait(0.02):
            self.peak = max(self.peak, self.held())

    def stop(self):
        self.stopped.set()
        self.thread.join()
        return self.peak


def timed(command, output, watch_scratch=False):
    """Wall seconds of one run, from a page cache with nothing dirty, and
    the scratch directory's peak."""
    output.unlink(missing_ok=True)
    os.sync()
    watch = ScratchWatch(output.parent) if watch_scratch else None
    start = time.perf_counter()
    done = subprocess.run([str(part) for part in command], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE)
    wall = time.perf_counter() - start
    peak = watch.stop() if watch else 0
    if done.returncode != 0 or done.stdout:
        sys.exit(f"failed: {' '.join(map(str, command))}: {done.stdout!r} {done.stderr!r}")
    return wall, peak


class TcpCluster:
    """A scheduler and `workers` workers of one thread each, every one a
    process of its own, on 127.0.0.1."""

    def __init__(self, workers, directory):
        quiet = dict(os.environ, DASK_LOGGING__DISTRIBUTED="critical", PYTHONWARNINGS="ignore")
        info = Path(directory) / f"scheduler-{os.urandom(4).hex()}.json"
        self.processes = [subprocess.Popen(
            ["/usr/bin/dask-scheduler", "--host", "127.0.0.1", "--port", "0",
             "--dashboard-address", ":0", "--scheduler-file", str(info)],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=quiet)]
        while not info.exists() or info.stat().st_size == 0:
            time.sleep(0.05)
        self.address = json.loads(info.read_text())["address"]
        for _ in range(workers):
            self.processes.append(subprocess.Popen(
                ["/usr/bin/dask-worker", self.address, "--nthreads", "1", "--no-nanny",
                 "--no-dashboard"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                env=quiet, cwd="/"))
        subprocess.run([PYTHON, "-c", "import sys; from distributed import Client; "
                        "Client(sys.argv[1]).wait_for_workers(int(sys.argv[2]))", self.address,
                        str(workers)], check=True, env=quiet)

    def stop(self):
        for process in reversed(self.processes):
            process.kill()
            process.wait()


def print_table(header, rows):
    widths = [max(len(str(row[k])) for row in [header, *rows]) for k in range(len(header))]
    for row in [header, ["-" * width for width in widths], *rows]:
        print("  ".join(str(cell).rjust(width) for cell, width in zip(row, widths)))


def load():
    return f"{os.getloadavg()[0]:.1f}"


def rounds(programs, output, runs):
    """The least wall time of each program over `runs` alternating rounds,
    its spread (the most over the least) and its largest scratch peak."""
    times = {name: [] for name in programs}
    peaks = {name: 0 for name in programs}
    for _ in range(runs):
        for name, (command, watch) in programs.items():
            wall, peak = timed(command, output, watch)
            times[name].append(wall)
            peaks[name] = max(peaks[name], peak)
    return {name: (min(values), max(values) / min(values), peaks[name])
            for name, values in times.items()}


def cluster_bench(linesort, make_data, data_dir, runs, workers=WORKERS, failures=None):
    """Prints the tables; adds the names of missed targets to `failures`."""
    failures = [] if failures is None else failures
    os.environ["LINESORT_CLUSTER_TASK"] = str(task_beside(linesort))
    cluster = [PYTHON, PROGRAM, "--linesort", linesort]
    output = Path(data_dir) / "out-cluster-bench.txt"

    small = data_set(make_data, data_dir, SMALL)
    before = load()
    got = rounds({
        "linesort": ([linesort, "-i", small, "-o", output], False),
        "2 workers": (cluster + ["--workers", "2", "-i", small, "-o", output], False),
    }, output, runs)
    ratio = got["2 workers"][0] / got["linesort"][0]
    met = ratio <= TWO_TARGET
    if not met:
        failures.append("cluster with 2 workers")
    print(f"300 MB of random lines, least of {runs} alternating rounds "
          f"(load average {before} before, {load()} after)")
    print_table(["program", "s", "spread", "vs linesort"], [
        ["linesort", f"{got['linesort'][0]:.3f}", f"{got['linesort'][1]:.2f}", "1.00"],
        ["--workers 2", f"{got['2 workers'][0]:.3f}", f"{got['2 workers'][1]:.2f}",
         f"{ratio:.2f} (<={TWO_TARGET}: {'met' if met else 'NOT met'})"]])
    print()

    large = data_set(make_data, data_dir, LARGE)
    programs = {"linesort": ([linesort, "-i", large, "-o", output], False)}
    for count in workers:
        programs[count] = (cluster + ["--workers", str(count), "-i", large, "-o", output], True)
    before = load()
    got = rounds(programs, output, runs)
    one_run = got["linesort"][0]
    rows = [["linesort", f"{one_run:.3f}", f"{got['linesort'][1]:.2f}", "", "1.00", "", ""]]
    for count in workers:
        wall, spread, peak = got[count]
        over_one = got[workers[0]][0] / wall if workers[0] == 1 else float("nan")
        ratio = wall / one_run
        note = ""
        if count == 15:
            met = ratio <= ALL_TARGET
            note = f" (<={ALL_TARGET}: {'met' if met else 'NOT met'})"
            if not met:
                failures.append("cluster with 15 workers")
        rows.append([f"local, {count}", f"{wall:.3f}", f"{spread:.2f}", f"{over_one:.2f}",
                     f"{ratio:.2f}{note}", f"{over_one / count:.2f}", f"{peak / MIB:.0f}"])
    after = load()
    tcp = {}
    with tempfile.TemporaryDirectory(prefix="linesort-cluster-bench-") as directory:
        for count in workers:
            running = TcpCluster(count, directory)
            try:
                tcp[count] = rounds({count: (cluster + ["--scheduler", running.address, "-i",
                                                        large, "-o", output], True)},
                                    output, runs)[count]
            finally:
                running.stop()
    for count in workers:
        wall, spread, peak = tcp[count]
        over_one = tcp[workers[0]][0] / wall if workers[0] == 1 else float("nan")
        rows.append([f"TCP, {count}", f"{wall:.3f}", f"{spread:.2f}", f"{over_one:.2f}",
                     f"{wall / one_run:.2f}", f"{over_one / count:.2f}", f"{peak / MIB:.0f}"])
    print(f"1 GB of random lines, least of {runs} rounds (load average {before} before the "
          f"local rounds, {after} after, {load()} after the TCP ones)")
    print_table(["workers", "s", "spread", "speed-up", "vs linesort", "efficiency",
                 "scratch MiB"], rows)
    print("speed-up: over one worker of the same kind; efficiency: speed-up / workers; spread:")
    print("the slowest round over the fastest; scratch: the most the run's scratch directory")
    print(f"held at once (the input is {large.stat().st_size / MIB:.0f} MiB). The TCP rounds ran")
    print("after the local ones, one cluster at a time.")
    output.unlink(missing_ok=True)
    return failures


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--runs", type=int, default=3, help="alternating rounds")
    parser.add_argument("--workers", default=",".join(map(str, WORKERS)),
                        help="comma-separated worker counts, the first 1 for the speed-up")
    parser.add_argument("--data-dir", type=Path, default=ROOT / "build" / "bench" / "data")
    parser.add_argument("--build-dir", type=Path, default=ROOT / "build" / "bench")
    arguments = parser.parse_args()
    linesort, make_data = build(arguments.build_dir)
    arguments.data_dir.mkdir(parents=True, exist_ok=True)
    failures = cluster_bench(linesort, make_data, arguments.data_dir, arguments.runs,
                             [int(count) for count in arguments.workers.split(",")])
    print("targets missed: " + ", ".join(failures) if failures else "every target met")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
