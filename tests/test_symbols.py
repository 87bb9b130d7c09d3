"""compute_rsymbol and compute_xsymbol: values against plain NumPy contractions, validation
order and messages, argument handling."""
import multiprocessing
import sqlite3
from contextlib import closing

import numpy as np
import pytest

import zelqua
from symbols_support import (canonical_spec, reference_rsymbol, reference_xsymbol, spec_of,
                             xsymbol_of)

HALF_IN = [(1, 1)] * 4


# ---------------------------------------------------------------------------------- R-symbol

def test_rsymbol_docstring_example(cache_dir):
    r, permuted = zelqua.compute_rsymbol(spec_of(*HALF_IN), [1, 0, 2, 3])
    assert r.shape == (2, 2) and r.dtype == np.float64 and type(r) is np.ndarray
    assert permuted.get_spins() == [1, 1, 1, 1]


RSYMBOL_CASES = [
    ([(1, 1), (1, 1), (1, 1), (1, 1)], [1, 0, 2, 3]),
    ([(1, 1), (1, 1), (1, 1), (1, 1)], [3, 2, 1, 0]),
    ([(1, 1), (1, -1), (2, 1)], [2, 0, 1]),
    ([(2, 1), (2, 1), (2, -1), (2, 1)], [0, 2, 1, 3]),
    ([(1, 1), (2, -1), (3, 1), (2, -1)], [3, 1, 0, 2]),
    ([(2, 1), (1, 1), (1, -1)], [0, 1, 2]),
    ([(1, 1), (1, 1), (1, 1), (1, 1), (1, 1), (1, -1)], [5, 1, 2, 0, 4, 3]),
]


@pytest.mark.parametrize("edges, permutation", RSYMBOL_CASES)
def test_rsymbol_matches_numpy_and_is_orthogonal(cache_dir, edges, permutation):
    spec = spec_of(*edges)
    r, permuted = zelqua.compute_rsymbol(spec, permutation)
    assert permuted.edges == [spec.edges[p] for p in permutation]
    b = zelqua.canonical_basis(spec)
    p = zelqua.canonical_basis(permuted)
    np.testing.assert_allclose(r, reference_rsymbol(b, p, permutation), atol=1e-13)
    assert r.shape == (spec.om_dimension(), permuted.om_dimension())
    np.testing.assert_allclose(r @ r.T, np.eye(r.shape[0]), atol=1e-12)


def test_identity_permutation_gives_the_identity(cache_dir):
    spec = canonical_spec(2, 2, 2, 2)
    r, permuted = zelqua.compute_rsymbol(spec, (0, 1, 2, 3))
    assert permuted == spec
    np.testing.assert_allclose(r, np.eye(3), atol=1e-13)


@pytest.mark.parametrize("permutation, error", [
    ("1023", TypeError), ({1, 0, 2, 3}, TypeError), ([1.0, 0, 2, 3], TypeError),
    ([-1, 0, 2, 3], OverflowError), ([2**64, 0, 2, 3], OverflowError),
])
def test_rsymbol_argument_conversion(cache_dir, permutation, error):
    with pytest.raises(error) as info:
        zelqua.compute_rsymbol(spec_of(*HALF_IN), permutation)
    if error is TypeError:
        assert str(info.value).startswith("argument 'permutation': ")
        assert isinstance(info.value.__cause__, TypeError)


def test_rsymbol_keywords_and_argument_order(cache_dir):
    r, _ = zelqua.compute_rsymbol(permutation=[1, 0, 2, 3], spec=spec_of(*HALF_IN))
    assert r.shape == (2, 2)
    with pytest.raises(TypeError, match="argument 'spec'"):
        zelqua.compute_rsymbol(1, "bad")


# ---------------------------------------------------------------------------------- X-symbol

A_DOC = [(1, 1), (1, 1), (2, -1)]
B_DOC = [(2, 1), (1, -1), (1, -1)]


def test_xsymbol_docstring_example(cache_dir):
    x, spec_c = zelqua.compute_xsymbol(spec_of(*A_DOC), spec_of(*B_DOC), zelqua.Contraction([2], [0]))
    assert x.shape == (1, 1, 2) and x.dtype == np.float64
    assert spec_c.get_spins() == [1, 1, 1, 1]
    assert spec_c.get_directions() == [1, 1, -1, -1]


XSYMBOL_CASES = [
    (A_DOC, B_DOC, [2], [0]),
    (A_DOC, B_DOC, [], []),
    (A_DOC, B_DOC, [0, 2], [1, 0]),
    ([(1, 1), (1, 1), (2, 1)], [(2, 1), (1, 1), (1, 1)], [2], [0]),  # both incoming
    ([(2, 1), (1, 1), (1, 1), (2, -1)], [(2, 1), (1, -1), (1, 1), (2, -1)], [3, 1], [0, 1]),
    ([(1, 1), (1, 1), (1, 1), (1, -1)], [(1, 1), (1, 1), (2, -1)], [1, 0], [0, 1]),
    ([(2, 1), (1, 1), (3, -1)], [(3, 1), (2, -1), (1, -1)], [2], [0]),
]


@pytest.mark.parametrize("a, b, axes_a, axes_b", XSYMBOL_CASES)
def test_xsymbol_matches_numpy(cache_dir, a, b, axes_a, axes_b):
    spec_a, spec_b = spec_of(*a), spec_of(*b)
    x, spec_c = zelqua.compute_xsymbol(spec_a, spec_b, zelqua.Contraction(axes_a, axes_b))
    free = [e for i, e in enumerate(spec_a.edges) if i not in axes_a] + \
           [e for i, e in enumerate(spec_b.edges) if i not in axes_b]
    assert spec_c.edges == free
    assert x.shape == (spec_a.om_dimension(), spec_b.om_dimension(), spec_c.om_dimension())
    expected = reference_xsymbol(zelqua.canonical_basis(spec_a), zelqua.canonical_basis(spec_b),
                                 zelqua.canonical_basis(spec_c), axes_a, axes_b)
    np.testing.assert_allclose(x, expected, atol=1e-13)


