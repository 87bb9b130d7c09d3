"""recoupled_rsymbol / recoupled_xsymbol: the dense route's results (to rounding) and errors on
a seeded table of random specs; beyond the basis size limit, the identities R-symbols and
X-symbols obey, and compute_rsymbol / compute_xsymbol returning them instead of refusing."""
import math
import random

import numpy as np
import pytest

import zelqua
from symbols_support import spec_of

TOL = 1e-13
# Dense bases up to this many elements in the table, so that it runs in seconds.
MAX_TABLE_BASIS = 60_000


def basis_elements(spins, om):
    return math.prod(s + 1 for s in spins) * om


def random_spec(rng, n, top=8):
    for _ in range(200):
        spins = [rng.choice([0, 1, 1, 2, 2, 3, 4, 5, 6, 7, 8][: top + 3]) for _ in range(n)]
        signs = [rng.choice([1, -1]) for _ in range(n)]
        try:
            spec = spec_of(*zip(spins, signs))
        except ValueError:
            continue
        if basis_elements(spins, spec.om_dimension()) <= MAX_TABLE_BASIS:
            return spec
    return spec_of((1, 1), (1, -1))


def outcome(fn, *args):
    """(array, spec) or (exception type, message)."""
    try:
        return fn(*args)
    except (ValueError, RuntimeError) as e:
        return type(e), str(e)


def assert_same(dense, recoupled):
    if isinstance(dense[0], type) or isinstance(recoupled[0], type):
        assert dense == recoupled if isinstance(dense[0], type) else False, (dense, recoupled)
        return
    assert recoupled[1] == dense[1]
    assert recoupled[0].shape == dense[0].shape and recoupled[0].dtype == np.float64
    if dense[0].size:
        assert np.max(np.abs(recoupled[0] - dense[0])) <= TOL


def r_cases(seed, count):
    rng = random.Random(seed)
    cases = []
    for _ in range(count):
        n = rng.randint(2, 7)
        spec = random_spec(rng, n)
        perm = list(range(n))
        rng.shuffle(perm)
        cases.append((spec, perm))
    # The permutation and basis errors, in the dense route's order.
    four = spec_of((1, 1), (1, 1), (1, 1), (1, 1))
    cases += [(four, [0, 1, 2]), (four, [0, 4, 1, 2]), (four, [0, 0, 1, 2]), (four, [5, 5, 1, 2]),
              (four, [1, 1, 9, 0]), (spec_of((1, 1)), [0]), (spec_of(), []),
              (spec_of((1, 1), (2, -1)), [1, 0]), (spec_of((2, -1), (2, 1)), [1, 0])]
    return cases


@pytest.mark.parametrize("seed", range(4))
def test_rsymbol_table_matches_the_dense_route(seed, cache_dir):
    for spec, perm in r_cases(seed, 60):
        assert_same(outcome(zelqua.compute_rsymbol, spec, perm),
                    outcome(zelqua.recoupled_rsymbol, spec, perm))


def x_cases(seed, count):
    rng = random.Random(1000 + seed)
    cases = []
    while len(cases) < count:
        na, nb = rng.randint(2, 5), rng.randint(2, 5)
        a = random_spec(rng, na)
        k = rng.randint(0, min(na, nb))
        axes_a = rng.sample(range(na), k)
        axes_b = rng.sample(range(nb), k)
        spins_b = [rng.choice([0, 1, 2, 3, 4]) for _ in range(nb)]
        for i, j in zip(axes_a, axes_b):
            spins_b[j] = a.get_spins()[i]
        try:
            b = spec_of(*[(s, rng.choice([1, -1])) for s in spins_b])
        except ValueError:
            continue
        c_spins = [s for i, s in enumerate(a.get_spins()) if i not in axes_a] + \
            [s for i, s in enumerate(b.get_spins()) if i not in axes_b]
        if basis_elements(b.get_spins(), b.om_dimension()) > MAX_TABLE_BASIS or \
                math.prod(s + 1 for s in c_spins) * 50 > MAX_TABLE_BASIS:
            continue
        cases.append((a, b, zelqua.Contraction(axes_a, axes_b)))
    half = spec_of((1, 1), (1, 1), (2, -1))
    other = spec_of((2, 1), (1, -1), (1, -1))
    cases += [(half, other, zelqua.Contraction([5], [0])),          # index out of range
              (half, other, zelqua.Contraction([0], [7])),
              (half, other, zelqua.Contraction([0], [0])),          # incompatible spins
              (half, other, zelqua.Contraction([0, 0], [1, 2])),    # repeated axis
              (half, half, zelqua.Contraction([0, 1, 2], [0, 1, 2])),  # C has no edges
              (half, other, zelqua.Contraction([1, 2], [2, 0])),    # C of one edge
              (half, other, zelqua.Contraction([], [])),            # empty contraction
              (half, other, zelqua.Contraction([2], [0])),
              (half, spec_of((2, -1), (1, -1), (1, -1)), zelqua.Contraction([2], [0]))]
    return cases


@pytest.mark.parametrize("seed", range(4))
def test_xsymbol_table_matches_the_dense_route(seed, cache_dir):
    for a, b, c in x_cases(seed, 60):
        assert_same(outcome(zelqua.compute_xsymbol, a, b, c),
                    outcome(zelqua.recoupled_xsymbol, a, b, c))


