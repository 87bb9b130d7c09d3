"""Timings of canonical bases, R-symbols and X-symbols against the same work written in NumPy.

For each case (n edges of one spin, every edge incoming except the last) the script times

- basis cold:  zelqua.canonical_basis with an empty cache directory (a new one per repetition);
- basis miss:  zelqua.canonical_basis with an existing cache database whose row for the spins
               was deleted (from outside, before each repetition): the build and the store
               without creating the directory and the database;
- basis warm:  zelqua.canonical_basis served from the cache;
- R-symbol:    zelqua.compute_rsymbol of the transposition of the first two edges (warm cache);
- X-symbol:    zelqua.compute_xsymbol of two such tensors joined over one edge, the last edge of
               the first with the first edge of the second (warm cache);

and the same computations in NumPy:

- basis cold:  fusion trees assembled per OM configuration with numpy.tensordot of three-leg
               Clebsch-Gordan tensors, divided by sqrt(2 j_last + 1), direction phases applied;
- basis miss:  the same as basis cold (NumPy has nothing to create);
- basis warm:  the assembled basis kept in a dict, copied and phased per request (the same work
               zelqua does on a cache hit, without the database);
- R-symbol, X-symbol: numpy.tensordot on bases taken from that dict.

Clebsch-Gordan coefficients for the NumPy side are computed here, exactly, from the Racah
formula with rational arithmetic, before any timing; zelqua keeps its own coefficients in a
process-wide memo, so its "cold" repetitions after the first also start with known
coefficients. Each NumPy result is compared with zelqua's (last column).

Run from the repository root after building the extension, e.g.

    cmake -S . -B build -G Ninja -DZELQUA_BUILD_TESTS=OFF && cmake --build build
    PYTHONPATH=build python benchmarks/bench_symbols.py [--budget SECONDS] [--only NAME ...]
"""

from __future__ import annotations

import argparse
import functools
import math
import os
import shutil
import sqlite3
import statistics
import sys
import tempfile
import time
from contextlib import closing
from fractions import Fraction

import numpy as np

import zelqua

CASES = [
    # (name, doubled spin, number of edges)
    ("4 x 1/2", 1, 4),
    ("6 x 1/2", 1, 6),
    ("8 x 1/2", 1, 8),
    ("4 x 1", 2, 4),
    ("6 x 1", 2, 6),
    ("4 x 2", 4, 4),
    ("4 x 3", 6, 4),
]


# --------------------------------------------------------------------------------------------
# Timing.


def median_time(fn, setup=None, budget=1.0, min_reps=3, max_reps=200):
    """Median wall time of fn() over repetitions, each after an untimed setup()."""
    times = []
    spent = 0.0
    while len(times) < min_reps or (spent < budget and len(times) < max_reps):
        if setup is not None:
            setup()
        start = time.perf_counter()
        fn()
        elapsed = time.perf_counter() - start
        times.append(elapsed)
        spent += elapsed
    return statistics.median(times)


# --------------------------------------------------------------------------------------------
# The NumPy side.


def _fact(n: int) -> int:
    return math.factorial(n)


@functools.lru_cache(maxsize=None)
def clebsch_gordan(j1: int, m1: int, j2: int, m2: int, j: int, m: int) -> float:
    """<j1 m1; j2 m2 | j m> (all doubled), Condon-Shortley phase, by the Racah formula."""
    if m1 + m2 != m or abs(m1) > j1 or abs(m2) > j2 or abs(m) > j:
        return 0.0
    if (j1 + m1) % 2 or (j2 + m2) % 2 or (j + m) % 2:
        return 0.0
    if not (abs(j1 - j2) <= j <= j1 + j2) or (j1 + j2 + j) % 2:
        return 0.0
    h = lambda x: x // 2  # noqa: E731  (all sums below are even)
    pre = Fraction(
        (j + 1) * _fact(h(j + j1 - j2)) * _fact(h(j - j1 + j2)) * _fact(h(j1 + j2 - j)),
        _fact(h(j1 + j2 + j) + 1),
    )
    pre *= (
        _fact(h(j + m)) * _fact(h(j - m)) * _fact(h(j1 - m1)) * _fact(h(j1 + m1))
        * _fact(h(j2 - m2)) * _fact(h(j2 + m2))
    )
    total = Fraction(0)
    for k in range(0, h(j1 + j2 - j) + 1):
        parts = (h(j1 + j2 - j) - k, h(j1 - m1) - k, h(j2 + m2) - k,
                 h(j - j2 + m1) + k, h(j - j1 - m2) + k)
        if min(parts) < 0:
            continue
        den = _fact(k)
        for p in parts:
            den *= _fact(p)
        total += Fraction((-1) ** k, den)
    if total == 0:
        return 0.0
    return math.copysign(math.sqrt(float(pre * total * total)), float(total))


