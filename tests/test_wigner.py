"""zelqua.wigner_3j / wigner_6j / wigner_9j: values against exact rationals (correctly rounded),
selection-rule zeros, the symmetries of the 6j (which key its memo), large spins, errors."""
import itertools
import math
import random

import pytest

import zelqua
from symbols_support import admissible_3j as valid_3j, couple  # noqa: F401
from symbols_support import admissible_6j as valid_6j, admissible_9j as valid_9j

sympy = pytest.importorskip("sympy")
from sympy.physics import wigner as sw  # noqa: E402


def half(x):
    return sympy.Rational(x, 2)


def rounded(expr):
    """The exact value rounded to the nearest double (mpmath's conversion rounds to nearest)."""
    return 0.0 if expr == 0 else float(sympy.N(expr, 60))


RNG = random.Random(20261213)
TABLE_3J = [valid_3j(RNG, 60) for _ in range(60)] + [valid_3j(RNG, 8) for _ in range(30)]
TABLE_6J = [valid_6j(RNG, 60) for _ in range(60)] + [valid_6j(RNG, 8) for _ in range(30)]
TABLE_9J = [valid_9j(RNG, 8) for _ in range(25)] + [valid_9j(RNG, 20) for _ in range(5)]


@pytest.mark.parametrize("args", TABLE_3J)
def test_3j_is_the_exact_value_rounded_once(args):
    j1, j2, j3, m1, m2, m3 = args
    want = rounded(sw.wigner_3j(*map(half, args)))
    assert zelqua.wigner_3j(j1, j2, j3, m1, m2, m3) == want


@pytest.mark.parametrize("args", TABLE_6J)
def test_6j_is_the_exact_value_rounded_once(args):
    assert zelqua.wigner_6j(*args) == rounded(sw.wigner_6j(*map(half, args)))


@pytest.mark.parametrize("args", TABLE_9J)
def test_9j_is_the_exact_value_rounded_once(args):
    assert zelqua.wigner_9j(*args) == rounded(sw.wigner_9j(*map(half, args), prec=None))


def sixj_forms(a, b, c, d, e, f):
    """The 24 arrangements with the same value: column permutations, and exchanging upper and
    lower arguments in two columns."""
    cols = [(a, d), (b, e), (c, f)]
    for swap in [(), (0, 1), (0, 2), (1, 2)]:
        swapped = [(lo, up) if i in swap else (up, lo) for i, (up, lo) in enumerate(cols)]
        for perm in itertools.permutations(swapped):
            yield tuple(x[0] for x in perm) + tuple(x[1] for x in perm)


@pytest.mark.parametrize("args", TABLE_6J[:8])
def test_6j_symmetries_give_identical_bits(args):
    forms = set(sixj_forms(*args))
    assert len(forms) >= 1
    values = {zelqua.wigner_6j(*form) for form in forms}
    assert values == {zelqua.wigner_6j(*args)}


@pytest.mark.parametrize("fn, args", [
    # 3j: magnetic sum, magnetic range and parity, triangle, odd spin sum
    (zelqua.wigner_3j, (2, 2, 2, 2, 0, 0)),
    (zelqua.wigner_3j, (2, 2, 0, 4, -4, 0)),
    (zelqua.wigner_3j, (2, 2, 0, 1, -1, 0)),
    (zelqua.wigner_3j, (2, 2, 6, 0, 0, 0)),
    (zelqua.wigner_3j, (1, 1, 1, 1, -1, 0)),
    # (1 1 1; 0 0 0): the spins couple, but the sum vanishes (odd j1 + j2 + j3 with m = 0)
    (zelqua.wigner_3j, (2, 2, 2, 0, 0, 0)),
    # 6j: each of the four triads broken in turn, and an odd sum
    (zelqua.wigner_6j, (2, 2, 8, 2, 2, 2)),
    (zelqua.wigner_6j, (2, 2, 2, 2, 8, 2)),
    (zelqua.wigner_6j, (8, 2, 2, 2, 8, 8)),
    (zelqua.wigner_6j, (2, 2, 2, 8, 2, 2)),
    (zelqua.wigner_6j, (1, 1, 1, 1, 1, 1)),
    # 9j: a row and a column that do not couple
    (zelqua.wigner_9j, (2, 2, 8, 2, 2, 2, 2, 2, 2)),
    (zelqua.wigner_9j, (2, 2, 2, 2, 2, 2, 8, 2, 2)),
    (zelqua.wigner_9j, (1, 1, 1, 1, 1, 1, 1, 1, 1)),
])
def test_selection_rules_give_exact_zero(fn, args):
    value = fn(*args)
    assert value == 0.0 and math.copysign(1.0, value) == 1.0


