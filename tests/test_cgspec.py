"""CGSpec from Python: construction, members, inversion, text form, hashing and documentation."""
import pytest
from hypothesis import given, strategies as st

from zelqua import CGSpec, Direction, Edge, Spin
from hashref import cgspec_image, py_hash
from symbols_support import spec_of

NO_COUPLING = ("Invalid CGSpec: Edge spins {} do not satisfy SU(2) angular momentum conservation."
               " Cannot construct valid fusion tree coupling to j=0. Common causes: an odd number"
               " of half-integer spins or incompatible spin values.")


# (spins, signs, om_dimension)
VALID = [
    ([], [], 1),
    ([1], [1], 1),
    ([5], [-1], 1),
    ([1, 4], [1, -1], 1),
    ([2147483647, 0], [-1, -1], 1),
    ([1, 1, 2], [1, 1, -1], 1),
    ([2, 2, 2], [1, -1, 1], 1),
    ([2, 0, 2], [1, 1, 1], 1),
    ([1, 1, 1, 1], [1, 1, 1, -1], 2),
    ([2, 2, 2, 2], [1, 1, 1, 1], 3),
    ([1, 1, 1, 1, 1, 1], [-1] * 6, 5),
    ([3, 1, 2, 2], [1, -1, 1, -1], 2),
]


@pytest.mark.parametrize("spins, signs, om_dimension", VALID)
def test_from_edges_members(spins, signs, om_dimension):
    spec = spec_of(*zip(spins, signs))
    assert type(spec) is CGSpec
    assert spec.num_external() == len(spins)
    assert spec.om_dimension() == om_dimension
    assert spec.get_spins() == spins
    assert spec.get_directions() == signs
    assert all(type(x) is int for x in spec.get_spins() + spec.get_directions())
    edges = spec.edges
    assert type(edges) is list and len(edges) == len(spins)
    for edge, j, s in zip(edges, spins, signs):
        assert type(edge) is Edge
        assert edge == (Edge.incoming if s > 0 else Edge.outgoing)(Spin(j))
    assert repr(spec) == str(spec) == f"CGSpec(num_external={len(spins)}, om_dim={om_dimension})"
    assert hash(spec) == py_hash(cgspec_image(spins, signs))


def test_edges_are_new_objects_each_time():
    spec = spec_of((1, 1), (1, 1), (2, -1))
    assert spec.edges[0] == spec.edges[0]
    assert spec.edges[0] is not spec.edges[0]
    assert spec.edges is not spec.edges
    got = spec.edges
    got.clear()
    assert spec.num_external() == 3
    spins = spec.get_spins()
    spins.append(4)
    assert spec.get_spins() == [1, 1, 2]


def test_from_edges_accepts_any_sequence_and_keyword():
    e = Edge.incoming(Spin(1))
    assert CGSpec.from_edges((e,)).num_external() == 1
    assert CGSpec.from_edges(edges=[e, e]).num_external() == 2
    source = [e, e]
    spec = CGSpec.from_edges(source)
    source.append(e)
    assert spec.num_external() == 2


@pytest.mark.parametrize("spins, listed", [
    ([1, 1, 1], '["1/2", "1/2", "1/2"]'),
    ([2, 2, 6], '["1", "1", "3"]'),
    ([0, 3, 4, 5, 1], '["0", "3/2", "2", "5/2", "1/2"]'),
    ([1, 1, 1, 1, 1], '["1/2", "1/2", "1/2", "1/2", "1/2"]'),
])
def test_from_edges_without_coupling(spins, listed):
    with pytest.raises(ValueError) as info:
        CGSpec.from_edges([Edge.outgoing(Spin(j)) for j in spins])
    assert type(info.value) is ValueError
    assert info.value.args == (NO_COUPLING.format(listed),)


@pytest.mark.parametrize("spins", [
    [1073741823, 0, 1073741823],
    [2147483647, 2147483647, 0],
    [2147483647, 2147483647, 2147483647, 2147483647],
])
def test_spins_outside_the_supported_range_are_refused(spins):
    with pytest.raises(ValueError, match=r"^Invalid CGSpec: "):
        CGSpec.from_edges([Edge.incoming(Spin(j)) for j in spins])


def test_largest_supported_spins_are_accepted():
    spec = CGSpec.from_edges([Edge.incoming(Spin(j)) for j in (1073741822, 0, 1073741822)])
    assert spec.om_dimension() == 1


