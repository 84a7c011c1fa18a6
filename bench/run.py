#!/usr/bin/env python3
"""Benchmark linesort beside `LC_ALL=C sort --parallel=1` and `LC_ALL=C sort`.

Builds an optimised linesort and the data generator in build/bench, makes
deterministic data sets (kept out of git, in build/bench/data unless
--data-dir says otherwise), runs every program several times on each set
and prints the median wall time, the peak memory, the ratios and whether
the outputs agree (linesort ends lines with CR LF, sort keeps the input's
line ends, so both are compared without CRs). linesort flushes its output
to the device before it exits, so sort's runs end with `sync OUTPUT` inside
the same timed command: both then leave durable results.

The sets are common text and shapes built against the sort's shortcuts: a
long shared run with lines that leave it where a sample does not look, the
shuffled staircase, organ pipe, lines near the 65,535-byte limit, all lines
equal, two values, 20 M lines of 0 to 3 bytes, text heavy in multi-byte
characters, 12.5 M lines of 7 bytes in an order that an adversary made
against fixed pivots and the same lines shuffled, lines cut from one long
run at lengths uniform or exponential (with 4 random bytes after, or
nothing: prefixes of one another), cuts of 5,000 runs, and input already
in order but for one line (the last swapped with the last that differs
from it): a binary trie 24 levels deep, each line 24 segments of 8, 9 or
11 bytes `q` and one byte `a` or `b`, ascending or descending, and
12-digit numbers. Then it
compares trimming on and off (multi-byte text, mostly ASCII text, random
lines, 20 to 60 units of white space of every kind at each end), prints the shared-run shape at 25, 50 and 100 MB
with the same number of lines (its time must grow linearly with the bytes),
a file sorted into itself against a separate output, a 400 MB file sorted
under an address-space limit of 320 MiB (not with --quick), lines near the
limit, random lines and the sets in order but for one line sorted under a
32 MiB limit beside `sort -S 8M` under the same limit (1 GB each, 100 MB
with --quick), with the bytes that each program's scratch files take and
give back, and the scale curve of random lines: time per line from 10 MB
up to 1 GB (100 MB with --quick).

    python3 bench/run.py            # the table at 100 MB, the curve to 1 GB
    python3 bench/run.py --quick    # the curve stops at 100 MB
    python3 bench/run.py --quick --runs 3 --sets prefix,staircase

--quick takes about 16 minutes and 3.1 GB of disk in the data directory
(2.7 GB of data sets, kept for later runs, and up to 0.4 GB of outputs,
removed at the end); without it the curve adds 1.3 GB of sets and about 3
minutes, the file under a memory limit adds a 0.4 GB set, up to 0.8 GB
of outputs and temporary files and about 2 minutes, and the sets under a
32 MiB limit grow to 1 GB each: 6 GB more of sets, up to 4 GB of outputs
and scratch files and about 20 minutes. --linesort PATH times
a given binary instead of building one; --before PATH times an earlier
binary beside it, interleaved, and adds its times and the ratio; --parts
runs only some of the parts: table, trim, prefix, in-place, external,
spilled, curve and cluster. The cluster part (not with --quick) times linesort-cluster on
all cores against one linesort run and against sort with all threads on
1 GB of random short lines, with its phases and the disk's floor.
"""

import argparse
import hashlib
import math
import os
import platform
import random
import shutil
import statistics
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
SHAPES = ["random", "log", "sorted", "reverse", "duplicates", "urls", "crlf", "prefix",
          "staircase", "organ", "longest", "equal", "twovalued", "tiny", "utf8", "adversary",
          "shuffled", "cuts", "cutsexp", "prefixes", "groups", "trie9", "trie12", "trie10",
          "trie9desc", "numbers12"]
# Input in order but for one line.
IN_ORDER = ["trie9", "trie12", "trie10", "trie9desc", "numbers12"]
# Sets whose size is not the table's: 20 M lines of 0 to 3 bytes make 50 MB.
SIZE_FACTOR = {"tiny": 0.5}
# Both programs are bound by the device on a few long lines; the shapes
# made against the sort's shortcuts have a target of their own.
TARGET = {"longest": 0.8, "adversary": 0.5, "shuffled": 0.5, "cuts": 0.5, "cutsexp": 0.5,
          "prefixes": 0.5, "groups": 0.5, **{shape: 0.5 for shape in IN_ORDER}}
