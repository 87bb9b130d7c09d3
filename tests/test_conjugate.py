"""compute_conjugate and fs_phase_for_spin from Python."""
import numpy as np
import pytest
from hypothesis import given, strategies as st

import zelqua
from zelqua import CGSpec, Edge, Spin, compute_conjugate, fs_phase_for_spin
from symbols_support import flip_phase, spec_of


@pytest.mark.parametrize("doubled, phase", [
    (0, 1.0), (1, -1.0), (2, 1.0), (3, -1.0), (2**31 - 2, 1.0), (2**31 - 1, -1.0),
])
def test_fs_phase_for_spin(doubled, phase):
    got = fs_phase_for_spin(Spin(doubled))
    assert type(got) is float
    assert got == phase
    assert fs_phase_for_spin(spin=Spin(doubled)) == phase


# (edges as (doubled spin, sign), expected phase)
CONJUGATE = [
    ([(1, 1), (1, 1), (2, -1)], 1.0),                 # canonical directions
    ([(1, -1), (1, 1), (2, -1)], -1.0),               # position 0 differs, spin 1/2
    ([(1, 1), (1, 1), (2, 1)], 1.0),                  # last differs, integer spin
    ([(1, -1)] * 4, -1.0),                            # positions 0, 1, 2 differ
    ([(1, -1), (1, -1), (1, 1), (1, -1)], 1.0),       # two half-integer differences
    ([(1, 1)] * 4, -1.0),                             # only the last differs
    ([(1, 1)], -1.0),
    ([(1, -1)], 1.0),
    ([(2, 1)], 1.0),
    ([], 1.0),
    ([(1, -1), (1, 1)], 1.0),
    ([(1, -1), (1, -1)], -1.0),
    ([(1, 1), (1, 1)], -1.0),
    ([(3, 1), (1, 1), (2, 1), (4, -1)], 1.0),
    ([(3, -1), (1, -1), (2, -1), (4, 1)], 1.0),
    ([(3, 1), (2, -1), (1, 1), (4, 1)], 1.0),
    ([(3, -1), (2, 1), (1, 1), (4, -1)], -1.0),
]


@pytest.mark.parametrize("edges, phase", CONJUGATE)
def test_compute_conjugate(edges, phase):
    spec = spec_of(*edges)
    before = (spec.get_spins(), spec.get_directions(), hash(spec))
    result = compute_conjugate(spec)
    assert type(result) is tuple and len(result) == 2
    got_phase, conj = result
    assert type(got_phase) is float and got_phase == phase
    assert type(conj) is CGSpec
    assert conj.get_spins() == spec.get_spins()
    assert conj.get_directions() == [-s for s in spec.get_directions()]
    assert conj.om_dimension() == spec.om_dimension()
    assert conj == spec.with_inverted_axes(range(spec.num_external()))
    assert (spec.get_spins(), spec.get_directions(), hash(spec)) == before
    # Conjugating the conjugate gives the original CGSpec back.
    assert compute_conjugate(spec=conj)[1] == spec


def test_docstring_example():
    j_half = Spin(1)
    spec = CGSpec.from_edges([Edge.incoming(j_half), Edge.incoming(j_half), Edge.outgoing(Spin(2))])
    phase, conj = compute_conjugate(spec)
    assert phase == 1.0
    assert conj.get_spins() == [1, 1, 2]
    assert conj.get_directions() == [-1, -1, 1]
    assert repr(conj) == "CGSpec(num_external=3, om_dim=1)"


def spec_cases():
    """Coupling spin lists with random directions: pairs of equal spins and spin-0 padding."""
    pairs = st.lists(st.integers(0, 3), min_size=1, max_size=3).map(
        lambda js: [j for j in js for _ in range(2)])
    return pairs.flatmap(lambda spins: st.tuples(
        st.just(spins), st.lists(st.sampled_from([1, -1]), min_size=len(spins),
                                 max_size=len(spins))))


