#!/usr/bin/env python3
"""Accuracy of the Clebsch-Gordan evaluation against exact rational arithmetic.

Samples valid arguments (doubled units, j1, j2 >= 1, |m| <= j) by the doubled spin sum
s = j1 + j2 + j, asks the C++ driver `cg_values` for the fixed-order value and for the value
`clebsch_gordan` returns, and compares both with the exact coefficient. The exact value uses the
binomial form of the Racah sum in Python integers,

    <j1 m1; j2 m2 | j m> = Z * sqrt((2J+1) F / ((J1+J2+J+1)! d! e1! e2!)),
    Z = sum_k (-1)^k C(d, k) C(e1, a - k) C(e2, b - k),

(F the six factorials of J +- M, J1 +- M1, J2 +- M2), a formula independent of the C++ code,
rounded to 96 significant bits with an integer square root.

Prints one row per bucket of s (exhaustive up to 24, sampled above, with a third more arguments
that stretch one magnetic number, where the fixed order overflows first): the sample size; for
the fixed-order evaluation the largest relative and absolute error over its finite values, how
many of those exceed 1 in magnitude (and by how many units of 1's last place) and how many
are not finite; then how many arguments took
the exact road and the largest error of their returned values, in units in the last place of
the exact value (over non-zero values) and absolute. It stops if a returned value is not
finite, if the fixed-order road changed bits, or if an exact-road value leaves [-1, 1]. With
--scan it also counts, for each doubled sum in a range, the valid arguments whose fixed-order
evaluation overflows (exhaustive; slow above 250).

    python3 benchmarks/cg_accuracy.py --driver build-h1/tests/cpp/tools/cg_values

With --exact J1 M1 J2 M2 J M it only prints the exact coefficient, correctly rounded to a
double (the reference values of the C++ tests come from here).

With --public it instead measures what a user gets, `zelqua.clebsch_gordan` of the importable
module, by the largest doubled spin max(j1, j2, j) (exhaustive up to 12, sampled above):
the largest relative error over non-zero coefficients, the valid arguments whose exact value
is zero (parity zeros: the selection rules pass) and how many of those come back non-zero,
and the stretched coefficients (|m1| = j1, |m2| = j2, j = j1 + j2, exactly 1) that come back
other than 1.0. This is the table of docs/guide.md:

    PYTHONPATH=build/dev python3 benchmarks/cg_accuracy.py --public
"""

from __future__ import annotations

import argparse
import glob
import math
import os
import random
import subprocess
import sys
from fractions import Fraction

BUCKETS = [12, 24, 40, 60, 80, 100, 120, 140, 160, 180, 196, 220, 248, 280, 310, 338, 400,
           600, 1000, 2000, 4000, 8000]
LARGE_SUM = 1000  # buckets above take a tenth of the sample: the exact reference gets slow
EXHAUSTIVE_UP_TO = 24
PRECISION_BITS = 96