def test_the_table_covers_same_direction_mixed_and_empty_contractions():
    kinds = set()
    for seed in range(4):
        for a, b, c in x_cases(seed, 60)[:60]:   # the random ones
            da, db = a.get_directions(), b.get_directions()
            for i, j in zip(c.axes_a, c.axes_b):
                kinds.add("same" if da[i] == db[j] else "mixed")
            if not c.axes_a:
                kinds.add("empty")
    assert kinds == {"same", "mixed", "empty"}


def test_recoupled_symbols_touch_no_cache(cache_dir):
    spec = spec_of((2, 1), (2, 1), (2, 1), (2, -1))
    zelqua.recoupled_rsymbol(spec, [3, 1, 0, 2])
    zelqua.recoupled_xsymbol(spec, spec, zelqua.Contraction([3], [0]))
    assert not cache_dir.exists()


def test_results_are_identical_run_to_run():
    spec = spec_of(*[(2, 1)] * 7, (2, -1))
    r1, _ = zelqua.recoupled_rsymbol(spec, list(range(8))[::-1])
    zelqua.clear_memory()
    r2, _ = zelqua.recoupled_rsymbol(spec, list(range(8))[::-1])
    assert r1.tobytes() == r2.tobytes()


# ---- Beyond the basis size limit

def big_spec(spin, n, last_out=True):
    return spec_of(*[(spin, 1)] * (n - 1), (spin, -1 if last_out else 1))


@pytest.mark.parametrize("spec", [big_spec(40, 4), big_spec(61, 4, last_out=False),
                                  spec_of((60, 1), (41, -1), (59, 1), (40, -1)),
                                  big_spec(2, 11)], ids=["4x20", "4x61/2", "mixed", "11x1"])
def test_beyond_the_limit_r_is_orthogonal_and_composes(spec, cache_dir):
    n = spec.num_external()
    rng = random.Random(n)
    sigma, tau = list(range(n)), list(range(n))
    rng.shuffle(sigma)
    rng.shuffle(tau)
    if n > 6:   # keep the large case to one product of three
        sigma = [1, 0] + list(range(2, n))
        tau = list(range(n))[::-1]
    r_s, spec_s = zelqua.compute_rsymbol(spec, sigma)
    assert np.max(np.abs(r_s @ r_s.T - np.eye(len(r_s)))) <= 1e-13
    r_t, spec_st = zelqua.compute_rsymbol(spec_s, tau)
    # spec_st edge i is spec_s edge tau[i], which is spec edge sigma[tau[i]].
    r_st, spec_direct = zelqua.recoupled_rsymbol(spec, [sigma[t] for t in tau])
    assert spec_direct == spec_st
    assert np.max(np.abs(r_s @ r_t - r_st)) <= 1e-13
    assert not cache_dir.exists()   # nothing stored
    with pytest.raises(ValueError, match="more than the limit"):
        zelqua.canonical_basis(spec)


def test_beyond_the_limit_x_of_the_example_pair(cache_dir):
    mid, big = zelqua.Spin(321), zelqua.Spin(642)
    a = zelqua.CGSpec.from_edges([zelqua.Edge.incoming(mid), zelqua.Edge.incoming(mid),
                                  zelqua.Edge.outgoing(big)])
    b = zelqua.CGSpec.from_edges([zelqua.Edge.incoming(big), zelqua.Edge.outgoing(mid),
                                  zelqua.Edge.outgoing(mid)])
    x, c = zelqua.compute_xsymbol(a, b, zelqua.Contraction([2], [0]))
    assert x.shape == (1, 1, 322) and c.get_spins() == [321] * 4
    # Only the column whose internal spin is the contracted 642 meets A and B.
    want = np.zeros(322)
    want[-1] = 1 / math.sqrt(643)
    assert np.max(np.abs(x[0, 0] - want)) <= 1e-16
    assert not cache_dir.exists()


def test_beyond_the_limit_x_is_associative(cache_dir):
    # (A B) D and A (B D) leave the free edges in the same order, so their X-symbols chain.
    j = 40
    a = spec_of((j, 1), (j, 1), (j, -1))
    b = spec_of((j, 1), (j, -1), (j, -1))
    d = spec_of((j, 1), (j, -1), (j, -1))
    x_ab, ab = zelqua.compute_xsymbol(a, b, zelqua.Contraction([2], [0]))
    x_abd, e1 = zelqua.compute_xsymbol(ab, d, zelqua.Contraction([3], [0]))
    x_bd, bd = zelqua.compute_xsymbol(b, d, zelqua.Contraction([2], [0]))
    x_a_bd, e2 = zelqua.compute_xsymbol(a, bd, zelqua.Contraction([2], [0]))
    assert e1 == e2
    with pytest.raises(ValueError, match="more than the limit"):
        zelqua.canonical_basis(e1)
    left = np.einsum("abc,cde->abde", x_ab, x_abd)
    right = np.einsum("bdf,afe->abde", x_bd, x_a_bd)
    assert np.max(np.abs(left - right)) <= 1e-13
    assert np.max(np.abs(left)) > 0.01


def test_only_an_output_too_large_to_hold_is_refused():
    spec = big_spec(2, 13)   # om 11931: the R-symbol alone has 1.4e8 elements
    with pytest.raises(ValueError) as info:
        zelqua.recoupled_rsymbol(spec, list(range(13))[::-1])
    assert str(info.value).startswith("Invalid CGSpec: R-symbol result of shape [")


def test_new_names_are_module_attributes_outside_all():
    for name in ("recoupled_rsymbol", "recoupled_xsymbol"):
        assert callable(getattr(zelqua, name)) and name not in zelqua.__all__