# Large spins: the exact value from sympy's rational arithmetic, rounded once.
@pytest.mark.parametrize("fn, ref, args", [
    (zelqua.wigner_6j, sw.wigner_6j, (200, 200, 200, 200, 200, 200)),
    (zelqua.wigner_6j, sw.wigner_6j, (2000, 2000, 2000, 2000, 2000, 2000)),
    (zelqua.wigner_6j, sw.wigner_6j, (1999, 2001, 2, 1000, 1000, 1001)),
    (zelqua.wigner_3j, sw.wigner_3j, (1200, 1200, 1200, 0, 0, 0)),
    (zelqua.wigner_3j, sw.wigner_3j, (1501, 999, 1200, 501, -301, -200)),
    (zelqua.wigner_9j, None, (200, 200, 2, 202, 198, 4, 2, 2, 2)),
    (zelqua.wigner_9j, None, (40, 40, 40, 40, 40, 40, 40, 40, 40)),
])
def test_large_spins_are_exact_and_finite(fn, ref, args):
    value = fn(*args)
    assert math.isfinite(value) and value != 0.0
    if ref is not None:
        assert value == rounded(ref(*map(half, args)))
    else:
        # The 9j by its definition as a sum of 6j products, in exact rationals via the same
        # exact 6j values (squared and signed), at 60 digits.
        j = args
        total = 0
        for x in couple(j[0], j[8]):
            if x not in couple(j[7], j[3]) or x not in couple(j[1], j[5]):
                continue
            total += (-1) ** x * (x + 1) * sw.wigner_6j(*map(half, (j[0], j[3], j[6], j[7], j[8], x))) \
                * sw.wigner_6j(*map(half, (j[1], j[4], j[7], j[3], x, j[5]))) \
                * sw.wigner_6j(*map(half, (j[2], j[5], j[8], x, j[0], j[1])))
        assert value == rounded(total)


def test_doubled_spins_into_the_thousands_stay_finite_and_nonzero():
    for tj in (1000, 3002, 6000):
        v = zelqua.wigner_6j(tj, tj, tj, tj, tj, tj)
        assert math.isfinite(v) and v != 0.0
    # Huge spins whose factorials cancel: few terms, cheap, exact.
    v = zelqua.wigner_6j(2_000_000_000, 2_000_000_000, 2, 2_000_000_000, 2_000_000_000, 2)
    assert math.isfinite(v) and v != 0.0


@pytest.mark.parametrize("fn, nargs, spins", [
    (zelqua.wigner_3j, 6, 3), (zelqua.wigner_6j, 6, 6), (zelqua.wigner_9j, 9, 9)])
def test_negative_spin_is_a_value_error(fn, nargs, spins):
    for i in range(spins):
        args = [2] * nargs
        args[i] = -2
        with pytest.raises(ValueError) as info:
            fn(*args)
        assert info.value.args == ("Invalid spin value: -2",)


def test_negative_magnetic_numbers_are_not_spins():
    assert zelqua.wigner_3j(1, 1, 0, -1, 1, 0) == -zelqua.wigner_3j(1, 1, 0, 1, -1, 0)


def test_beyond_the_work_budget_is_refused_not_zero():
    with pytest.raises(ValueError, match="too large"):
        zelqua.wigner_6j(*[400_000] * 6)


def test_arguments_follow_the_house_conversion_rules():
    assert zelqua.wigner_6j(tj1=2, tj2=2, tj3=2, tj4=2, tj5=2, tj6=2) == zelqua.wigner_6j(2, 2, 2, 2, 2, 2)
    with pytest.raises(TypeError, match="argument 'tj3'"):
        zelqua.wigner_6j(2, 2, "2", 2, 2, 2)
    with pytest.raises(ValueError, match="beyond the 32-bit range"):
        zelqua.wigner_9j(2, 2, 2, 2, 2, 2, 2, 2, 2**31)
    with pytest.raises(TypeError):
        zelqua.wigner_3j(1, 1, 0, 1, -1)


def test_new_names_stay_out_of_all():
    for name in ("wigner_3j", "wigner_6j", "wigner_9j"):
        assert callable(getattr(zelqua, name)) and name not in zelqua.__all__


# A long 9j polls for cancellation while it holds the shared scratch integers. A Python signal
# handler runs at such a poll: it may call a Wigner symbol itself, or let another thread in that
# calls one. Neither may wait for the scratch (that waited for ever before).
SIGNAL_CHILD = """
import signal, sys, threading, zelqua
mode = sys.argv[1]
count = [0]
def handler(signum, frame):
    count[0] += 1
    if mode == "reentrant":
        k = 2 * (count[0] % 500) + 2
        zelqua.wigner_6j(k, k, k, k, k, k)
signal.signal(signal.SIGALRM, handler)
stop = threading.Event()
def other():
    k = 0
    while not stop.is_set():
        k += 2
        zelqua.wigner_6j(k % 4000 + 2, k % 4000 + 2, 2, 2, k % 4000 + 2, k % 4000 + 2)
worker = threading.Thread(target=other)
if mode == "threads":
    worker.start()
signal.setitimer(signal.ITIMER_REAL, 0.002, 0.002)
for i in range(4):
    a = 1000 + 2 * i
    zelqua.wigner_9j(a, 1200, 1400, 1600, 1800, 2000, 1000, 1000, 2000)
signal.setitimer(signal.ITIMER_REAL, 0)
stop.set()
if mode == "threads":
    worker.join()
print("done", count[0] > 0)
"""


@pytest.mark.parametrize("mode", ["reentrant", "threads"])
def test_signal_handlers_during_a_long_symbol_never_hang(mode):
    import subprocess
    import sys

    proc = subprocess.run([sys.executable, "-c", SIGNAL_CHILD, mode], capture_output=True,
                          text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["done", "True"]