def exact(j1: int, m1: int, j2: int, m2: int, j: int, m: int) -> Fraction:
    """The coefficient rounded to PRECISION_BITS significant bits (exact zeros stay 0)."""
    d, e1, e2 = (j1 + j2 - j) // 2, (j1 - j2 + j) // 2, (j2 - j1 + j) // 2
    a, b = (j1 - m1) // 2, (j2 + m2) // 2
    z = 0
    for k in range(0, min(d, a, b) + 1):
        if a - k > e1 or b - k > e2:
            continue
        term = math.comb(d, k) * math.comb(e1, a - k) * math.comb(e2, b - k)
        z += -term if k % 2 else term
    if z == 0:
        return Fraction(0)
    f = math.factorial
    num = (j + 1) * f((j + m) // 2) * f((j - m) // 2) * f((j1 + m1) // 2) * f(a) * f(b) \
        * f((j2 - m2) // 2) * z * z
    den = f((j1 + j2 + j) // 2 + 1) * f(d) * f(e1) * f(e2)
    # sqrt(num / den) with PRECISION_BITS bits: scale by 4^shift so the root has that many bits.
    shift = PRECISION_BITS - (num.bit_length() - den.bit_length()) // 2
    if shift >= 0:
        root = math.isqrt((num << (2 * shift)) // den)
    else:
        root = math.isqrt(num // (den << (-2 * shift)))
    value = Fraction(root, 1 << shift) if shift >= 0 else Fraction(root << -shift)
    return value if z > 0 else -value


def ulp(x: float) -> float:
    return math.ulp(abs(x))


def valid_arguments(s: int):
    for j1 in range(1, s + 1):
        for j2 in range(1, s - j1 + 1):
            j = s - j1 - j2
            if j < abs(j1 - j2) or j > j1 + j2:
                continue
            for m1 in range(-j1, j1 + 1, 2):
                for m2 in range(-j2, j2 + 1, 2):
                    if abs(m1 + m2) <= j:
                        yield (j1, m1, j2, m2, j, m1 + m2)


def random_argument(rng: random.Random, lo: int, hi: int):
    """A valid argument with lo < j1 + j2 + j <= hi: sum, then spins, then magnetic numbers."""
    while True:
        s = rng.randrange(lo + 1, hi + 1)
        if s % 2:
            continue
        j1 = rng.randint(1, s // 2)
        j2 = rng.randint(1, s // 2)
        j = s - j1 - j2
        if j < abs(j1 - j2) or j > j1 + j2:
            continue
        for _ in range(100):
            m1 = rng.randrange(-j1, j1 + 1, 2)
            m2 = rng.randrange(-j2, j2 + 1, 2)
            if abs(m1 + m2) <= j:
                return (j1, m1, j2, m2, j, m1 + m2)


def extreme_arguments(rng: random.Random, lo: int, hi: int, count: int):
    """Arguments with a stretched magnetic number, where the fixed order overflows first."""
    out = []
    while len(out) < count:
        j1, m1, j2, m2, j, m = random_argument(rng, lo, hi)
        if rng.random() < 0.5:
            m1 = j1 if rng.random() < 0.5 else -j1
        else:
            m2 = j2 if rng.random() < 0.5 else -j2
        if abs(m1 + m2) <= j:
            out.append((j1, m1, j2, m2, j, m1 + m2))
    return out


def run_driver(driver: str, args):
    text = "".join(" ".join(map(str, a)) + "\n" for a in args)
    res = subprocess.run([driver], input=text, capture_output=True, text=True, check=True)
    rows = []
    for line in res.stdout.splitlines():
        fixed, value, road = line.split()
        rows.append((float.fromhex(fixed), float.fromhex(value), road))
    return rows


def find_driver() -> str:
    here = os.path.dirname(os.path.abspath(__file__))
    hits = sorted(glob.glob(os.path.join(here, "..", "build*", "tests", "cpp", "tools",
                                         "cg_values")))
    if not hits:
        sys.exit("cg_values not found; build the C++ tests and pass --driver")
    return hits[0]


SPIN_BUCKETS = [(1, 12), (13, 19), (20, 29), (30, 39), (40, 49), (50, 59), (60, 99),
                (100, 199), (200, 339), (340, 500)]


def arguments_by_spin(rng: random.Random, lo: int, hi: int, count: int):
    """Valid arguments with lo <= max(j1, j2, j) <= hi: all of them up to 12, else a sample."""
    if hi <= 12:
        return [a for s in range(2, 3 * hi + 1, 2) for a in valid_arguments(s)
                if lo <= max(a[0], a[2], a[4]) <= hi]
    out = []
    while len(out) < count:
        top = rng.randint(lo, hi)
        j1, j2 = rng.randint(1, top), rng.randint(1, top)
        j = rng.randrange(abs(j1 - j2), j1 + j2 + 1, 2)
        if max(j1, j2, j) != top and rng.random() < 0.5:
            continue
        if not lo <= max(j1, j2, j) <= hi:
            continue
        m1 = rng.randrange(-j1, j1 + 1, 2)
        if rng.random() < 0.2:  # parity zeros need m1 = m2 = 0
            if j1 % 2 or j2 % 2:
                continue
            m1 = 0
            m2 = 0
        else:
            m2 = rng.randrange(-j2, j2 + 1, 2)
        if abs(m1 + m2) <= j:
            out.append((j1, m1, j2, m2, j, m1 + m2))
    return out


def public_table(per_bucket: int, seed: int) -> None:
    import zelqua

    rng = random.Random(seed)
    print(f"{'2j max':>9} {'n':>7} {'max rel err':>11} {'zeros':>6} {'nonzero':>7} "
          f"{'max |value|':>11} {'stretched':>9} {'not 1.0':>7}")
    for lo, hi in SPIN_BUCKETS:
        args = arguments_by_spin(rng, lo, hi, per_bucket)
        rel = zero_abs = 0.0
        zeros = nonzero = stretched = not_one = 0
        for a in args:
            value = zelqua.clebsch_gordan(*a)
            ref = exact(*a)
            j1, m1, j2, m2, j, _ = a
            if ref == 0:
                zeros += 1
                if value != 0.0:
                    nonzero += 1
                    zero_abs = max(zero_abs, abs(value))
                continue
            rel = max(rel, float(abs(Fraction(value) - ref) / abs(ref)))
            if j == j1 + j2 and abs(m1) == j1 and abs(m2) == j2:
                stretched += 1
                not_one += value != 1.0
        span = f"{lo}-{hi}"
        print(f"{span:>9} {len(args):>7} {rel:>11.2e} {zeros:>6} {nonzero:>7} "
              f"{zero_abs:>11.2e} {stretched:>9} {not_one:>7}")


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--driver", help="path of the cg_values executable")
    ap.add_argument("--per-bucket", type=int, default=300, help="random arguments per bucket")
    ap.add_argument("--seed", type=int, default=20261212)
    ap.add_argument("--max-sum", type=int, default=BUCKETS[-1])
    ap.add_argument("--scan", nargs=2, type=int, metavar=("LO", "HI"),
                    help="also count overflowing arguments per doubled sum in [LO, HI]")
    ap.add_argument("--exact", nargs=6, type=int, metavar="N",
                    help="print the correctly rounded exact value of one coefficient and stop")
    ap.add_argument("--public", action="store_true",
                    help="measure zelqua.clebsch_gordan by the largest doubled spin instead")
    opts = ap.parse_args()
    if opts.public:
        public_table(opts.per_bucket, opts.seed)
        return
    if opts.exact:
        print(repr(float(exact(*opts.exact))))
        return
    driver = opts.driver or find_driver()
    rng = random.Random(opts.seed)

    print(f"{'':>6} {'':>6} | {'fixed order (finite values)':^43} | {'exact road':^25}")
    print(f"{'s <=':>6} {'n':>6} | {'max rel':>10} {'max abs':>9} {'|v|>1':>5} {'by ulp':>6} "
          f"{'nonfin':>6} | {'n':>5} {'max ulp':>8} {'max abs':>9}")
    lo = 0
    for bound in (b for b in BUCKETS if b <= opts.max_sum):
        if bound <= EXHAUSTIVE_UP_TO:
            args = [a for s in range(lo + 2, bound + 1, 2) for a in valid_arguments(s)]
        else:
            n = opts.per_bucket if bound <= LARGE_SUM else max(opts.per_bucket // 10, 1)
            args = [random_argument(rng, lo, bound) for _ in range(n)]
            args += extreme_arguments(rng, lo, bound, max(n // 3, 1))
        rows = run_driver(driver, args)
        f_rel = f_abs = x_ulp = x_abs = 0.0
        nonfinite = above_one = exact_road = excess = 0
        for a, (fixed, value, road) in zip(args, rows):
            ref = exact(*a)
            if not math.isfinite(value):
                sys.exit(f"returned value not finite for {a}: {value!r}")
            if road == "FixedOrder" and value != fixed:
                sys.exit(f"fixed-order road changed the bits for {a}")
            if road == "Exact":
                if abs(value) > 1.0:
                    sys.exit(f"exact road left [-1, 1] for {a}: {value!r}")
                exact_road += 1
                err = abs(Fraction(value) - ref)
                x_abs = max(x_abs, float(err))
                if ref != 0:
                    x_ulp = max(x_ulp, float(err / Fraction(ulp(float(ref)))))
            if not math.isfinite(fixed):
                nonfinite += 1
                continue
            if abs(fixed) > 1.0:
                above_one += 1
                excess = max(excess, round((abs(fixed) - 1.0) / ulp(1.0)))
            err = abs(Fraction(fixed) - ref)
            f_abs = max(f_abs, float(err))
            if ref != 0:
                f_rel = max(f_rel, float(err / abs(ref)))
        print(f"{bound:>6} {len(args):>6} | {f_rel:>10.3e} {f_abs:>9.2e} {above_one:>5} "
              f"{excess:>6} {nonfinite:>6} | {exact_road:>5} {x_ulp:>8.2f} {x_abs:>9.2e}")
        lo = bound

    if opts.scan:
        print("\nvalid arguments whose fixed-order evaluation overflows, by doubled sum:")
        res = subprocess.run([driver, "--first-overflow", str(opts.scan[0]), str(opts.scan[1])],
                             capture_output=True, text=True, check=True)
        for line in res.stdout.splitlines():
            s, over, total = map(int, line.split())
            print(f"  s = {s}: {over} of {total}")


if __name__ == "__main__":
    main()