# The order an adversary made against fixed pivots, against the same lines
# shuffled.
ADVERSARY_TARGET = 1.2
DEFAULT_TARGET = 0.6
# What trimming may cost, by set: text heavy in multi-byte characters, then
# mostly ASCII text and random lines.
# Last, lines with 20 to 60 units of white space of every kind at each end.
TRIM_TARGET = {"utf8": 0.15, "spaced": 0.05, "random": 0.05, "blanks": 0.25}
# The shared-run shape keeps its number of lines while its size grows.
PREFIX_SIZES = [25 * 10**6, 50 * 10**6, 10**8]
MIB = 1 << 20
# What sorting a file into itself may cost against a separate output.
IN_PLACE_TARGET = 0.05
# A file that does not fit in the memory the process may take.
EXTERNAL_SIZE = 4 * 10**8
EXTERNAL_LIMIT = 320 * MIB
# Sets sorted in very little memory, beside sort with as little.
SPILLED_SETS = ["longest", "random"] + IN_ORDER
SPILLED_LIMIT = 32 * MIB
SPILLED_SORT_BUFFER = "8M"
SPILLED_TARGET = 0.5
# The cluster program on one machine: a share of one linesort run's time,
# and how many times faster than sort with all its threads.
CLUSTER_SIZE = 10**9
CLUSTER_TARGET = 0.33
CLUSTER_VERSUS_SORT = 5


def parse_size(text):
    scale = {"k": 10**3, "M": 10**6, "G": 10**9}.get(text[-1], 1)
    return int(float(text.rstrip("kMG")) * scale)


def build(build_dir):
    subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build_dir), "-DCMAKE_BUILD_TYPE=Release",
                    "-DLINESORT_BUILD_TESTS=OFF", "-DLINESORT_BUILD_BENCH=ON"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", str(build_dir), "-j", str(os.cpu_count() or 2),
                    "--target", "linesort", "make_data"], check=True, stdout=subprocess.DEVNULL)
    return build_dir / "linesort", build_dir / "bench" / "make_data"


def data_set(make_data, data_dir, shape, size):
    path = data_dir / f"{shape}-{size}.txt"
    if not path.exists():
        partial = path.with_suffix(".partial")
        subprocess.run([str(make_data), shape, str(size), str(partial)], check=True)
        partial.rename(path)
    return path


def count_lines(path):
    lines = 0
    last = b"\n"
    with open(path, "rb") as handle:
        while chunk := handle.read(16 * MIB):
            lines += chunk.count(b"\n")
            last = chunk[-1:]
    return lines + (last != b"\n")


def change(after, before):
    """`after` against `before` as a signed percentage."""
    return f"{(after / before - 1) * 100:+.1f} %" if before > 0 else "n/a"


def synced(command, output):
    """`command` and then an fsync of its output, timed as one command."""
    return ["sh", "-c", 'cmd=$1; out=$2; shift 2; "$cmd" "$@" && sync "$out"', "sh",
            command[0], output] + command[1:]


def run_once(command, output, report, copy_of=None):
    """Wall seconds, peak resident memory in bytes and processor seconds
    (user and system) of one run.

    The peak comes from /usr/bin/time: the rusage of a child that this
    process starts would count this interpreter's memory too, which the
    child shares until it replaces its image. With `copy_of`, the output
    starts as a copy of that file, made before the clock starts."""
    if output.exists():
        output.unlink()
    if copy_of is not None:
        shutil.copyfile(copy_of, output)
    # Every run starts with nothing dirty in the page cache, so that no run
    # pays for writing back what the one before it left (linesort's final
    # flush would otherwise wait for sort's output too).
    os.sync()
    environment = dict(os.environ, LC_ALL="C")
    timed = ["/usr/bin/time", "-f", "%M %U %S", "-o", str(report)] + [str(part) for part in command]
    start = time.perf_counter()
    completed = subprocess.run(timed, env=environment, stdout=subprocess.DEVNULL)
    wall = time.perf_counter() - start
    if completed.returncode != 0:
        sys.exit(f"failed: {' '.join(map(str, command))}")
    peak, user, system = report.read_text().split()[-3:]
    return wall, int(peak) * 1024, float(user) + float(system)


