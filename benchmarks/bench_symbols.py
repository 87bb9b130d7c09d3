"""zelqua against the work a NumPy user would do instead, case by case.

Four comparisons, each the ratio of zelqua's median to the baseline's median:

- warm:  zelqua.canonical_basis served from the cache, against Python's sqlite3 SELECT of the same
         row plus numpy.load of its blob;
- R:     the whole zelqua.compute_rsymbol call (bases cached) for the reversed edge order,
         against the NumPy math on the two bases already in memory (transpose, one tensordot);
- X:     the whole zelqua.compute_xsymbol call (bases cached), contracting about half of the
         edges of A with its mirror B (edges reversed, directions flipped), against the two
         numpy.tensordot contractions on the three bases already in memory;
- cold:  zelqua.canonical_basis for spins whose row was deleted from an existing database,
         against the bare INSERT of the same blob through Python's sqlite3 (the floor of a
         durable store). Before each timed call of either side, a third connection deletes
         the row, so both start from the same state.

The cache lives on a memory file system (a directory under /dev/shm). Every measurement runs
zelqua and its baseline alternately in one loop, after untimed warm-up calls, and reports the
medians. The results are checked against the baseline (max dev). Targets: X and R at most 0.5,
warm at most 0.2; cold: (zelqua - INSERT) at most INSERT on the three large cases.

Run from the repository root against a build of the extension, e.g.

    PYTHONPATH=build/dev python benchmarks/bench_symbols.py [--budget SECONDS] [--only NAME ...]
"""

from __future__ import annotations

import argparse
import io
import os
import shutil
import sqlite3
import statistics
import sys
import tempfile
import time
from contextlib import closing

import numpy as np

import zelqua

HALF, ONE, THREE_HALVES = 1, 2, 3  # doubled spins
CASES = [
    # (name, doubled spins)
    ("4 x 1/2", [HALF] * 4),
    ("6 x 1/2", [HALF] * 6),
    ("8 x 1/2", [HALF] * 8),
    ("10 x 1/2", [HALF] * 10),
    ("4 x 1", [ONE] * 4),
    ("6 x 1", [ONE] * 6),
    ("8 x 1", [ONE] * 8),
    ("4 x 2", [4] * 4),
    ("4 x 3", [6] * 4),
    ("4 x 5", [10] * 4),
    ("6 x 3/2", [THREE_HALVES] * 6),
    ("3/2 3/2 3", [3, 3, 6]),
]
LARGE = {"10 x 1/2", "6 x 3/2", "4 x 5"}


def spec_of(spins, incoming):
    return zelqua.CGSpec.from_edges(
        [zelqua.Edge.incoming(zelqua.Spin(s)) if inc else zelqua.Edge.outgoing(zelqua.Spin(s))
         for s, inc in zip(spins, incoming)])


def key_of(spins):
    return b"".join(s.to_bytes(4, "little", signed=True) for s in spins)


def paired_medians(fn_z, fn_b, budget, setup=None, warmup=2, min_reps=5, max_reps=2000):
    """Medians of fn_z and fn_b, timed alternately after warm-up (setup runs untimed first)."""
    for _ in range(warmup):
        for fn in (fn_z, fn_b):
            if setup:
                setup()
            fn()
    tz, tb = [], []
    spent = 0.0
    while len(tz) < min_reps or (spent < budget and len(tz) < max_reps):
        for fn, out in ((fn_z, tz), (fn_b, tb)):
            if setup:
                setup()
            start = time.perf_counter()
            fn()
            elapsed = time.perf_counter() - start
            out.append(elapsed)
            spent += elapsed
    return statistics.median(tz), statistics.median(tb)


def max_dev(a, b):
    return float(np.max(np.abs(np.asarray(a) - np.asarray(b)))) if np.size(a) else 0.0