@functools.lru_cache(maxsize=None)
def cg3(j1: int, j2: int, j3: int) -> np.ndarray:
    """T[i1, i2, i3] = <j1 m1; j2 m2 | j3 m3>, index i standing for m = 2i - j."""
    t = np.zeros((j1 + 1, j2 + 1, j3 + 1))
    for i1 in range(j1 + 1):
        for i2 in range(j2 + 1):
            m = (2 * i1 - j1) + (2 * i2 - j2)
            if abs(m) <= j3:
                t[i1, i2, (m + j3) // 2] = clebsch_gordan(j1, 2 * i1 - j1, j2, 2 * i2 - j2, j3, m)
    t.setflags(write=False)
    return t


def om_configs(spins: list[int]) -> list[list[int]]:
    """Internal spins of the left-associative fusion tree, ascending lexicographically."""
    n = len(spins)
    if n < 3:
        return [[]]
    out: list[list[int]] = []

    def extend(config):
        if len(config) == n - 2:
            if config[-1] == spins[-1]:
                out.append(config)
            return
        prev, nxt = config[-1], spins[len(config) + 1]
        for a in range(abs(prev - nxt), prev + nxt + 1, 2):
            extend(config + [a])

    for a1 in range(abs(spins[0] - spins[1]), spins[0] + spins[1] + 1, 2):
        extend([a1])
    return out


def fusion_tree(spins: list[int], config: list[int]) -> np.ndarray:
    tree = cg3(spins[0], spins[1], config[0])
    for k in range(1, len(config)):
        tree = np.tensordot(tree, cg3(config[k - 1], spins[k + 1], config[k]), axes=([-1], [0]))
    return tree


def flip_direction(basis: np.ndarray, axis: int, s: int) -> np.ndarray:
    """B'[..., k, ...] = (-1)^(s - k) B[..., s - k, ...] on `axis`."""
    sign = np.where((s - np.arange(s + 1)) % 2 == 0, 1.0, -1.0)
    shape = [1] * basis.ndim
    shape[axis] = s + 1
    return np.flip(basis, axis) * sign.reshape(shape)


def apply_directions(canonical: np.ndarray, spins, incoming) -> np.ndarray:
    out = canonical.copy()
    n = len(spins)
    for i, (s, inc) in enumerate(zip(spins, incoming)):
        if inc != (i < n - 1):
            out = flip_direction(out, i, s)
    return out


def numpy_canonical_basis(spins, incoming) -> np.ndarray:
    n = len(spins)
    dims = [s + 1 for s in spins]
    configs = om_configs(list(spins))
    basis = np.zeros(dims + [len(configs)])
    r = math.sqrt(dims[-1])
    for a, config in enumerate(configs):
        if n == 2:
            slice_ = np.identity(dims[0])
        elif n == 3:
            slice_ = cg3(*spins)
        else:
            slice_ = fusion_tree(list(spins), config)
        basis[..., a] = slice_ / r
    return apply_directions(basis, spins, incoming)


class NumpyMemo:
    """Canonical-direction bases by spin list: the dict a NumPy code would keep."""

    def __init__(self):
        self.rows = {}

    def basis(self, spins, incoming):
        key = tuple(spins)
        if key not in self.rows:
            self.rows[key] = numpy_canonical_basis(spins, [True] * (len(spins) - 1) + [False])
        return apply_directions(self.rows[key], spins, incoming)


# --------------------------------------------------------------------------------------------
# The cases.


def make_spec(spins, incoming):
    edges = [zelqua.Edge.incoming(zelqua.Spin(s)) if inc else zelqua.Edge.outgoing(zelqua.Spin(s))
             for s, inc in zip(spins, incoming)]
    return zelqua.CGSpec.from_edges(edges)


def run_case(name, s, n, budget, scratch):
    spins = [s] * n
    incoming = [True] * (n - 1) + [False]
    spec = make_spec(spins, incoming)
    perm = [1, 0] + list(range(2, n))
    join = zelqua.Contraction([n - 1], [0])
    # C: A's first n - 1 edges (incoming), then B's last n - 1 (incoming but the last).
    spins_c = [s] * (2 * n - 2)
    incoming_c = [True] * (2 * n - 3) + [False]
    rows = []

    # zelqua, cold: a new cache directory per repetition.
    counter = iter(range(10**9))

    def fresh_cache():
        os.environ["ZELQUA_CACHE_PATH"] = os.path.join(scratch, f"{name}-cold-{next(counter)}")

    z_cold = median_time(lambda: zelqua.canonical_basis(spec), fresh_cache, budget)

    # zelqua, warm: one directory, filled by an untimed first call.
    warm_dir = os.path.join(scratch, f"{name}-warm")
    os.environ["ZELQUA_CACHE_PATH"] = warm_dir
    z_basis = zelqua.canonical_basis(spec)
    key = b"".join(sp.to_bytes(4, "little", signed=True) for sp in spins)

    def delete_row():
        with closing(sqlite3.connect(os.path.join(warm_dir, "cgbasis.db"))) as db:
            db.execute("DELETE FROM cgbasis WHERE spins = ?", (key,))
            db.commit()

    z_miss = median_time(lambda: zelqua.canonical_basis(spec), delete_row, budget)
    z_warm = median_time(lambda: zelqua.canonical_basis(spec), None, budget)
    z_r, _ = zelqua.compute_rsymbol(spec, perm)
    z_rt = median_time(lambda: zelqua.compute_rsymbol(spec, perm), None, budget)
    z_x, spec_c = zelqua.compute_xsymbol(spec, spec, join)  # builds and stores C's basis
    z_xt = median_time(lambda: zelqua.compute_xsymbol(spec, spec, join), None, budget)

    # NumPy.
    for config in om_configs(spins):  # coefficients first, outside every timing
        fusion_tree(spins, config)
    for config in om_configs(spins_c):
        fusion_tree(spins_c, config)
    n_cold = median_time(lambda: numpy_canonical_basis(spins, incoming), None, budget)
    memo = NumpyMemo()
    n_basis = memo.basis(spins, incoming)
    memo.basis(spins_c, incoming_c)
    n_warm = median_time(lambda: memo.basis(spins, incoming), None, budget)

    def numpy_rsymbol():
        b = memo.basis(spins, incoming)
        p = memo.basis([spins[i] for i in perm], [incoming[i] for i in perm])
        return np.tensordot(b.transpose(perm + [n]), p, axes=(list(range(n)), list(range(n))))

    def numpy_xsymbol():
        ba = memo.basis(spins, incoming)
        bb = memo.basis(spins, incoming)
        bc = memo.basis(spins_c, incoming_c)
        t = np.tensordot(ba, bb, axes=([n - 1], [0]))
        t_edges = [ax for ax in range(t.ndim - 1) if ax != n - 1]
        return np.tensordot(t, bc, axes=(t_edges, list(range(2 * n - 2))))

    n_r = numpy_rsymbol()
    n_rt = median_time(numpy_rsymbol, None, budget)
    n_x = numpy_xsymbol()
    n_xt = median_time(numpy_xsymbol, None, budget)

    dev = lambda a, b: float(np.max(np.abs(a - b))) if a.size else 0.0  # noqa: E731
    om = spec.om_dimension()
    detail = f"om {om}, C: {2 * n - 2} edges, om {spec_c.om_dimension()}"
    rows.append((name, "basis cold", z_cold, n_cold, dev(z_basis, n_basis), detail))
    rows.append((name, "basis miss", z_miss, n_cold, dev(z_basis, n_basis), ""))
    rows.append((name, "basis warm", z_warm, n_warm, dev(z_basis, n_basis), ""))
    rows.append((name, "R-symbol", z_rt, n_rt, dev(z_r, n_r), ""))
    rows.append((name, "X-symbol", z_xt, n_xt, dev(z_x, n_x), ""))
    return rows


def fmt_time(t: float) -> str:
    if t < 1e-3:
        return f"{t * 1e6:8.1f} us"
    if t < 1.0:
        return f"{t * 1e3:8.2f} ms"
    return f"{t:8.3f} s "


def main(argv):
    parser = argparse.ArgumentParser(description="zelqua symbols against plain NumPy")
    parser.add_argument("--budget", type=float, default=1.0,
                        help="seconds of repetitions per measurement (at least 3 are run)")
    parser.add_argument("--only", nargs="*", default=None, help="case names to run")
    args = parser.parse_args(argv)

    saved = os.environ.get("ZELQUA_CACHE_PATH")
    scratch = tempfile.mkdtemp(prefix="zelqua-bench-")
    load = ", ".join(f"{x:.2f}" for x in os.getloadavg())
    print(f"zelqua benchmark, numpy {np.__version__}, python {sys.version.split()[0]}, "
          f"{os.cpu_count()} cpus, load average {load}")
    header = (f"{'case':<8} {'operation':<11} {'zelqua':>11} {'numpy':>11} {'ratio':>7} "
              f"{'max dev':>8}  notes")
    print(header)
    print("-" * len(header))
    try:
        for name, s, n in CASES:
            if args.only and name not in args.only:
                continue
            for case, op, zt, nt, dev, detail in run_case(name, s, n, args.budget, scratch):
                print(f"{case:<8} {op:<11} {fmt_time(zt)} {fmt_time(nt)} {zt / nt:7.2f} "
                      f"{dev:8.1e}  {detail}", flush=True)
    finally:
        if saved is None:
            os.environ.pop("ZELQUA_CACHE_PATH", None)
        else:
            os.environ["ZELQUA_CACHE_PATH"] = saved
        shutil.rmtree(scratch, ignore_errors=True)
    print("ratio = zelqua median / numpy median (below 1: zelqua faster)")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