def test_reference_hashes():
    assert hash(CGSpec.from_edges([])) == -3315872660926475476
    assert hash(spec_of((1, 1), (1, 1), (2, -1))) == 2261397287976574378
    assert repr(CGSpec.from_edges([])) == "CGSpec(num_external=0, om_dim=1)"
    assert CGSpec.from_edges([]).edges == []
    assert repr(spec_of(*[(2, 1)] * 4)) == "CGSpec(num_external=4, om_dim=3)"


# ---------------------------------------------------------------------------------------------
# with_inverted_axes

@pytest.mark.parametrize("edges, axes, signs", [
    ([(1, 1), (1, 1), (2, -1)], [], [1, 1, -1]),
    ([(1, 1), (1, 1), (2, -1)], [0, 0], [-1, 1, -1]),
    ([(1, 1), (1, 1), (2, -1)], [2, 2, 2], [1, 1, 1]),
    ([(1, 1), (1, 1), (2, -1)], [0, 1], [-1, -1, -1]),
    ([(2, 1), (2, 1), (2, -1)], (1, 0), [-1, -1, -1]),
    ([(2, 1)] * 4, [3, 0, 2, 0], [-1, 1, -1, -1]),
    ([(3, -1)], range(1), [1]),
    ([], [], []),
])
def test_with_inverted_axes(edges, axes, signs):
    spec = spec_of(*edges)
    before = (spec.get_directions(), hash(spec))
    flipped = spec.with_inverted_axes(axes)
    assert type(flipped) is CGSpec
    assert flipped.get_directions() == signs
    assert flipped.get_spins() == spec.get_spins()
    assert flipped.om_dimension() == spec.om_dimension()
    assert flipped == spec_of(*zip(spec.get_spins(), signs))
    assert (flipped == spec) is (signs == spec.get_directions())
    assert (spec.get_directions(), hash(spec)) == before


def test_with_inverted_axes_empty_keeps_value_and_hash():
    spec = spec_of((1, 1), (1, 1), (2, -1))
    same = spec.with_inverted_axes([])
    assert same == spec and hash(same) == hash(spec) and same is not spec
    assert spec.with_inverted_axes(axes=[0]) != spec


def test_with_inverted_axes_docstring_example():
    j = Spin(2)
    spec = CGSpec.from_edges([Edge.incoming(j), Edge.incoming(j), Edge.outgoing(j)])
    flipped = spec.with_inverted_axes([0, 1])
    assert repr([e.dir for e in flipped.edges]) == (
        "[Direction.outgoing, Direction.outgoing, Direction.outgoing]")
    assert all(e.dir == Direction.outgoing() for e in flipped.edges)


@pytest.mark.parametrize("edges, axes, index, count", [
    ([(1, 1), (1, 1), (2, -1)], [7], 7, 3),
    ([(1, 1), (1, 1), (2, -1)], [1, 7], 7, 3),
    ([(1, 1), (1, 1), (2, -1)], [3, 0], 3, 3),
    ([(1, 1), (1, 1), (2, -1)], [4, 9], 4, 3),
    ([], [0], 0, 0),
    ([(1, 1)], [2**64 - 1], 2**64 - 1, 1),
])
def test_with_inverted_axes_out_of_bounds(edges, axes, index, count):
    spec = spec_of(*edges)
    before = spec.get_directions()
    with pytest.raises(RuntimeError) as info:
        spec.with_inverted_axes(axes)
    assert type(info.value) is RuntimeError
    assert info.value.args == (
        f"Zelqua error: Edge index {index} out of bounds (number of edges: {count})",)
    assert spec.get_directions() == before


# ---------------------------------------------------------------------------------------------
# Equality and hashing

def test_equality():
    a = spec_of((1, 1), (1, 1), (2, -1))
    b = spec_of((1, 1), (1, 1), (2, -1))
    assert a is not b
    assert a == b and not (a != b) and hash(a) == hash(b)
    assert a != a.with_inverted_axes([2])
    assert a != spec_of((1, 1), (1, 1), (2, 1))
    assert spec_of((1, 1), (1, 1)) != spec_of((1, 1), (1, 1), (0, 1))
    assert CGSpec.from_edges([]) == CGSpec.from_edges(())
    assert len({a, b, a.with_inverted_axes([0])}) == 2