def digest_without_cr(path):
    digest = hashlib.sha256()
    with open(path, "rb") as handle:
        while chunk := handle.read(16 * MIB):
            digest.update(chunk.replace(b"\r", b""))
    return digest.hexdigest()


def measure(programs, input_path, work_dir, runs, in_place=(), existing=()):
    """Runs every program `runs` times, interleaved so that a slow spell of
    the machine does not fall on one program only, in an order of its own
    in each round. The outputs of the
    programs named in `existing` start as a copy of the input; those named
    in `in_place` sort such a copy into itself."""
    results = {name: [] for name in programs}
    # A program that runs right after sort with all its threads is slower
    # for it (by up to a third for the same binary on the machine of the
    # results), so each round has an order of its own, the same ones in
    # every measurement.
    orders = random.Random(1)
    for _ in range(runs):
        order = list(programs)
        orders.shuffle(order)
        for name in order:
            make_command = programs[name]
            output = work_dir / f"out-{name}.txt"
            copy_of = input_path if name in in_place or name in existing else None
            source = output if name in in_place else input_path
            results[name].append(
                run_once(make_command(source, output), output, work_dir / "time.txt", copy_of))
    return {name: (statistics.median(v[0] for v in values), max(v[1] for v in values),
                   statistics.median(v[2] for v in values), min(v[0] for v in values))
            for name, values in results.items()}


def file_digest(path):
    digest = hashlib.sha256()
    with open(path, "rb") as handle:
        while chunk := handle.read(16 * MIB):
            digest.update(chunk)
    return digest.hexdigest()


def cluster_part(linesort, make_data, data_dir, runs, failures):
    """linesort-cluster on a local cluster with its default worker count
    against one linesort run and against sort with its default threads, on
    1 GB of random short lines; then one run that says where its time went,
    and the floor: the data through the disk twice, as the runs and then
    the output."""
    import cluster as cluster_bench  # bench/cluster.py: the scaling table

    cluster_bench.task_beside(linesort)
    source = data_set(make_data, data_dir, "random", CLUSTER_SIZE)
    cluster = [ROOT / "cluster" / "linesort-cluster", "--linesort", linesort]
    programs = {
        "linesort": lambda source, target: [linesort, "-i", source, "-o", target],
        "cluster": lambda source, target: cluster + ["-i", source, "-o", target],
        "sort": lambda source, target: synced(["sort", "-o", target, source], target),
    }
    load = os.getloadavg()[0]
    result = measure(programs, source, data_dir, min(runs, 3))
    agree = file_digest(data_dir / "out-cluster.txt") == file_digest(data_dir / "out-linesort.txt")
    wall = result["cluster"][0]
    versus_linesort = wall / result["linesort"][0]
    faster_than_sort = result["sort"][0] / wall
    met = versus_linesort <= CLUSTER_TARGET and faster_than_sort >= CLUSTER_VERSUS_SORT and agree
    if not met:
        failures.append("cluster")
    print(f"load average before the runs: {load:.1f} on {os.cpu_count()} CPUs")
    print_table(["set", "MB", "cluster s", "linesort s", "sort s", "vs linesort",
                 "faster than sort", "cluster MiB", "agree", "targets"],
                [["random", f"{source.stat().st_size / 1e6:.0f}", f"{wall:.3f}",
                  f"{result['linesort'][0]:.3f}", f"{result['sort'][0]:.3f}",
                  f"{versus_linesort:.2f} (<={CLUSTER_TARGET})",
                  f"{faster_than_sort:.1f} x (>={CLUSTER_VERSUS_SORT})",
                  f"{result['cluster'][1] / MIB:.0f}", "yes" if agree else "NO",
                  "yes" if met else "NO"]])
    print("cluster: linesort-cluster, a local cluster that runs one sort a CPU; sort: LC_ALL=C")
    print("sort (its default threads), then sync; cluster MiB: the program's peak, its worker's")
    print("threads included (each linesort is a process of its own); agree: the same bytes as")
    print("linesort's output")
    output = data_dir / "out-cluster.txt"
    output.unlink(missing_ok=True)
    os.sync()
    phases = subprocess.run([str(part) for part in cluster] + ["--phase-times", "-i", str(source),
                            "-o", str(output)], capture_output=True, text=True, check=True)
    print("where one run's time went (--phase-times):")
    print("".join("  " + line + "\n" for line in phases.stderr.splitlines()), end="")
    output.unlink(missing_ok=True)
    os.sync()
    floor = data_dir / "out-floor.txt"
    start = time.perf_counter()
    subprocess.run(["dd", f"if={source}", f"of={floor}", "bs=16M", "conv=fdatasync"],
                   check=True, capture_output=True)
    one_pass = time.perf_counter() - start
    floor.unlink()
    print(f"floor: one copy of the set through the disk (dd, fdatasync) {one_pass:.3f} s, so two")
    print(f"passes (the runs, then the output) {2 * one_pass:.3f} s")
    print()
    cluster_bench.cluster_bench(linesort, make_data, data_dir, min(runs, 3), failures=failures)
    print()


