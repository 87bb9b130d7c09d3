"""Recoupled R-symbols (6j symbols, no basis) against the dense route, and zelqua's exact Wigner
symbols against pywigxjpf and wignernj, side by side in one run.

- R warm:  recoupled_rsymbol against compute_rsymbol with its bases already in memory, for the
           reversed edge order; both called alternately, medians reported (the 6j memo is warm
           too).
- R cold:  one call in a fresh process with an empty cache directory, for each route (the dense
           route builds and stores its bases; the recoupled one evaluates its 6j symbols).
- beyond:  specs whose bases pass the size limit (compute_rsymbol refuses nothing there: it
           returns the recoupled result), cold (first call in a fresh process) and warm.
- 6j / 9j: per call on distinct random valid arguments up to doubled spin 60 (every library
           sees the same lists; zelqua never sees a list twice, so its memo does not help), and
           on one repeated argument list. pywigxjpf and wignernj are optional: install them
           (pip install pywigxjpf wignernj) to compare; missing ones are skipped.

Targets (figures, not tests): recoupled R on 4 x 20, 4 x 30 and 10 x 1 at most 0.1 x the dense
route warm; cold recoupled 8 x 1 at most 0.05 x the dense cold call; wigner_6j on distinct
arguments no slower than pywigxjpf; R of 4 legs of spin 50 under 10 ms.

Run from the repository root against a build of the extension, e.g.

    PYTHONPATH=build/dev python benchmarks/bench_recoupling.py [--quick]

--quick skips the dense cold calls of the two largest cases (each builds a basis of about
250 MiB).
"""

from __future__ import annotations

import argparse
import json
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time
from fractions import Fraction

import numpy as np

import zelqua
from admissible import admissible_6j, admissible_9j
from zelqua import CGSpec, Edge, Spin

HALF, ONE = 1, 2
DENSE_CASES = [
    ("4 x 1/2", HALF, 4), ("6 x 1/2", HALF, 6), ("8 x 1/2", HALF, 8), ("10 x 1/2", HALF, 10),
    ("12 x 1/2", HALF, 12), ("4 x 10", 20, 4), ("4 x 15", 30, 4), ("6 x 3/2", 3, 6),
    ("8 x 1", ONE, 8), ("10 x 1", ONE, 10),
]
BEYOND_CASES = [("4 x 20", 40, 4), ("4 x 30", 60, 4), ("4 x 50", 100, 4), ("11 x 1", ONE, 11)]
LARGE_COLD = {"4 x 15", "10 x 1"}


def spec_of(twice, n):
    return CGSpec.from_edges([Edge.incoming(Spin(twice))] * (n - 1) + [Edge.outgoing(Spin(twice))])


def reversal(n):
    return list(range(n))[::-1]


def median_ms(fn, repeats, budget):
    times = []
    start = time.perf_counter()
    for _ in range(repeats):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
        if time.perf_counter() - start > budget:
            break
    return statistics.median(times) * 1e3


COLD_SCRIPT = r"""
import json, sys, time
import numpy  # a user's program has it loaded; the first array would import it otherwise
import zelqua
from zelqua import CGSpec, Edge, Spin
twice, n, route = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
spec = CGSpec.from_edges([Edge.incoming(Spin(twice))] * (n - 1) + [Edge.outgoing(Spin(twice))])
fn = zelqua.compute_rsymbol if route == "dense" else zelqua.recoupled_rsymbol
t = time.perf_counter()
fn(spec, list(range(n))[::-1])
first = time.perf_counter() - t
t = time.perf_counter()
fn(spec, list(range(n))[::-1])
print(json.dumps([first * 1e3, (time.perf_counter() - t) * 1e3]))
"""


def cold_ms(twice, n, route):
    """(first call, second call) in ms, in a fresh process with an empty cache directory."""
    with tempfile.TemporaryDirectory() as cache:
        env = dict(os.environ, ZELQUA_CACHE_PATH=os.path.join(cache, "c"))
        out = subprocess.run([sys.executable, "-c", COLD_SCRIPT, str(twice), str(n), route],
                             env=env, capture_output=True, text=True, check=True)
        return json.loads(out.stdout)