@pytest.mark.parametrize("other", [1, None, "CGSpec", [], Spin(1), Edge.incoming(Spin(1))])
def test_equality_with_other_types(other):
    spec = CGSpec.from_edges([])
    assert spec.__eq__(other) is NotImplemented
    assert (spec == other) is False and (other == spec) is False
    assert (spec != other) is True
    for op in ("__lt__", "__le__", "__gt__", "__ge__"):
        assert getattr(spec, op)(spec) is NotImplemented
    with pytest.raises(TypeError):
        spec < spec


def valid_edge_lists():
    """Edge lists that always couple: up to two arbitrary spins, or three forming a triangle."""
    spin = st.integers(0, 2**31 - 1)
    short = st.lists(spin, max_size=2)
    small = st.integers(0, 200)
    triangle = st.tuples(small, small, st.integers(0, 200)).map(
        lambda t: [t[0], t[1], abs(t[0] - t[1]) + 2 * (t[2] % (min(t[0], t[1]) + 1))])
    return st.one_of(short, triangle).flatmap(
        lambda spins: st.tuples(st.just(spins),
                                st.lists(st.sampled_from([1, -1]), min_size=len(spins),
                                         max_size=len(spins))))


@given(valid_edge_lists())
def test_hash_matches_reference(case):
    spins, signs = case
    spec = spec_of(*zip(spins, signs))
    assert hash(spec) == py_hash(cgspec_image(spins, signs))
    assert spec.get_spins() == spins and spec.get_directions() == signs


# ---------------------------------------------------------------------------------------------
# Documentation

CLASS_DOC = """\
Python wrapper for CGSpec (Clebsch-Gordan Specification)

Represents a Clebsch-Gordan tensor with external edges and outer multiplicity configurations.

Examples
--------
>>> import zelqua
>>> j = zelqua.Spin(1)
>>> edges = [zelqua.Edge.incoming(j), zelqua.Edge.incoming(j),
...          zelqua.Edge.outgoing(zelqua.Spin(2))]
>>> spec = zelqua.CGSpec.from_edges(edges)
>>> print(spec.num_external())
3
>>> print(spec.om_dimension())
1"""

WITH_INVERTED_AXES_DOC = """\
Return a new CGSpec with the edge directions at the given axes flipped.

The OM configurations are reused unchanged because they depend only on
spin values, not directions.

Parameters
----------
axes : list[int]
    Indices of edges whose direction should be flipped.

Returns
-------
CGSpec
    A new CGSpec with the specified edge directions inverted.

Raises
------
ValueError
    If any axis index is out of bounds.

Examples
--------
>>> import zelqua
>>> j = zelqua.Spin(2)
>>> spec = zelqua.CGSpec.from_edges([
...     zelqua.Edge.incoming(j),
...     zelqua.Edge.incoming(j),
...     zelqua.Edge.outgoing(j),
... ])
>>> flipped = spec.with_inverted_axes([0, 1])
>>> [e.dir for e in flipped.edges]
[Direction.outgoing, Direction.outgoing, Direction.outgoing]"""

METHOD_DOCS = [
    ("from_edges", "(edges)", """\
Create a CGSpec from a list of edges.

Parameters
----------
edges : list[Edge]
    List of edges defining the tensor structure.

Returns
-------
CGSpec
    A new CGSpec with automatically enumerated OM configurations.

Raises
------
ValueError
    If the edge configuration is invalid."""),
    ("num_external", "($self)", """\
Get the number of external edges.

Returns
-------
int
    Number of external edges."""),
    ("om_dimension", "($self)", """\
Get the outer multiplicity dimension.

Returns
-------
int
    Number of distinct OM configurations."""),
    ("get_spins", "($self)", """\
Get the spin values (doubled) for all edges.

Returns
-------
list[int]
    List of doubled spin values (2j) for each edge."""),
    ("get_directions", "($self)", """\
Get the directions for all edges.

Returns
-------
list[int]
    List of directions: +1 for incoming, -1 for outgoing."""),
    ("with_inverted_axes", "($self, axes)", WITH_INVERTED_AXES_DOC),
]


@pytest.mark.parametrize("name, signature, text", METHOD_DOCS, ids=[m[0] for m in METHOD_DOCS])
def test_method_docstrings(name, signature, text):
    member = getattr(CGSpec, name)
    assert member.__text_signature__ == signature
    assert member.__doc__ == text


def test_edges_property_and_class_docstrings():
    assert CGSpec.__dict__["edges"].__doc__ == (
        "Get the edges of this CGSpec.\n\nReturns\n-------\nlist[Edge]\n"
        "    List of edges defining the tensor structure.")
    assert CGSpec.__doc__ == CLASS_DOC
    assert CGSpec.__text_signature__ is None

