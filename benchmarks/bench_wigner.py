"""zelqua's Wigner symbols against pywigxjpf and block2, side by side in one run.

- bulk:     200,000 distinct admissible 6j (doubled spins <= 40) and 200,000 distinct
            admissible 3j (<= 40), each in one zelqua array call, against a Python loop over
            pywigxjpf (target: at most 0.2 x its time), then checked bit for bit against zelqua's
            scalar calls. Array calls neither read nor fill zelqua's memo.
- all6j:    every admissible 6j with doubled spins <= 20 (1,766,270 symbols): one zelqua array
            call, then Python loops over block2, pywigxjpf and zelqua (one call at a time: array
            calls leave zelqua's memo alone, so these are mostly first evaluations).
- percall:  one call at a time on distinct admissible arguments, 6j (<= 60) and 9j (<= 16):
            zelqua against pywigxjpf (target: no slower), block2 beside. The libraries take
            turns on batches of 2,000 fresh arguments in shuffled order; medians of the batches.

block2's SU2CG evaluates in floating point (not correctly rounded: 31% off at doubled spin 200),
so it is a reference, not a target. pywigxjpf and block2 are optional (pip install pywigxjpf
block2); a missing one is skipped. Results are checked against zelqua (largest difference).

Run from the repository root against a build of the extension, e.g.

    PYTHONPATH=build/dev python benchmarks/bench_wigner.py [--only bulk all6j percall]
"""

from __future__ import annotations

import argparse
import os
import random
import statistics
import sys
import time

import numpy as np

import zelqua
from admissible import admissible_3j, admissible_6j, admissible_9j, couple


def distinct(gen, rng, top, count):
    seen = set()
    while len(seen) < count:
        seen.add(gen(rng, top))
    out = list(seen)
    rng.shuffle(out)
    return out


def all_admissible_6j(top):
    """Every {a b c; d e f} with doubled spins <= top whose four triads couple."""
    rows = []
    for a in range(top + 1):
        for b in range(top + 1):
            for c in couple(a, b):
                if c > top:
                    continue
                for d in range(top + 1):
                    for e in couple(d, c):
                        if e > top:
                            continue
                        for f in couple(a, e):
                            if f <= top and abs(d - b) <= f <= d + b and (d + b + f) % 2 == 0:
                                rows.append((a, b, c, d, e, f))
    return np.array(rows, dtype=np.int32)


def peers():
    libs = {}
    try:
        import pywigxjpf as wig
        wig.wig_table_init(2 * 100, 9)
        wig.wig_temp_init(2 * 100)
        libs["pywigxjpf"] = {"3j": wig.wig3jj, "6j": wig.wig6jj, "9j": wig.wig9jj}
    except ImportError:
        print("(pywigxjpf not installed: skipped)")
    try:
        import block2
        cg = block2.SU2CG()
        libs["block2"] = {"3j": cg.wigner_3j, "6j": cg.wigner_6j, "9j": cg.wigner_9j}
    except ImportError:
        print("(block2 not installed: skipped)")
    return libs


def loop(fn, rows):
    start = time.perf_counter()
    values = [fn(*r) for r in rows]
    return time.perf_counter() - start, np.array(values)


def array_call(fn, table):
    columns = [np.ascontiguousarray(table[:, i]) for i in range(table.shape[1])]
    start = time.perf_counter()
    out = fn(*columns)
    return time.perf_counter() - start, out


def max_diff(a, b):
    return float(np.max(np.abs(np.asarray(a) - np.asarray(b)))) if len(a) else 0.0