def scratch_traffic(command, input_bytes, output):
    """The bytes that one run of `command` writes to and reads from files
    other than its input and its output: its scratch files. From the
    results of its reads and writes, as strace reports them."""
    log = output.with_suffix(".strace")
    if output.exists():
        output.unlink()
    subprocess.run(["strace", "-f", "-qq", "-s", "0", "-o", str(log), "-e",
                    "trace=read,write,pread64,pwrite64"] + [str(part) for part in command],
                   check=True, stdout=subprocess.DEVNULL, env=dict(os.environ, LC_ALL="C"))
    read = written = 0
    with open(log, encoding="latin-1") as calls:
        for call in calls:
            name = call.split(None, 1)[-1].split("(", 1)[0]
            result = call.rstrip().rsplit("= ", 1)[-1]
            if not result.isdigit():
                continue
            if name in ("read", "pread64"):
                read += int(result)
            elif name in ("write", "pwrite64"):
                written += int(result)
    log.unlink()
    return max(written - output.stat().st_size, 0), max(read - input_bytes, 0)


def machine_description(data_dir):
    model = "unknown CPU"
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    sort_version = subprocess.run(["sort", "--version"], capture_output=True,
                                  text=True).stdout.splitlines()[0]
    filesystem = subprocess.run(["df", "-T", str(data_dir)], capture_output=True,
                                text=True).stdout.splitlines()[-1].split()[1]
    return (f"{model}, {os.cpu_count()} CPUs (nproc), {platform.system()} {platform.release()}, "
            f"{sort_version}, data on {filesystem}")


