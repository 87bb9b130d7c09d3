#!/usr/bin/env python3
"""Timings of the cache layer: NPY encoding and decoding, stores and queries, hostile blobs.

Runs the C++ driver `npy_cache_timing` (built with the C++ tests) against a fresh cache
directory and prints its table. Stores run in autocommit mode, one transaction and one
sync of the database file each, so their time is mostly the file system's.

    cmake -S . -B build -G Ninja -DZELQUA_BUILD_EXTENSION=OFF -DZELQUA_BUILD_TESTS=ON
    cmake --build build
    python3 benchmarks/bench_npy_cache.py --driver build/tests/cpp/tools/npy_cache_timing
"""
import argparse
import os
import subprocess
import tempfile


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--driver", default="build/tests/cpp/tools/npy_cache_timing")
    args = parser.parse_args()
    load = os.getloadavg()[0]
    print(f"# {os.cpu_count()} CPUs, load average {load:.2f}")
    with tempfile.TemporaryDirectory(prefix="zelqua-bench-") as tmp:
        out = subprocess.run([args.driver, os.path.join(tmp, "cache")], check=True,
                             capture_output=True, text=True).stdout
    rows = [line.split("\t") for line in out.strip().splitlines()]
    widths = [max(len(r[i]) for r in rows) for i in range(len(rows[0]))]
    for r in rows:
        print("  ".join(cell.ljust(w) if i < 2 else cell.rjust(w) for i, (cell, w) in enumerate(zip(r, widths))))


if __name__ == "__main__":
    main()