def bench_r(quick):
    print("R-symbol of the reversed edge order (ms; ratio = recoupled / dense)")
    print(f"{'case':10} {'om':>5} {'dense warm':>11} {'recoup warm':>12} {'ratio':>7} "
          f"{'dense cold':>11} {'recoup cold':>12} {'ratio':>7} {'max dev':>9}")
    with tempfile.TemporaryDirectory() as cache:
        os.environ["ZELQUA_CACHE_PATH"] = cache
        for name, twice, n in DENSE_CASES:
            spec, perm = spec_of(twice, n), reversal(n)
            dense, _ = zelqua.compute_rsymbol(spec, perm)   # builds, stores and keeps the bases
            rec, _ = zelqua.recoupled_rsymbol(spec, perm)
            dev = float(np.max(np.abs(dense - rec)))
            big = spec.om_dimension() > 100 or twice >= 20
            reps, budget = (5, 20.0) if big else (50, 3.0)
            dw = median_ms(lambda: zelqua.compute_rsymbol(spec, perm), reps, budget)
            rw = median_ms(lambda: zelqua.recoupled_rsymbol(spec, perm), reps, budget)
            rc = cold_ms(twice, n, "recoupled")[0]
            if quick and name in LARGE_COLD:
                dc_text, ratio_c = "skipped", ""
            else:
                dc = cold_ms(twice, n, "dense")[0]
                dc_text, ratio_c = f"{dc:11.2f}", f"{rc / dc:7.3f}"
            print(f"{name:10} {spec.om_dimension():5d} {dw:11.3f} {rw:12.3f} {rw / dw:7.3f} "
                  f"{dc_text:>11} {rc:12.2f} {ratio_c:>7} {dev:9.1e}", flush=True)
            zelqua.clear_memory()


def bench_beyond():
    print("\nBeyond the basis size limit: compute_rsymbol returns the recoupled R (ms)")
    print(f"{'case':10} {'om':>5} {'cold (fresh process)':>21} {'warm':>9} {'|R R^T - 1|':>12}")
    for name, twice, n in BEYOND_CASES:
        spec = spec_of(twice, n)
        first, second = cold_ms(twice, n, "dense")
        r, _ = zelqua.compute_rsymbol(spec, reversal(n))
        orth = float(np.max(np.abs(r @ r.T - np.eye(len(r)))))
        warm = median_ms(lambda: zelqua.compute_rsymbol(spec, reversal(n)), 20, 10.0)
        print(f"{name:10} {spec.om_dimension():5d} {first:21.2f} {warm:9.2f} {orth:12.1e}",
              flush=True)


def libraries():
    libs = {"zelqua": (zelqua.wigner_6j, zelqua.wigner_9j)}
    try:
        import pywigxjpf as wig
        wig.wig_table_init(2 * 200, 9)
        wig.wig_temp_init(2 * 200)
        libs["pywigxjpf"] = (wig.wig6jj, wig.wig9jj)
    except ImportError:
        print("(pywigxjpf not installed: skipped)")
    try:
        import wignernj

        def half(x):
            return Fraction(x, 2)

        libs["wignernj"] = (lambda *a: wignernj.wigner6j(*map(half, a)),
                            lambda *a: wignernj.wigner9j(*map(half, a)))
    except ImportError:
        print("(wignernj not installed: skipped)")
    return libs


def bench_wigner():
    libs = libraries()
    rng = random.Random(60)
    print("\nWigner symbols per call (us), doubled spins up to 60")
    for kind, gen, count, lists in (("6j", admissible_6j, 2000, 6), ("9j", admissible_9j, 200, 4)):
        idx = 0 if kind == "6j" else 1
        distinct = {name: [] for name in libs}
        repeated = {name: [] for name in libs}
        for round_ in range(lists):
            args = [gen(rng, 60) for _ in range(count)]
            names = list(libs)
            rng.shuffle(names)   # no library always runs first
            for name in names:
                fn = libs[name][idx]
                t = time.perf_counter()
                for a in args:
                    fn(*a)
                distinct[name].append((time.perf_counter() - t) / count * 1e6)
            one = args[0]
            for name in names:
                fn = libs[name][idx]
                fn(*one)
                t = time.perf_counter()
                for _ in range(count):
                    fn(*one)
                repeated[name].append((time.perf_counter() - t) / count * 1e6)
        # Agreement with zelqua (correctly rounded): largest difference in units of the value.
        check = [gen(random.Random(7), 60) for _ in range(200)]
        for name in libs:
            fn = libs[name][idx]
            dev = max(abs(fn(*a) - libs["zelqua"][idx](*a)) for a in check)
            print(f"  {kind} {name:10} distinct {statistics.median(distinct[name]):8.2f}   "
                  f"repeated {statistics.median(repeated[name]):8.2f}   "
                  f"max |diff| vs zelqua {dev:.1e}", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--only", choices=["r", "beyond", "wigner"], nargs="*")
    args = parser.parse_args()
    with open("/proc/loadavg") as f:
        print("load average:", " ".join(f.read().split()[:3]))
    only = set(args.only or ["r", "beyond", "wigner"])
    if "wigner" in only:
        bench_wigner()
    if "beyond" in only:
        bench_beyond()
    if "r" in only:
        bench_r(args.quick)
    with open("/proc/loadavg") as f:
        print("load average:", " ".join(f.read().split()[:3]))


if __name__ == "__main__":
    main()