def test_reordering_pairs_changes_nothing_but_rounding(cache_dir):
    a = spec_of((2, 1), (1, 1), (1, 1), (2, -1))
    b = spec_of((2, 1), (1, -1), (1, 1), (2, -1))
    x1, c1 = zelqua.compute_xsymbol(a, b, zelqua.Contraction([3, 1], [0, 1]))
    x2, c2 = zelqua.compute_xsymbol(a, b, zelqua.Contraction([1, 3], [1, 0]))
    assert c1 == c2
    np.testing.assert_allclose(x1, x2, atol=1e-14)


def test_contracting_every_edge_fails_on_the_empty_result(cache_dir):
    a = spec_of((1, 1), (1, -1))
    with pytest.raises(ValueError, match=r"Cannot build canonical basis with 0 external edges"):
        zelqua.compute_xsymbol(a, a, zelqua.Contraction([0, 1], [1, 0]))


# ---------------------------------------------------------------------------------- Refusals

# How each refusal of the two symbols reaches Python: exception class and exact message, with
# nothing stored and nothing written to stderr. The order of the checks, case by case, is tested
# on the core (tests/cpp/test_symbols.cpp).
SYMBOL_REFUSALS = [
    (lambda: zelqua.compute_rsymbol(spec_of(*HALF_IN), [0, 1, 2]), ValueError,
     "Invalid CGSpec: Permutation length 3 does not match number of external edges 4"),
    (lambda: zelqua.compute_rsymbol(spec_of(*HALF_IN), [0, 4, 1, 2]), ValueError,
     "Invalid CGSpec: Permutation index 4 out of range (max 3)"),
    (lambda: zelqua.compute_rsymbol(spec_of(*HALF_IN), [0, 0, 1, 2]), ValueError,
     "Invalid CGSpec: Permutation index 0 appears more than once"),
    (lambda: zelqua.compute_rsymbol(spec_of((1, 1)), [0]), ValueError,
     "Invalid CGSpec: Cannot build canonical basis with 1 external edges (minimum is 2)"),
    (lambda: zelqua.compute_xsymbol(spec_of(*A_DOC), spec_of(*B_DOC), zelqua.Contraction([5], [0])),
     RuntimeError, "Zelqua error: Edge index 5 out of bounds (number of edges: 3)"),
    (lambda: zelqua.compute_xsymbol(spec_of(*A_DOC), spec_of(*B_DOC), zelqua.Contraction([0], [0])),
     RuntimeError, "Zelqua error: Incompatible edge spins for contraction: J1=1, J2=2"),
    (lambda: zelqua.compute_xsymbol(spec_of(*A_DOC), spec_of(*B_DOC),
                                    zelqua.Contraction([2, 2], [0, 0])),
     ValueError, "Invalid contraction: axes_a names edge 2 more than once"),
    (lambda: zelqua.compute_xsymbol(spec_of(*A_DOC), spec_of(*B_DOC),
                                    zelqua.Contraction([0, 1], [1, 1])),
     ValueError, "Invalid contraction: axes_b names edge 1 more than once"),
]


@pytest.mark.parametrize("call, exc, message", SYMBOL_REFUSALS)
def test_symbol_refusals_map_to_exceptions(cache_dir, capfd, call, exc, message):
    with pytest.raises(exc) as info:
        call()
    assert type(info.value) is exc
    assert info.value.args == (message,)
    assert not cache_dir.exists()
    assert capfd.readouterr() == ("", "")


def test_bad_contractions_reach_a_pool_worker_as_value_errors(cache_dir):
    """A worker given a bad contraction sends ValueError back and stays alive: before, the
    internal failure killed it and the pool waited for ever."""
    with multiprocessing.get_context("spawn").Pool(1) as pool:
        unequal = pool.apply_async(xsymbol_of, (A_DOC, B_DOC, [0, 1], [0]))
        repeated = pool.apply_async(xsymbol_of, (A_DOC, B_DOC, [2, 2], [0, 0]))
        with pytest.raises(ValueError, match="^Invalid contraction: axes_a and axes_b must have"):
            unequal.get(timeout=120)
        with pytest.raises(ValueError, match="^Invalid contraction: axes_a names edge 2"):
            repeated.get(timeout=120)
        assert not cache_dir.exists()
        # The same worker serves the next task.
        x, _ = pool.apply_async(xsymbol_of, (A_DOC, B_DOC, [2], [0])).get(timeout=120)
    assert x.shape == (1, 1, 2)
    with closing(sqlite3.connect(cache_dir / "cgbasis.db")) as db:
        assert db.execute("SELECT COUNT(*) FROM cgbasis").fetchone() == (3,)


def test_xsymbol_arguments(cache_dir):
    a, b = spec_of(*A_DOC), spec_of(*B_DOC)
    x, _ = zelqua.compute_xsymbol(spec_a=a, spec_b=b, contraction=zelqua.Contraction([2], [0]))
    assert x.shape == (1, 1, 2)
    with pytest.raises(TypeError, match="argument 'contraction'"):
        zelqua.compute_xsymbol(a, b, [[2], [0]])
    with pytest.raises(TypeError, match="argument 'spec_a'"):
        zelqua.compute_xsymbol(1, 2, 3)
