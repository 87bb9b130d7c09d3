"""OM labels: CGSpec.om_configurations against the fusion tree the basis actually holds."""
import numpy as np
import pytest

import zelqua
from zelqua import CGSpec, Edge, Spin

from symbols_support import canonical_spec


@pytest.mark.parametrize("spins, expected", [
    ([], [()]),
    ([5], [()]),
    ([1, 2], [()]),          # two edges: always the single empty configuration
    ([1, 1, 2], [(2,)]),
    ([2, 0, 2], [(2,)]),
    ([1, 1, 1, 1], [(0, 1), (2, 1)]),
    ([2, 2, 2, 2], [(0, 2), (2, 2), (4, 2)]),
    ([1, 1, 1, 1, 1, 1], [(0, 1, 0, 1), (0, 1, 2, 1), (2, 1, 0, 1), (2, 1, 2, 1), (2, 3, 2, 1)]),
])
def test_labels_of_known_specs(spins, expected):
    spec = CGSpec.from_edges([Edge.incoming(Spin(j)) for j in spins])
    labels = spec.om_configurations()
    assert labels == expected
    assert type(labels) is list and all(type(c) is tuple for c in labels)
    assert all(type(s) is int for c in labels for s in c)
    assert len(labels) == spec.om_dimension()
    assert labels == sorted(labels)


def test_labels_do_not_depend_on_directions_and_are_fresh_lists():
    spec = canonical_spec(2, 2, 2, 2)
    flipped = spec.with_inverted_axes([0, 3])
    assert flipped.om_configurations() == spec.om_configurations()
    assert spec.om_configurations() is not spec.om_configurations()
    spec.om_configurations().clear()
    assert len(spec.om_configurations()) == 3


def spin_ops(j):
    """S_z, S_+ and S_- for doubled spin j in the index basis of every axis (m = i - j/2)."""
    ms = np.arange(j + 1) - j / 2
    sz = np.diag(ms)
    sp = np.zeros((j + 1, j + 1))
    for i, m in enumerate(ms[:-1]):
        sp[i + 1, i] = np.sqrt(j / 2 * (j / 2 + 1) - m * (m + 1))
    return sz, sp, sp.T


def apply(op, t, axis):
    return np.moveaxis(np.tensordot(op, t, axes=([1], [axis])), 0, axis)


def total_spin_squared(t, spins, axes):
    """(S_a + S_b + ...)^2 applied to t, the spins of the listed axes summed."""
    def total(which):
        return lambda v: sum(apply(spin_ops(spins[a])[which], v, a) for a in axes)
    sz, sp, sm = total(0), total(1), total(2)
    return sz(sz(t)) + 0.5 * (sp(sm(t)) + sm(sp(t)))


@pytest.mark.parametrize("spins", [
    [1, 1, 1, 1],
    [2, 2, 2, 2],
    [1, 2, 3, 2],
    [2, 1, 1, 2, 2],
    [1, 1, 1, 1, 1, 1],
])
def test_labels_are_the_internal_spins_of_each_basis_column(spins, cache_dir):
    # Internal spin k of configuration a is the total spin of edges 0 .. k+1 in column a.
    spec = canonical_spec(*spins)
    basis = zelqua.canonical_basis(spec)
    labels = spec.om_configurations()
    assert basis.shape[-1] == len(labels)
    for a, config in enumerate(labels):
        column = basis[..., a]
        for k, internal in enumerate(config):
            s = internal / 2
            got = total_spin_squared(column, spins, range(k + 2))
            np.testing.assert_allclose(got, s * (s + 1) * column, atol=1e-12)


@pytest.mark.parametrize("spins", [[1, 1, 1, 1], [2, 2, 2, 2], [3, 3, 2, 2], [2, 2, 1, 1, 2]])
def test_swapping_the_first_two_edges_is_diagonal_in_the_labels(spins, cache_dir):
    # Exchanging the two legs coupled first multiplies column a by (-1)^(j0 + j1 - a_1).
    spec = canonical_spec(*spins)
    r, permuted = zelqua.compute_rsymbol(spec, [1, 0] + list(range(2, len(spins))))
    labels = spec.om_configurations()
    assert permuted.om_configurations() == labels
    signs = [(-1) ** ((spins[0] + spins[1] - config[0]) // 2) for config in labels]
    np.testing.assert_allclose(r, np.diag(signs), atol=1e-12)


def test_documented_in_the_house_layout():
    method = CGSpec.om_configurations
    assert method.__text_signature__ == "($self)"
    assert method.__doc__.startswith(
        "Get the OM configurations, in the order of the basis's last axis.\n")
    assert "\nReturns\n-------\nlist[tuple[int, ...]]\n" in method.__doc__
