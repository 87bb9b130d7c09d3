"""R- and X-symbols agree with their dense definition, NumPy's tensordot of the canonical bases
that canonical_basis returns, over random specs, directions, permutations and contractions; and
an X-symbol that cannot be held is refused before any basis is built."""
import sqlite3
from contextlib import closing

import numpy as np
import pytest
from hypothesis import HealthCheck, assume, given, settings, strategies as st

import zelqua
from symbols_support import reference_rsymbol, reference_xsymbol, spec_of

SETTINGS = settings(max_examples=80, deadline=None,
                    suppress_health_check=[HealthCheck.function_scoped_fixture])


def couplings(spins):
    """Doubled totals that the spins can couple to, left to right."""
    totals = {spins[0]}
    for s in spins[1:]:
        totals = {t for a in totals for t in range(abs(a - s), a + s + 1, 2)}
    return sorted(totals)


@st.composite
def specs(draw, min_edges=2, max_edges=5, max_spin=3):
    n = draw(st.integers(min_edges, max_edges))
    spins = draw(st.lists(st.integers(0, max_spin), min_size=n - 1, max_size=n - 1))
    spins.append(draw(st.sampled_from(couplings(spins))))
    signs = draw(st.lists(st.sampled_from([1, -1]), min_size=n, max_size=n))
    return spec_of(*zip(spins, signs))


def assert_dense_agreement(got, expected):
    scale = max(1.0, float(np.abs(expected).max(initial=0.0)))
    np.testing.assert_allclose(got, expected, rtol=1e-13, atol=1e-13 * scale)


@SETTINGS
@given(data=st.data())
def test_rsymbol_matches_the_dense_contraction(cache_dir, data):
    spec = data.draw(specs())
    permutation = data.draw(st.permutations(range(spec.num_external())))
    r, permuted = zelqua.compute_rsymbol(spec, permutation)
    expected = reference_rsymbol(zelqua.canonical_basis(spec), zelqua.canonical_basis(permuted),
                                 permutation)
    assert r.shape == expected.shape
    assert_dense_agreement(r, expected)


@st.composite
def contractions(draw):
    """Two specs and pairs of edges of equal spin, each edge in at most one pair."""
    a = draw(specs(max_spin=2))
    b = draw(specs(max_spin=2))
    candidates = [(i, j) for i, ea in enumerate(a.edges) for j, eb in enumerate(b.edges)
                  if ea.j == eb.j]
    pairs = []
    for i, j in draw(st.permutations(candidates)):
        if all(i != p and j != q for p, q in pairs) and draw(st.booleans()):
            pairs.append((i, j))
    return a, b, [i for i, _ in pairs], [j for _, j in pairs]


@SETTINGS
@given(case=contractions())
def test_xsymbol_matches_the_dense_contractions(cache_dir, case):
    a, b, axes_a, axes_b = case
    free = [e for i, e in enumerate(a.edges) if i not in axes_a] + \
           [e for i, e in enumerate(b.edges) if i not in axes_b]
    # C must have a basis: at least two edges, of equal spins when there are two, and a
    # coupling to spin 0; and stay small enough for the dense reference.
    assume(2 <= len(free) <= 6 and (len(free) > 2 or free[0].j == free[1].j))
    try:
        zelqua.CGSpec.from_edges(free)
    except ValueError:
        assume(False)
    x, spec_c = zelqua.compute_xsymbol(a, b, zelqua.Contraction(axes_a, axes_b))
    expected = reference_xsymbol(zelqua.canonical_basis(a), zelqua.canonical_basis(b),
                                 zelqua.canonical_basis(spec_c), axes_a, axes_b)
    assert x.shape == expected.shape
    assert_dense_agreement(x, expected)


def test_results_are_identical_run_to_run(cache_dir):
    a = spec_of((2, 1), (3, -1), (1, 1), (2, 1), (2, -1))
    b = spec_of((2, 1), (1, -1), (3, 1), (2, -1))
    contraction = zelqua.Contraction([3, 1, 2], [0, 2, 1])
    first = zelqua.compute_xsymbol(a, b, contraction)[0]
    r_first = zelqua.compute_rsymbol(a, [4, 2, 0, 3, 1])[0]
    for _ in range(3):
        assert zelqua.compute_xsymbol(a, b, contraction)[0].tobytes() == first.tobytes()
        assert zelqua.compute_rsymbol(a, [4, 2, 0, 3, 1])[0].tobytes() == r_first.tobytes()


def rows(db_path):
    if not db_path.exists():
        return 0
    with closing(sqlite3.connect(db_path)) as db:
        return db.execute("SELECT COUNT(*) FROM cgbasis").fetchone()[0]


HALF_14 = [(1, 1)] * 13 + [(1, -1)]


def test_xsymbol_past_the_basis_limit_is_recoupled_and_stores_nothing(cache_dir):
    # A and B hold 322 * 322 * 643 elements each, within the limit; C's basis is far beyond it.
    a, b = [(321, 1), (321, 1), (642, -1)], [(642, 1), (321, -1), (321, -1)]
    x, c = zelqua.compute_xsymbol(spec_of(*a), spec_of(*b), zelqua.Contraction([2], [0]))
    assert x.shape == (1, 1, 322) and c.get_spins() == [321] * 4
    assert rows(cache_dir / "cgbasis.db") == 0


@pytest.mark.parametrize("a, b, axes_a, axes_b, what", [
    # Every basis holds 2^14 * 429 elements; the three OM dimensions of 429 multiply beyond it.
    (HALF_14, HALF_14, list(range(7, 14)), list(range(7)),
     r"X-symbol result of shape \[429, 429, 429\] has 78953589 elements"),
])
def test_xsymbol_that_cannot_be_held_is_refused_before_any_basis(cache_dir, a, b, axes_a, axes_b,
                                                                 what):
    with pytest.raises(ValueError, match=r"^Invalid CGSpec: " + what +
                       r", more than the limit of 67108864$"):
        zelqua.compute_xsymbol(spec_of(*a), spec_of(*b), zelqua.Contraction(axes_a, axes_b))
    assert rows(cache_dir / "cgbasis.db") == 0