@pytest.fixture(scope="module")
def shared_cache(tmp_path_factory):
    with pytest.MonkeyPatch.context() as patch:
        patch.setenv("ZELQUA_CACHE_PATH", str(tmp_path_factory.mktemp("cache")))
        yield


@given(spec_cases())
def test_flipping_every_edge_of_a_basis_gives_phase_times_the_conjugate_basis(shared_cache, case):
    """The phase is what makes conjugation consistent with the bases: reversing every edge axis
    of a basis with its direction phase gives phase x the basis of the conjugate."""
    spins, signs = case
    spec = spec_of(*zip(spins, signs))
    phase, conj = compute_conjugate(spec)
    assert conj.get_directions() == [-s for s in signs]
    flipped = zelqua.canonical_basis(spec)
    for axis in range(len(spins)):
        flipped = flip_phase(flipped, axis)
    np.testing.assert_array_equal(flipped * phase, zelqua.canonical_basis(conj))


@pytest.mark.parametrize("call, name", [
    (lambda: compute_conjugate(1), "spec"),
    (lambda: compute_conjugate(None), "spec"),
    (lambda: compute_conjugate([Edge.incoming(Spin(1))]), "spec"),
    (lambda: fs_phase_for_spin(1), "spin"),
    (lambda: fs_phase_for_spin(Edge.incoming(Spin(1))), "spin"),
])
def test_wrong_argument_types(call, name):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value).startswith(f"argument '{name}': ")
    assert isinstance(info.value.__cause__, TypeError)


def test_fs_phase_refusal_names_the_spin_class():
    with pytest.raises(TypeError) as info:
        fs_phase_for_spin(1)
    assert "Spin" in str(info.value.__cause__)
    assert "int" in str(info.value.__cause__)


COMPUTE_CONJUGATE_DOC = """\
Compute the conjugate CGSpec and the cumulated Frobenius-Schur phase.

The conjugated spec has all edge directions reversed. The cumulated FS
phase corrects for edges in the conjugated spec that differ from the
canonical conjugate pattern (first ``n-1`` edges Outgoing, last edge
Incoming). Each such differing edge contributes a factor of ``(-1)^{2j}``.

Parameters
----------
spec : CGSpec
    The CGSpec to conjugate.

Returns
-------
tuple[float, CGSpec]
    A tuple ``(phase, conj_spec)`` where ``phase`` is ``+1.0`` or ``-1.0``
    and ``conj_spec`` has the same spins as ``spec`` with all directions
    flipped.

Raises
------
ValueError
    If the conjugated edge configuration is invalid.

Examples
--------
>>> import zelqua
>>> j_half = zelqua.Spin(1)
>>> spec = zelqua.CGSpec.from_edges([
...     zelqua.Edge.incoming(j_half),
...     zelqua.Edge.incoming(j_half),
...     zelqua.Edge.outgoing(zelqua.Spin(2)),
... ])
>>> phase, conj = zelqua.compute_conjugate(spec)
>>> phase
1.0"""

FS_PHASE_DOC = """\
Return the Frobenius-Schur phase ``(-1)^{2j}`` for a single spin.

Parameters
----------
spin : Spin
    The spin quantum number.

Returns
-------
float
    ``+1.0`` for integer spins, ``-1.0`` for half-integer spins.

Examples
--------
>>> import zelqua
>>> zelqua.fs_phase_for_spin(zelqua.Spin(1))   # j=1/2, half-integer
-1.0
>>> zelqua.fs_phase_for_spin(zelqua.Spin(2))   # j=1, integer
1.0"""


@pytest.mark.parametrize("func, signature, text", [
    (zelqua.compute_conjugate, "(spec)", COMPUTE_CONJUGATE_DOC),
    (zelqua.fs_phase_for_spin, "(spin)", FS_PHASE_DOC),
])
def test_docstrings(func, signature, text):
    assert func.__text_signature__ == signature
    assert func.__doc__ == text