def run_case(name, spins, budget, cache):
    n = len(spins)
    db_path = os.path.join(cache, "cgbasis.db")
    incoming = [True] * (n - 1) + [False]
    spec = spec_of(spins, incoming)
    mirror = spec_of(spins[::-1], [not d for d in incoming[::-1]])
    h = max(1, n // 2)
    contraction = zelqua.Contraction(list(range(n - 1, n - 1 - h, -1)), list(range(h)))
    perm = list(range(n - 1, -1, -1))
    rows = []

    # Every basis involved is cached before anything is timed.
    basis = zelqua.canonical_basis(spec)
    x, spec_c = zelqua.compute_xsymbol(spec, mirror, contraction)
    r, spec_p = zelqua.compute_rsymbol(spec, perm)
    ba, bb = basis, zelqua.canonical_basis(mirror)
    bc, bp = zelqua.canonical_basis(spec_c), zelqua.canonical_basis(spec_p)
    key = key_of(spins)

    with closing(sqlite3.connect(db_path)) as db, closing(sqlite3.connect(db_path)) as deleter:
        # warm
        def select_load():
            (blob,) = db.execute("SELECT data FROM cgbasis WHERE spins = ?", (key,)).fetchone()
            return np.load(io.BytesIO(blob), allow_pickle=False)

        zt, bt = paired_medians(lambda: zelqua.canonical_basis(spec), select_load, budget)
        rows.append((name, "warm", zt, bt, max_dev(zelqua.canonical_basis(spec), select_load()),
                     f"om {spec.om_dimension()}, {basis.nbytes / 2**20:.2f} MiB"))

        # R
        def numpy_r():
            t = ba.transpose(perm + [n])
            return np.tensordot(t, bp, axes=(list(range(n)), list(range(n))))

        zt, bt = paired_medians(lambda: zelqua.compute_rsymbol(spec, perm), numpy_r, budget)
        rows.append((name, "R", zt, bt, max_dev(r, numpy_r()), "reversed edges"))

        # X
        na = n
        axes_a, axes_b = list(contraction.axes_a), list(contraction.axes_b)

        def numpy_x():
            t = np.tensordot(ba, bb, axes=(axes_a, axes_b))
            om_a_axis = na - len(axes_a)
            edges = [ax for ax in range(t.ndim - 1) if ax != om_a_axis]
            return np.tensordot(t, bc, axes=(edges, list(range(bc.ndim - 1))))

        zt, bt = paired_medians(lambda: zelqua.compute_xsymbol(spec, mirror, contraction),
                                numpy_x, budget)
        rows.append((name, "X", zt, bt, max_dev(x, numpy_x()),
                     f"{h} pair(s), C: {spec_c.num_external()} edges, om {spec_c.om_dimension()}"))

        # cold: the row is deleted (untimed) before each call and each INSERT.
        (blob,) = db.execute("SELECT data FROM cgbasis WHERE spins = ?", (key,)).fetchone()

        # The row is deleted through a third connection, so that zelqua's INSERT and the
        # baseline's both follow a commit made elsewhere (which costs a cache reload); deleting
        # through the baseline's own connection would spare only the baseline that reload.
        def delete_row():
            deleter.execute("DELETE FROM cgbasis WHERE spins = ?", (key,))
            deleter.commit()

        def insert():
            db.execute("INSERT INTO cgbasis (spins, data) VALUES (?, ?)", (key, blob))
            db.commit()

        zt, bt = paired_medians(lambda: zelqua.canonical_basis(spec), insert, budget, delete_row)
        beyond = (zt - bt) / bt
        mark = "" if name not in LARGE else (" (target met)" if beyond <= 1.0 else " (target missed)")
        rows.append((name, "cold", zt, bt, 0.0, f"beyond INSERT: {beyond:.2f} x INSERT{mark}"))
    return rows


def fmt_time(t):
    if t < 1e-3:
        return f"{t * 1e6:8.1f} us"
    if t < 1.0:
        return f"{t * 1e3:8.2f} ms"
    return f"{t:8.3f} s "


TARGETS = {"warm": 0.2, "R": 0.5, "X": 0.5}


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--budget", type=float, default=1.0,
                        help="seconds of timed repetitions per measurement (at least 5 pairs)")
    parser.add_argument("--only", nargs="*", default=None, help="case names to run")
    args = parser.parse_args(argv)

    shm = "/dev/shm" if os.path.isdir("/dev/shm") else None
    scratch = tempfile.mkdtemp(prefix="zelqua-bench-", dir=shm)
    saved = os.environ.get("ZELQUA_CACHE_PATH")
    os.environ["ZELQUA_CACHE_PATH"] = scratch
    load = ", ".join(f"{x:.2f}" for x in os.getloadavg())
    print(f"zelqua {zelqua.__file__}\nnumpy {np.__version__}, sqlite {sqlite3.sqlite_version}, "
          f"python {sys.version.split()[0]}, {os.cpu_count()} CPUs, load average {load}, "
          f"cache on {scratch}")
    header = f"{'case':<10} {'op':<5} {'zelqua':>11} {'baseline':>11} {'ratio':>7} {'max dev':>8}  notes"
    print(header)
    print("-" * len(header))
    try:
        for name, spins in CASES:
            if args.only and name not in args.only:
                continue
            for case, op, zt, bt, dev, note in run_case(name, spins, args.budget, scratch):
                target = TARGETS.get(op)
                flag = "" if target is None else (" ok" if zt / bt <= target else " MISSED")
                print(f"{case:<10} {op:<5} {fmt_time(zt)} {fmt_time(bt)} {zt / bt:7.2f} "
                      f"{dev:8.1e}  {note}{flag}", flush=True)
    finally:
        if saved is None:
            os.environ.pop("ZELQUA_CACHE_PATH", None)
        else:
            os.environ["ZELQUA_CACHE_PATH"] = saved
        shutil.rmtree(scratch, ignore_errors=True)
    load = ", ".join(f"{x:.2f}" for x in os.getloadavg())
    print(f"ratio = zelqua median / baseline median; load average at the end {load}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
