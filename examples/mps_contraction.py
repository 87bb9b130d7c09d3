"""The contraction step of an SU(2)-symmetric matrix-product state.

Two neighbouring site tensors of a spin-1/2 chain,

    A: (j_L in, 1/2 in, j_M out)        B: (j_M in, 1/2 in, j_R out),

are joined over their shared virtual leg j_M. In a symmetric code each tensor is stored only by
its reduced coefficients, one per OM configuration of its canonical basis; the X-symbol turns
the reduced coefficients of A and B into those of the two-site tensor
C = (j_L in, 1/2 in, 1/2 in, j_R out):

    c[k] = sum over a, b of X[a, b, k] * t_A[a] * t_B[b].

For every combination of virtual spins up to --max-spin this script computes the X-symbols with
zelqua, checks each against the dense contraction of the canonical bases written out in NumPy,
checks that the reduced coefficients reproduce the dense two-site tensor, and reports the time
of the pass that may build bases (cold cache) and of a repeated pass (warm cache).

The cache lives in the default location (.zelqua/ under the working directory, or
$ZELQUA_CACHE_PATH), so running the script a second time is visibly faster from the start.
"""

from __future__ import annotations

import argparse
import os
import sqlite3
import sys
import time
from contextlib import closing
from fractions import Fraction

import numpy as np

import zelqua

HALF = zelqua.Spin(1)


def spin_text(j_doubled: int) -> str:
    return str(Fraction(j_doubled, 2))


def site_spec(j_in: int, j_out: int) -> zelqua.CGSpec:
    """A site tensor (virtual in, physical 1/2 in, virtual out), spins doubled."""
    return zelqua.CGSpec.from_edges(
        [
            zelqua.Edge.incoming(zelqua.Spin(j_in)),
            zelqua.Edge.incoming(HALF),
            zelqua.Edge.outgoing(zelqua.Spin(j_out)),
        ]
    )


def virtual_spins(max_doubled: int) -> list[tuple[int, int, int]]:
    """(j_L, j_M, j_R), doubled, with j_M = j_L +- 1/2 and j_R = j_M +- 1/2."""
    out = []
    for j_l in range(max_doubled + 1):
        for j_m in (j_l - 1, j_l + 1):
            for j_r in (j_m - 1, j_m + 1):
                if j_m >= 0 and j_r >= 0 and max(j_m, j_r) <= max_doubled:
                    out.append((j_l, j_m, j_r))
    return out


def cached_rows() -> int | None:
    """Rows in the cache database (the file zelqua uses), or None before it exists."""
    directory = os.environ.get("ZELQUA_CACHE_PATH", ".zelqua")
    path = os.path.join(directory, "cgbasis.db")
    if not os.path.exists(path):
        return None
    with closing(sqlite3.connect(f"file:{path}?mode=ro", uri=True)) as db:
        return db.execute("SELECT COUNT(*) FROM cgbasis").fetchone()[0]


def xsymbol_pass(cases):
    """Every X-symbol of the sweep, and the time it took."""
    join = zelqua.Contraction([2], [0])  # A's j_M (outgoing) with B's j_M (incoming)
    start = time.perf_counter()
    results = [zelqua.compute_xsymbol(site_spec(l, m), site_spec(m, r), join) for l, m, r in cases]
    return results, time.perf_counter() - start


def check(case, x, spec_c, rng):
    """Largest deviation of X from the dense contraction of the three canonical bases, and of
    the reduced two-site tensor from the dense product of two random symmetric tensors."""
    j_l, j_m, j_r = case
    basis_a = zelqua.canonical_basis(site_spec(j_l, j_m))  # (jL, s, jM, om_a)
    basis_b = zelqua.canonical_basis(site_spec(j_m, j_r))  # (jM, s, jR, om_b)
    basis_c = zelqua.canonical_basis(spec_c)  # (jL, s, s, jR, om_c)
    dense_x = np.einsum("lsma,mtrb,lstrc->abc", basis_a, basis_b, basis_c)
    x_error = float(np.max(np.abs(x - dense_x)))

    t_a = rng.standard_normal(basis_a.shape[-1])
    t_b = rng.standard_normal(basis_b.shape[-1])
    site_a = basis_a @ t_a
    site_b = basis_b @ t_b
    two_site = np.tensordot(site_a, site_b, axes=([2], [0]))  # (jL, s, s, jR)
    reduced = np.einsum("abc,a,b->c", x, t_a, t_b)
    tensor_error = float(np.max(np.abs(two_site - basis_c @ reduced)))
    return x_error, tensor_error


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument(
        "--max-spin",
        type=Fraction,
        default=Fraction(4),
        help="largest virtual spin j (an integer or half-integer, default 4)",
    )
    args = parser.parse_args(argv)
    max_doubled = int(2 * args.max_spin)
    if 2 * args.max_spin != max_doubled or max_doubled < 0:
        parser.error("--max-spin must be a non-negative integer or half-integer")
    cases = virtual_spins(max_doubled)
    rng = np.random.default_rng(2024)

    rows_before = cached_rows()
    results, first = xsymbol_pass(cases)
    rows_after = cached_rows()
    _, second = xsymbol_pass(cases)

    header = f"{'j_L':>4} {'j_M':>4} {'j_R':>4} | {'om_A':>4} {'om_B':>4} {'om_C':>4} | " \
             f"{'max |X - dense|':>15} {'max |AB - C|':>12}"
    print(header)
    print("-" * len(header))
    worst = 0.0
    for case, (x, spec_c) in zip(cases, results):
        x_error, tensor_error = check(case, x, spec_c, rng)
        worst = max(worst, x_error, tensor_error)
        om_a, om_b, om_c = x.shape
        j_l, j_m, j_r = (spin_text(j) for j in case)
        print(f"{j_l:>4} {j_m:>4} {j_r:>4} | {om_a:>4} {om_b:>4} {om_c:>4} | "
              f"{x_error:>15.2e} {tensor_error:>12.2e}")

    built = (rows_after or 0) - (rows_before or 0)
    print()
    print(f"{len(cases)} X-symbols; largest deviation {worst:.2e}")
    print(f"first pass:  {first * 1e3:8.1f} ms  ({built} canonical bases built and cached)")
    print(f"second pass: {second * 1e3:8.1f} ms  (every basis read from the cache)")
    if built == 0:
        print("(the cache was already warm: this run's first pass built nothing)")
    return 0 if worst < 1e-12 else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
