#!/usr/bin/env python3
"""Benchmark linesort beside `LC_ALL=C sort --parallel=1` and `LC_ALL=C sort`.

Builds an optimised linesort and the data generator in build/bench, makes
deterministic data sets (kept out of git, in build/bench/data unless
--data-dir says otherwise), runs every program several times on each set
and prints the median wall time, the peak memory, the ratios and whether
the outputs agree (linesort ends lines with CR LF, sort keeps the input's
line ends, so both are compared without CRs). Then it compares trimming on
and off, and prints the scale curve: time per line from 10 MB up to 1 GB
(100 MB with --quick).

    python3 bench/run.py            # the table at 100 MB, the curve to 1 GB
    python3 bench/run.py --quick    # the curve stops at 100 MB
"""

import argparse
import hashlib
import math
import os
import platform
import shutil
import statistics
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
SHAPES = ["random", "log", "sorted", "reverse", "duplicates", "urls", "crlf"]
MIB = 1 << 20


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


def run_once(command, output, report):
    """Wall seconds and peak resident memory in bytes of one run.

    The peak comes from /usr/bin/time: the rusage of a child that this
    process starts would count this interpreter's memory too, which the
    child shares until it replaces its image."""
    if output.exists():
        output.unlink()
    # Every run starts with nothing dirty in the page cache, so that no run
    # pays for writing back what the one before it left (linesort's final
    # flush would otherwise wait for sort's output too).
    os.sync()
    environment = dict(os.environ, LC_ALL="C")
    timed = ["/usr/bin/time", "-f", "%M", "-o", str(report)] + [str(part) for part in command]
    start = time.perf_counter()
    completed = subprocess.run(timed, env=environment, stdout=subprocess.DEVNULL)
    wall = time.perf_counter() - start
    if completed.returncode != 0:
        sys.exit(f"failed: {' '.join(map(str, command))}")
    return wall, int(report.read_text().split()[-1]) * 1024


def digest_without_cr(path):
    digest = hashlib.sha256()
    with open(path, "rb") as handle:
        while chunk := handle.read(16 * MIB):
            digest.update(chunk.replace(b"\r", b""))
    return digest.hexdigest()


def measure(programs, input_path, work_dir, runs):
    """Runs every program `runs` times, interleaved so that a slow spell of
    the machine does not fall on one program only."""
    results = {name: [] for name in programs}
    for _ in range(runs):
        for name, make_command in programs.items():
            output = work_dir / f"out-{name}.txt"
            results[name].append(
                run_once(make_command(input_path, output), output, work_dir / "time.txt"))
    return {name: (statistics.median(w for w, _ in values), max(m for _, m in values))
            for name, values in results.items()}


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
    arguments = parser.parse_args()

    linesort, make_data = build(arguments.build_dir)
    data_dir = arguments.data_dir
    data_dir.mkdir(parents=True, exist_ok=True)
    size = parse_size(arguments.size)
    print(f"machine: {machine_description(data_dir)}")
    print(f"runs per program and set: {arguments.runs}; times are medians, memory the peak")
    print()

    programs = {
        "linesort": lambda source, target: [linesort, "-i", source, "-o", target],
        "sort1": lambda source, target: ["sort", "--parallel=1", "-o", target, source],
        "sort": lambda source, target: ["sort", "-o", target, source],
    }
    rows = []
    failures = []
    for shape in arguments.sets.split(","):
        source = data_set(make_data, data_dir, shape, size)
        input_bytes = source.stat().st_size
        lines = count_lines(source)
        result = measure(programs, source, data_dir, arguments.runs)
        agree = digest_without_cr(data_dir / "out-linesort.txt") == digest_without_cr(
            data_dir / "out-sort1.txt")
        bound = 1.05 * (input_bytes + 16 * lines) + 8 * MIB
        wall, peak = result["linesort"]
        versus_one = wall / result["sort1"][0]
        versus_all = wall / result["sort"][0]
        target = 0.35 if shape == "random" else 0.5
        met = versus_one <= target and versus_all < 1 and peak <= bound and agree
        if not met:
            failures.append(shape)
        rows.append([shape, f"{input_bytes / 1e6:.0f}", f"{lines:,}", f"{wall:.3f}",
                     f"{result['sort1'][0]:.3f}", f"{result['sort'][0]:.3f}",
                     f"{versus_one:.2f} (<={target})", f"{versus_all:.2f}",
                     f"{peak / MIB:.0f}", f"{bound / MIB:.0f}", f"{result['sort1'][1] / MIB:.0f}",
                     "yes" if agree else "NO", "yes" if met else "NO"])
    print_table(["set", "MB", "lines", "linesort s", "sort1 s", "sort s", "vs sort1",
                 "vs sort", "peak MiB", "bound MiB", "sort1 MiB", "agree", "targets"], rows)
    print("sort1: LC_ALL=C sort --parallel=1; sort: LC_ALL=C sort (its default threads);")
    print("bound: 1.05 x (input + 16 bytes a line) + 8 MiB")
    print()

    # Trimming on mostly-ASCII data.
    trim_rows = []
    trimming = {
        "off": programs["linesort"],
        "on": lambda source, target: [linesort, "-i", source, "-o", target, "-t"],
    }
    for shape in ["spaced", "random"]:
        source = data_set(make_data, data_dir, shape, size)
        result = measure(trimming, source, data_dir, arguments.runs)
        slower = result["on"][0] / result["off"][0] - 1
        if slower > 0.10:
            failures.append(f"trim on {shape}")
        trim_rows.append([shape, f"{result['off'][0]:.3f}", f"{result['on'][0]:.3f}",
                          f"{slower * 100:+.1f} % (<= +10 %)"])
    print_table(["set", "-t off s", "-t on s", "trimming costs"], trim_rows)
    print()

    # The scale curve on random short lines.
    sizes = [10**7, 3 * 10**7, 10**8] + ([] if arguments.quick else [3 * 10**8, 10**9])
    curve = []
    for curve_size in sizes:
        source = data_set(make_data, data_dir, "random", curve_size)
        lines = count_lines(source)
        wall, peak = measure({"linesort": programs["linesort"]}, source, data_dir,
                             arguments.runs if curve_size <= 10**8 else 3)["linesort"]
        curve.append((curve_size, lines, wall, peak))
    base_per_line = curve[0][2] / curve[0][1]
    base_log = math.log2(curve[0][1])
    curve_rows = []
    for curve_size, lines, wall, peak in curve:
        growth = (wall / lines) / base_per_line
        allowed = math.log2(lines) / base_log
        if growth > allowed * 1.1:
            failures.append(f"scale at {curve_size // 10**6} MB")
        curve_rows.append([f"{curve_size // 10**6}", f"{lines:,}", f"{wall:.3f}",
                           f"{wall / lines * 1e9:.1f}", f"{growth:.2f}", f"{allowed:.2f}",
                           f"{peak / MIB:.0f}"])
    print_table(["MB", "lines", "linesort s", "ns/line", "growth", "log n growth", "peak MiB"],
                curve_rows)
    print("growth: time per line against the smallest size; log n growth: what O(n log n) allows")
    print()
    for leftover in list(data_dir.glob("out-*.txt")) + [data_dir / "time.txt"]:
        leftover.unlink(missing_ok=True)
    if failures:
        print("targets missed: " + ", ".join(failures))
        return 1
    print("every target met")
    return 0


if __name__ == "__main__":
    for tool in ["sort", "/usr/bin/time", "cmake"]:
        if shutil.which(tool) is None:
            sys.exit(f"{tool} is not installed")
    sys.exit(main())