def bench_bulk(libs):
    print("\nbulk: one zelqua array call against a Python loop, 200,000 distinct symbols")
    rng = random.Random(2026)
    zel = {"3j": zelqua.wigner_3j, "6j": zelqua.wigner_6j}
    for kind, gen in (("6j", admissible_6j), ("3j", admissible_3j)):
        rows = distinct(gen, rng, 40, 200_000)
        table = np.array(rows, dtype=np.int32)
        tz, values = array_call(zel[kind], table)
        print(f"  {kind} (doubled spins <= 40) zelqua array call {tz:7.3f} s", flush=True)
        for name, fns in libs.items():
            t, ref = loop(fns[kind], rows)
            ratio = tz / t
            mark = ""
            if name == "pywigxjpf":
                mark = "  (target <= 0.2: " + ("met" if ratio <= 0.2 else "MISSED") + ")"
            print(f"  {kind} {name:9} loop {t:7.3f} s   zelqua / {name} = {ratio:5.3f}{mark}   "
                  f"max |diff| {max_diff(ref, values):.1e}", flush=True)
        # After the timings: the scalar calls fill the memo.
        _, scalar = loop(zel[kind], rows)
        print(f"  {kind} array call bit-equal to zelqua's scalar calls: "
              f"{np.array_equal(scalar.view(np.uint64), values.view(np.uint64))}", flush=True)


def bench_all6j(libs):
    table = all_admissible_6j(20)
    rows = [tuple(map(int, r)) for r in table]
    print(f"\nall6j: every admissible 6j with doubled spins <= 20 ({len(rows):,} symbols)")
    tz, values = array_call(zelqua.wigner_6j, table)
    print(f"  zelqua array call      {tz:7.3f} s", flush=True)
    for name, fns in libs.items():
        t, ref = loop(fns["6j"], rows)
        print(f"  {name:9} Python loop  {t:7.3f} s   zelqua array / {name} = {tz / t:5.3f}   "
              f"max |diff| {max_diff(ref, values):.1e}", flush=True)
    t, ref = loop(zelqua.wigner_6j, rows)
    print(f"  zelqua    Python loop  {t:7.3f} s   (one call at a time)   "
          f"bit-equal {np.array_equal(ref.view(np.uint64), values.view(np.uint64))}", flush=True)


def bench_percall(libs):
    print("\npercall: one call at a time, distinct admissible arguments (us per call, median "
          "of batches)")
    rng = random.Random(60)
    zel = {"6j": zelqua.wigner_6j, "9j": zelqua.wigner_9j}
    for kind, gen, top, batches in (("6j", admissible_6j, 60, 40), ("9j", admissible_9j, 16, 40)):
        names = ["zelqua"] + list(libs)
        fns = {"zelqua": zel[kind], **{n: libs[n][kind] for n in libs}}
        times = {n: [] for n in names}
        seen = set()
        check = []
        for _ in range(batches):
            batch = []
            while len(batch) < 2000:
                a = gen(rng, top)
                if a not in seen:
                    seen.add(a)
                    batch.append(a)
            check.extend(batch[:20])
            rng.shuffle(names)
            for n in names:
                fn = fns[n]
                start = time.perf_counter()
                for a in batch:
                    fn(*a)
                times[n].append((time.perf_counter() - start) / len(batch) * 1e6)
        z = statistics.median(times["zelqua"])
        for n in sorted(names, key=lambda x: x != "zelqua"):
            m = statistics.median(times[n])
            note = ""
            if n == "pywigxjpf":
                note = "  (target: zelqua no slower: " + ("met" if z <= m else "MISSED") + ")"
            dev = max(abs(fns[n](*a) - zel[kind](*a)) for a in check)
            print(f"  {kind} (<= {top}) {n:9} {m:7.3f} us   zelqua / {n} = {z / m:5.3f}   "
                  f"max |diff| {dev:.1e}{note}", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--only", nargs="*", choices=["bulk", "all6j", "percall"])
    args = parser.parse_args()
    only = set(args.only or ["bulk", "all6j", "percall"])
    load = ", ".join(f"{x:.2f}" for x in os.getloadavg())
    print(f"zelqua {zelqua.__file__}\nnumpy {np.__version__}, python {sys.version.split()[0]}, "
          f"{os.cpu_count()} CPUs, load average {load}")
    libs = peers()
    if "bulk" in only:
        bench_bulk(libs)
    if "all6j" in only:
        bench_all6j(libs)
    if "percall" in only:
        bench_percall(libs)
    load = ", ".join(f"{x:.2f}" for x in os.getloadavg())
    print(f"\nload average at the end {load}")


if __name__ == "__main__":
    main()
