"""zelqua.clebsch_gordan: values against exact rationals, selection rules, errors, and the bits
of the canonical bases."""
import itertools
import math
from fractions import Fraction

import numpy as np
import pytest

import zelqua
from zelqua import CGSpec, Edge, Spin

cg = zelqua.clebsch_gordan


def exact(j1, m1, j2, m2, j, m, bits=110):
    """The coefficient (doubled arguments, valid and passing the selection rules) as a Fraction
    with `bits` significant bits, from the binomial form of the Racah sum in integers."""
    d, e1, e2 = (j1 + j2 - j) // 2, (j1 - j2 + j) // 2, (j2 - j1 + j) // 2
    a, b = (j1 - m1) // 2, (j2 + m2) // 2
    z = sum((-1) ** k * math.comb(d, k) * math.comb(e1, a - k) * math.comb(e2, b - k)
            for k in range(min(d, a, b) + 1) if a - k <= e1 and b - k <= e2)
    if z == 0:
        return Fraction(0)
    f = math.factorial
    num = (j + 1) * f((j + m) // 2) * f((j - m) // 2) * f((j1 + m1) // 2) * f(a) * f(b) \
        * f((j2 - m2) // 2) * z * z
    den = f((j1 + j2 + j) // 2 + 1) * f(d) * f(e1) * f(e2)
    shift = bits - (num.bit_length() - den.bit_length()) // 2
    root = Fraction(math.isqrt((num << (2 * shift)) // den) if shift >= 0
                    else math.isqrt(num // (den << (-2 * shift))), 1) / Fraction(2) ** shift
    return root if z > 0 else -root


def states(j):
    return range(-j, j + 1, 2)


def valid_arguments(max_doubled):
    for j1, j2 in itertools.product(range(max_doubled + 1), repeat=2):
        for j in range(abs(j1 - j2), j1 + j2 + 1, 2):
            for m1, m2 in itertools.product(states(j1), states(j2)):
                if abs(m1 + m2) <= j:
                    yield j1, m1, j2, m2, j, m1 + m2


# Values the bases are built from, to the bit (including the fixed order's own roundings).
@pytest.mark.parametrize("args, value", [
    ((1, 1, 1, -1, 0, 0), 0.7071067811865476),
    ((1, -1, 1, 1, 0, 0), -0.7071067811865476),
    ((1, 1, 1, 1, 2, 2), 0.9999999999999999),
    ((2, 2, 2, -2, 0, 0), 0.5773502691896257),
    ((2, 0, 2, 0, 0, 0), -0.5773502691896257),
    ((2, 0, 2, 0, 2, 0), 0.0),
    ((2, 2, 2, -2, 4, 0), 0.408248290463863),
    ((2, 0, 2, 0, 4, 0), 0.816496580927726),
    ((2, 0, 1, 1, 1, 1), -0.5773502691896258),
    ((0, 0, 3, 1, 3, 1), 1.0),
    ((3, 1, 0, 0, 3, 1), 1.0),
])
def test_reference_values(args, value):
    got = cg(*args)
    assert type(got) is float
    assert got == value
    assert cg(*args) == got  # the memoised value is the same


def test_small_spins_agree_with_exact_rationals():
    count = 0
    for args in valid_arguments(6):
        want = exact(*args)
        got = cg(*args)
        # The fixed operation order is not correctly rounded; a few units in the last place.
        assert abs(Fraction(got) - want) <= 8 * Fraction(math.ulp(1.0)), (args, got, float(want))
        count += 1
    assert count > 1000


@pytest.mark.parametrize("args", [
    (1, 1, 98, 98, 99, 99),         # the fixed order's product overflows first here
    (62, 0, 62, 0, 124, 0),
    (200, 0, 200, 0, 200, 0),       # beyond every finite factorial of the fixed order
    (301, -101, 299, 99, 10, -2),
    (1000, 400, 1000, -398, 6, 2),
])
def test_where_the_fixed_order_overflows_the_exact_road_is_within_one_ulp(args):
    got = cg(*args)
    want = exact(*args)
    assert math.isfinite(got) and -1.0 <= got <= 1.0
    assert want != 0
    assert abs(Fraction(got) - want) <= Fraction(math.ulp(float(want))), (got, float(want))


@pytest.mark.parametrize("args", [
    (1, 1, 1, 1, 0, 0),       # m1 + m2 != m
    (3, 1, 0, 0, 3, -1),      # m1 + m2 != m
    (1, 1, 1, 1, 1, 2),       # j1 + j2 + j odd
    (1, 1, 1, -1, 4, 0),      # j above j1 + j2
    (4, 0, 1, 1, 1, 1),       # j below |j1 - j2|
    (2, 4, 2, -4, 0, 0),      # |m1| > j1, right parity
    (2, 0, 2, 2, 4, 6),       # |m| > j
    (1, 0, 1, 0, 0, 0),       # m1, m2 of the wrong parity for half-integer spins
    (2, 1, 2, -1, 0, 0),      # m of the wrong parity for integer spins
    (0, 2, 2, 0, 2, 2),       # |m1| > j1 = 0
])
def test_selection_rules_give_zero(args):
    got = cg(*args)
    assert type(got) is float
    assert got == 0.0 and math.copysign(1.0, got) == 1.0


@pytest.mark.parametrize("position", [0, 2, 4])
def test_negative_spin_is_refused(position):
    args = [2, 0, 2, 0, 2, 0]
    args[position] = -2
    with pytest.raises(ValueError, match=r"^Invalid spin value: -2$"):
        cg(*args)


def test_arguments_by_keyword_and_their_kinds():
    assert cg(j1=1, m1=1, j2=1, m2=-1, j=0, m=0) == cg(1, 1, 1, -1, 0, 0)
    assert cg(np.int64(1), True, 1, -1, 0, 0) == cg(1, 1, 1, -1, 0, 0)
    with pytest.raises(TypeError, match="argument 'm2'"):
        cg(1, 1, 1, 0.5, 0, 0)
    with pytest.raises(ValueError, match="beyond the 32-bit range"):
        cg(1, 1, 1, -1, 0, 2**31)
    with pytest.raises(TypeError, match="clebsch_gordan"):
        cg(1, 1, 1, -1, 0)


def test_spins_beyond_any_exact_evaluation_are_refused_not_zeroed():
    with pytest.raises(ValueError, match="too large"):
        cg(9000, 0, 9000, 0, 9000, 0)


def test_not_exported_but_documented():
    assert "clebsch_gordan" not in zelqua.__all__
    assert len(zelqua.__all__) == 10
    assert cg.__module__ == "zelqua"
    assert cg.__text_signature__ == "(j1, m1, j2, m2, j, m)"
    doc = cg.__doc__
    assert doc.startswith("Return the Clebsch-Gordan coefficient <j1 m1; j2 m2 | j m>.\n")
    for section in ("Parameters\n----------\n", "Returns\n-------\n", "Raises\n------\n",
                    "Examples\n--------\n"):
        assert section in doc


@pytest.mark.parametrize("j1, j2, j", [
    (1, 1, 0), (1, 1, 2), (2, 1, 1), (2, 1, 3), (2, 2, 0), (2, 2, 2), (3, 4, 5), (0, 3, 3),
    (6, 5, 9), (8, 8, 8),
])
def test_three_edge_basis_is_the_coefficient_over_sqrt_dimension_to_the_bit(j1, j2, j, cache_dir):
    spec = CGSpec.from_edges([Edge.incoming(Spin(j1)), Edge.incoming(Spin(j2)),
                              Edge.outgoing(Spin(j))])
    basis = zelqua.canonical_basis(spec)
    want = np.array([[[cg(j1, 2 * i1 - j1, j2, 2 * i2 - j2, j, 2 * i - j) / math.sqrt(j + 1)
                       for i in range(j + 1)] for i2 in range(j2 + 1)] for i1 in range(j1 + 1)])
    assert basis[..., 0].tobytes() == np.ascontiguousarray(want).tobytes()