def print_table(header, rows):
    widths = [max(len(str(row[i])) for row in [header] + rows) for i in range(len(header))]
    for row in [header, ["-" * w for w in widths]] + rows:
        print("  ".join(str(cell).rjust(width) for cell, width in zip(row, widths)))


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="stop the scale curve at 100 MB")
    parser.add_argument("--size", default="100M", help="size of the table's data sets")
    parser.add_argument("--runs", type=int, default=5, help="runs of each program per set")
    parser.add_argument("--sets", default=",".join(SHAPES), help="comma-separated data sets")
    parser.add_argument("--data-dir", type=Path, default=ROOT / "build" / "bench" / "data")
    parser.add_argument("--build-dir", type=Path, default=ROOT / "build" / "bench")
    parser.add_argument("--linesort", type=Path, help="time this binary instead of building one")
    parser.add_argument("--before", type=Path,
                        help="also time this earlier linesort, interleaved, and show the ratio")
    parser.add_argument("--parts",
                        help="comma-separated parts to run: table, trim, prefix, in-place, "
                        "external, spilled, curve, cluster (default: all; external and cluster "
                        "not with --quick)")
    arguments = parser.parse_args()

    linesort, make_data = build(arguments.build_dir)
    if arguments.linesort:
        linesort = arguments.linesort.resolve()
    data_dir = arguments.data_dir
    data_dir.mkdir(parents=True, exist_ok=True)
    size = parse_size(arguments.size)
    print(f"machine: {machine_description(data_dir)}")
    print(f"linesort: {linesort}")
    before = arguments.before.resolve() if arguments.before else None
    if before:
        print(f"before: {before}")
    print(f"runs per program and set: {arguments.runs}, interleaved; times are medians, "
          "memory the peak")
    print()

    programs = {
        "linesort": lambda source, target: [linesort, "-i", source, "-o", target],
        "sort1": lambda source, target: synced(["sort", "--parallel=1", "-o", target, source],
                                               target),
        "sort": lambda source, target: synced(["sort", "-o", target, source], target),
    }
    if before:
        programs["before"] = lambda source, target: [before, "-i", source, "-o", target]
    parts = (arguments.parts.split(",") if arguments.parts else
             ["table", "trim", "prefix", "in-place", "spilled", "curve"]
             + ([] if arguments.quick else ["external", "cluster"]))
    rows = []
    failures = []
    least_times = {}
    for shape in arguments.sets.split(",") if "table" in parts else []:
        source = data_set(make_data, data_dir, shape, int(size * SIZE_FACTOR.get(shape, 1)))
        input_bytes = source.stat().st_size
        lines = count_lines(source)
        result = measure(programs, source, data_dir, arguments.runs)
        agree = digest_without_cr(data_dir / "out-linesort.txt") == digest_without_cr(
            data_dir / "out-sort1.txt")
        bound = 1.05 * (input_bytes + 16 * lines) + 8 * MIB
        wall, peak, _, least = result["linesort"]
        versus_one = wall / result["sort1"][0]
        versus_all = wall / result["sort"][0]
        least_times[shape] = least
        target = TARGET.get(shape, DEFAULT_TARGET)
        met = versus_one <= target and peak <= bound and agree
        if not met:
            failures.append(shape)
        rows.append([shape, f"{input_bytes / 1e6:.0f}", f"{lines:,}", f"{wall:.3f}",
                     f"{least:.3f}", f"{result['sort1'][0]:.3f}", f"{result['sort1'][3]:.3f}",
                     f"{result['sort'][0]:.3f}", f"{versus_one:.2f} (<={target})",
                     f"{least / result['sort1'][3]:.2f}", f"{versus_all:.2f}",
                     f"{peak / MIB:.0f}", f"{bound / MIB:.0f}", f"{result['sort1'][1] / MIB:.0f}",
                     "yes" if agree else "NO", "yes" if met else "NO"])
        if before:
            rows[-1][4:4] = [f"{result['before'][0]:.3f}", f"{wall / result['before'][0]:.2f}"]
    if rows:
        print_table(["set", "MB", "lines", "linesort s"]
                    + (["before s", "vs before"] if before else [])
                    + ["least s", "sort1 s", "sort1 least s", "sort s", "vs sort1",
                       "least vs least", "vs sort", "peak MiB", "bound MiB", "sort1 MiB", "agree",
                       "targets"], rows)
        print("sort1: LC_ALL=C sort --parallel=1, then sync of its output; sort: LC_ALL=C sort")
        print("(its default threads), then sync; targets: at most the ratio given to sort1, peak")
        print("memory within bound, outputs agree; bound: 1.05 x (input + 16 bytes a line) + 8 MiB;")
        print("times are medians, least s the least of the rounds")
        if "adversary" in least_times and "shuffled" in least_times:
            slower = least_times["adversary"] / least_times["shuffled"]
            if slower > ADVERSARY_TARGET:
                failures.append("adversary against shuffled")
            print(f"adversary order against the same lines shuffled, least of the rounds: "
                  f"{slower:.2f} (<= {ADVERSARY_TARGET})")
        print()

    # Trimming on and off.
    trim_rows = []
    trimming = {
        "off": programs["linesort"],
        "on": lambda source, target: [linesort, "-i", source, "-o", target, "-t"],
    }
    if before:
        trimming["before off"] = programs["before"]
        trimming["before on"] = lambda source, target: [before, "-i", source, "-o", target, "-t"]
    for shape, allowed in TRIM_TARGET.items() if "trim" in parts else []:
        source = data_set(make_data, data_dir, shape, size)
        result = measure(trimming, source, data_dir, arguments.runs)
        slower = result["on"][0] / result["off"][0] - 1
        if slower > allowed:
            failures.append(f"trim on {shape}")
        trim_rows.append([shape, f"{result['off'][0]:.3f}", f"{result['on'][0]:.3f}",
                          f"{result['off'][3]:.3f}", f"{result['on'][3]:.3f}",
                          f"{slower * 100:+.1f} % (<= +{allowed * 100:.0f} %)",
                          change(result["on"][2], result["off"][2])])
        if before:
            trim_rows[-1] += [f"{result['before off'][0]:.3f}", f"{result['before on'][0]:.3f}",
                              change(result["before on"][0], result["before off"][0])]
    if trim_rows:
        print("trimming costs: wall time, the target; processor time: user and system, which")
        print("the device's time to take the output does not blur")
        print_table(["set", "-t off s", "-t on s", "off least s", "on least s", "trimming costs",
                     "processor time"]
                    + (["before off s", "before on s", "before costs"] if before else []),
                    trim_rows)
        print()

    # The shared-run shape at a fixed number of lines: the run, and so the
    # bytes that the sort must compare, grow with the size.
    prefix_rows = []
    prefix_curve = []
    for prefix_size in PREFIX_SIZES if "prefix" in parts else []:
        source = data_set(make_data, data_dir, "prefix", prefix_size)
        input_bytes = source.stat().st_size
        curve_programs = {name: programs[name] for name in ["linesort", "sort1", "before"]
                          if name in programs}
        result = measure(curve_programs, source, data_dir, arguments.runs)
        prefix_curve.append((input_bytes, result["linesort"][0]))
        growth = (result["linesort"][0] / input_bytes) / (prefix_curve[0][1] / prefix_curve[0][0])
        if growth > 1.15:
            failures.append(f"shared run at {prefix_size // 10**6} MB")
        prefix_rows.append([f"{prefix_size // 10**6}", f"{count_lines(source):,}",
                            f"{result['linesort'][0]:.3f}", f"{result['sort1'][0]:.3f}",
                            f"{result['linesort'][0] / input_bytes * 1e9:.2f}",
                            f"{growth:.2f} (<= 1.15)"])
        if before:
            prefix_rows[-1].append(f"{result['before'][0]:.3f}")
    if prefix_rows:
        print_table(["MB", "lines", "linesort s", "sort1 s", "ns/byte", "growth"]
                    + (["before s"] if before else []), prefix_rows)
        print("growth: time per byte against the smallest size; linear growth keeps it near 1")
        print()

    # Sorting a file into itself against writing a separate output. Both
    # then replace content that exists, so the separate output starts as a
    # copy of the set too: dropping the old blocks (the output's at its
    # open, the replaced file's at its last close) is the file system's
    # work either way. A new output, which drops nothing, is shown beside.
    in_place_rows = []
    for shape in ["random", "log"] if "in-place" in parts else []:
        source = data_set(make_data, data_dir, shape, size)
        result = measure({"new": programs["linesort"], "existing": programs["linesort"],
                          "in-place": programs["linesort"]}, source, data_dir, arguments.runs,
                         in_place={"in-place"}, existing={"existing"})
        slower = result["in-place"][0] / result["existing"][0] - 1
        if slower > IN_PLACE_TARGET:
            failures.append(f"in place on {shape}")
        in_place_rows.append([shape, f"{result['new'][0]:.3f}", f"{result['existing'][0]:.3f}",
                              f"{result['in-place'][0]:.3f}",
                              f"{slower * 100:+.1f} % (<= +{IN_PLACE_TARGET * 100:.0f} %)",
                              change(result["in-place"][0], result["new"][0]),
                              f"{result['existing'][1] / MIB:.0f}",
                              f"{result['in-place'][1] / MIB:.0f}"])
    if in_place_rows:
        print_table(["set", "new output s", "existing output s", "in place s",
                     "vs existing", "vs new", "existing MiB", "in place MiB"], in_place_rows)
        print("in place: -i F -o F on a copy of the set; existing: -o a copy of the set; new:")
        print("-o a file that does not exist; copies are made before the clock starts; in place")
        print("holds the exclusive lock and, where the kernel grants one (owner or root), the lease")
        print()

    # A file larger than the memory the process may take: both programs
    # under the same address-space limit, sort's temporary files beside the
    # output as linesort's are.
    if "external" in parts:
        source = data_set(make_data, data_dir, "random", EXTERNAL_SIZE)
        limit = ["prlimit", f"--as={EXTERNAL_LIMIT}", "--"]
        limited = {
            "linesort": lambda source, target: limit + [linesort, "-i", source, "-o", target],
            "sort1": lambda source, target: synced(
                limit + ["sort", "--parallel=1", "-T", data_dir, "-o", target, source], target),
        }
        result = measure(limited, source, data_dir, min(arguments.runs, 3))
        agree = digest_without_cr(data_dir / "out-linesort.txt") == digest_without_cr(
            data_dir / "out-sort1.txt")
        wall, peak, _, _ = result["linesort"]
        versus_one = wall / result["sort1"][0]
        met = versus_one <= DEFAULT_TARGET and peak < EXTERNAL_LIMIT and agree
        if not met:
            failures.append("external")
        print_table(["set", "MB", "limit MiB", "linesort s", "sort1 s", "vs sort1", "peak MiB",
                     "sort1 MiB", "agree", "targets"],
                    [["random", f"{source.stat().st_size / 1e6:.0f}",
                      f"{EXTERNAL_LIMIT // MIB}", f"{wall:.3f}", f"{result['sort1'][0]:.3f}",
                      f"{versus_one:.2f} (<={DEFAULT_TARGET})", f"{peak / MIB:.0f}",
                      f"{result['sort1'][1] / MIB:.0f}", "yes" if agree else "NO",
                      "yes" if met else "NO"]])
        print("both under prlimit --as; sort1 with -T the data directory, then sync of its output;")
        print("targets: at most the ratio to sort1, peak memory under the limit, outputs agree")
        print()

    # Sets that do not fit in a small address space, beside sort with a
    # buffer as small as the memory linesort may take there; both keep
    # their scratch files beside the output. The merges' traffic shows in
    # what the scratch files take and give back: once the input's size
    # for the runs, and more for every merge before the final one.
    spilled_rows = []
    spilled_size = 10**8 if arguments.quick else 10**9
    limit = ["prlimit", f"--as={SPILLED_LIMIT}", "--"]
    spilled_programs = {
        "linesort": lambda source, target: limit + [linesort, "-i", source, "-o", target],
        "sort": lambda source, target: synced(
            limit + ["sort", "--parallel=1", "-S", SPILLED_SORT_BUFFER, "-T", data_dir, "-o",
                     target, source], target),
    }
    if before:
        spilled_programs["before"] = lambda source, target: limit + [before, "-i", source, "-o",
                                                                     target]
    for shape in SPILLED_SETS if "spilled" in parts else []:
        source = data_set(make_data, data_dir, shape, spilled_size)
        input_bytes = source.stat().st_size
        result = measure(spilled_programs, source, data_dir, min(arguments.runs, 3))
        agree = digest_without_cr(data_dir / "out-linesort.txt") == digest_without_cr(
            data_dir / "out-sort.txt")
        wall, peak, _, least = result["linesort"]
        versus = wall / result["sort"][0]
        met = versus <= SPILLED_TARGET and peak < SPILLED_LIMIT and agree
        if not met:
            failures.append(f"spilled {shape}")
        traffic = {}
        for name in ["linesort", "before", "sort"] if shutil.which("strace") else []:
            if name not in spilled_programs:
                continue
            output = data_dir / f"out-{name}.txt"
            # sort without the sync, which writes nothing of its own.
            command = (limit + ["sort", "--parallel=1", "-S", SPILLED_SORT_BUFFER, "-T", data_dir,
                                "-o", output, source] if name == "sort"
                       else spilled_programs[name](source, output))
            traffic[name] = scratch_traffic(command, input_bytes, output)

        def moved(name):
            if name not in traffic:
                return "n/a"
            written, read = traffic[name]
            return f"{written / input_bytes:.2f} / {read / input_bytes:.2f}"

        row = [shape, f"{input_bytes / 1e6:.0f}", f"{wall:.3f}", f"{least:.3f}",
               f"{result['sort'][0]:.3f}", f"{versus:.2f} (<={SPILLED_TARGET})",
               f"{least / result['sort'][3]:.2f}", moved("linesort"), moved("sort"),
               f"{peak / MIB:.0f}", f"{result['sort'][1] / MIB:.0f}", "yes" if agree else "NO",
               "yes" if met else "NO"]
        if before:
            row[4:4] = [f"{result['before'][0]:.3f}", f"{wall / result['before'][0]:.2f}",
                        moved("before")]
        spilled_rows.append(row)
    if spilled_rows:
        print_table(["set", "MB", "linesort s", "least s"]
                    + (["before s", "vs before", "before moved"] if before else [])
                    + ["sort s", "vs sort", "least vs least", "linesort moved", "sort moved",
                       "peak MiB", "sort MiB", "agree", "targets"], spilled_rows)
        print(f"both under prlimit --as={SPILLED_LIMIT // MIB}M, their scratch files beside the "
              f"output; sort: LC_ALL=C sort --parallel=1 -S {SPILLED_SORT_BUFFER}, then sync of")
        print("its output; moved: what the scratch files took / gave back, in inputs: the runs")
        print("once and what each merge before the final one copies, so moved - 1 is the passes")
        print("over the input that those merges make; targets: at most the ratio to sort, peak")
        print("under the limit, outputs agree")
        print()

    # The scale curve on random short lines.
    sizes = [10**7, 3 * 10**7, 10**8] + ([] if arguments.quick else [3 * 10**8, 10**9])
    if "curve" not in parts:
        sizes = []
    curve = []
    for curve_size in sizes:
        source = data_set(make_data, data_dir, "random", curve_size)
        lines = count_lines(source)
        wall, peak, _, _ = measure({"linesort": programs["linesort"]}, source, data_dir,
                                arguments.runs if curve_size <= 10**8 else 3)["linesort"]
        curve.append((curve_size, lines, wall, peak))
    curve_rows = []
    for curve_size, lines, wall, peak in curve:
        growth = (wall / lines) / (curve[0][2] / curve[0][1])
        allowed = math.log2(lines) / math.log2(curve[0][1])
        if growth > allowed * 1.1:
            failures.append(f"scale at {curve_size // 10**6} MB")
        curve_rows.append([f"{curve_size // 10**6}", f"{lines:,}", f"{wall:.3f}",
                           f"{wall / lines * 1e9:.1f}", f"{growth:.2f}", f"{allowed:.2f}",
                           f"{peak / MIB:.0f}"])
    if curve_rows:
        print_table(["MB", "lines", "linesort s", "ns/line", "growth", "log n growth",
                     "peak MiB"], curve_rows)
        print("growth: time per line against the smallest size; log n growth: what O(n log n) "
              "allows")
        print()
    if "cluster" in parts:
        cluster_part(linesort, make_data, data_dir, arguments.runs, failures)
    for leftover in list(data_dir.glob("out-*.txt")) + [data_dir / "time.txt"]:
        leftover.unlink(missing_ok=True)
    if failures:
        print("targets missed: " + ", ".join(failures))
        return 1
    print("every target met")
    return 0


if __name__ == "__main__":
    for tool in ["sort", "/usr/bin/time", "cmake", "prlimit"]:
        if shutil.which(tool) is None:
            sys.exit(f"{tool} is not installed")
    sys.exit(main())
