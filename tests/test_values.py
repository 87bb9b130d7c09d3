"""Spin, Direction, Edge and Contraction: construction, members, text forms, comparison, hashing
and documentation."""
import operator
import subprocess
import sys

import pytest
from hypothesis import given, strategies as st

from zelqua import Contraction, Direction, Edge, Spin
from hashref import contraction_image, edge_image, py_hash, siphash

INT32_MIN, INT32_MAX = -2**31, 2**31 - 1
UINT64_MAX = 2**64 - 1


def doc(summary, parameters=None, returns=None, raises=None):
    """A member docstring in the module's layout: summary, then the sections in order."""
    lines = [summary]
    for header, entry in (("Parameters", parameters), ("Returns", returns), ("Raises", raises)):
        if entry is not None:
            head, description = entry
            lines += ["", header, "-" * len(header), head, "    " + description]
    return "\n".join(lines)


class Other:
    """An unrelated class whose comparisons claim equality but answer != inconsistently."""

    def __eq__(self, other):
        return True

    def __ne__(self, other):
        return True

    __hash__ = object.__hash__


# ---------------------------------------------------------------------------------------------
# Spin

@pytest.mark.parametrize("doubled, text, value, dimension, integer", [
    (0, "0", 0.0, 1, True),
    (1, "1/2", 0.5, 2, False),
    (2, "1", 1.0, 3, True),
    (3, "3/2", 1.5, 4, False),
    (5, "5/2", 2.5, 6, False),
    (7, "7/2", 3.5, 8, False),
    (20, "10", 10.0, 21, True),
    (INT32_MAX, "2147483647/2", 1073741823.5, 2147483648, False),
])
def test_spin_members(doubled, text, value, dimension, integer):
    s = Spin(doubled)
    assert str(s) == text
    assert repr(s) == f"Spin({text})"
    assert s.twice() == doubled and type(s.twice()) is int
    assert s.value() == value and type(s.value()) is float
    assert s.dimension() == dimension and type(s.dimension()) is int
    assert s.is_integer() is integer
    assert s.is_half_integer() is (not integer)
    assert hash(s) == doubled


def test_spin_keyword_and_index_protocol_arguments():
    class Three:
        def __index__(self):
            return 3

    assert Spin(j_doubled=4).value() == 2.0
    assert Spin(True) == Spin(1)
    assert Spin(False) == Spin(0)
    assert Spin(Three()) == Spin(3)


@pytest.mark.parametrize("bad", [-1, -2, INT32_MIN])
def test_spin_negative_is_value_error(bad):
    with pytest.raises(ValueError) as info:
        Spin(bad)
    assert type(info.value) is ValueError
    assert info.value.args == (f"Invalid spin value: {bad}",)
    assert info.value.__cause__ is None
    assert info.value.__context__ is None


@pytest.mark.parametrize("bad", [2**31, INT32_MIN - 1, 2**64, -2**100])
def test_spin_out_of_32_bits_is_overflow(bad):
    with pytest.raises(OverflowError) as info:
        Spin(bad)
    assert type(info.value) is OverflowError
    assert info.value.__cause__ is None


def test_spin_ordering():
    assert Spin(1) < Spin(3)
    assert not Spin(3) < Spin(1)
    assert not Spin(3) < Spin(3)
    assert Spin(3) > Spin(1)
    assert not Spin(1) > Spin(3)
    assert sorted([Spin(3), Spin(0), Spin(1)]) == [Spin(0), Spin(1), Spin(3)]
    assert [s.twice() for s in sorted([Spin(3), Spin(1)])] == [1, 3]
    assert max([Spin(2), Spin(7), Spin(4)]) == Spin(7)


@pytest.mark.parametrize("op", [operator.le, operator.ge])
def test_spin_le_ge_are_unsupported(op):
    with pytest.raises(TypeError, match="not supported"):
        op(Spin(1), Spin(3))


@pytest.mark.parametrize("left, right", [
    (Spin(1), 1), (1, Spin(1)), (Spin(1), 0.5), (Spin(1), None),
    (Spin(1), Direction.incoming()), (Direction.incoming(), Direction.outgoing()),
    (Edge.incoming(Spin(1)), Edge.incoming(Spin(2))), (Contraction([], []), Contraction([], [])),
])
@pytest.mark.parametrize("op", [operator.lt, operator.gt, operator.le, operator.ge])
def test_unsupported_orderings_raise_type_error(left, right, op):
    with pytest.raises(TypeError):
        op(left, right)


def test_spin_reflected_and_direct_protocol_results():
    # Only < is implemented; > works through the reflected <.
    assert Spin(1).__lt__(Spin(2)) is True
    assert Spin(1).__lt__(1) is NotImplemented
    assert Spin(3).__gt__(Spin(1)) is NotImplemented
    assert Spin(1).__le__(Spin(1)) is NotImplemented
    assert Spin(1).__ge__(Spin(1)) is NotImplemented


# ---------------------------------------------------------------------------------------------
# Comparison protocol shared by the classes

def same_values():
    return [
        (Spin(3), Spin(3), Spin(1)),
        (Direction.incoming(), Direction.incoming(), Direction.outgoing()),
        (Direction.outgoing(), Direction.incoming().flip(), Direction.outgoing().flip()),
        (Edge.incoming(Spin(1)), Edge.incoming(Spin(1)), Edge.outgoing(Spin(1))),
        (Edge.outgoing(Spin(2)), Edge.outgoing(Spin(2)), Edge.outgoing(Spin(1))),
        (Contraction([0, 1], [2, 3]), Contraction((0, 1), (2, 3)), Contraction([1, 0], [2, 3])),
        (Contraction([0, 1], [2, 3]), Contraction([0, 1], [2, 3]), Contraction([0, 1], [3, 2])),
        (Contraction([], []), Contraction([], []), Contraction([0], [0])),
    ]


@pytest.mark.parametrize("a, equal, unequal", same_values())
def test_equality_by_value(a, equal, unequal):
    assert a is not equal
    assert a == equal and not (a != equal)
    assert equal == a
    assert a != unequal and not (a == unequal)
    assert a == a and not (a != a)
    assert hash(a) == hash(equal)
    assert len({a, equal, unequal}) == 2


FOREIGN = [1, 1.0, "x", None, [1], Spin(2), Direction.outgoing(), Edge.outgoing(Spin(2)),
           Contraction([], [])]


@pytest.mark.parametrize("a, other", [
    (a, other)
    for a in (Spin(1), Direction.incoming(), Edge.incoming(Spin(1)), Contraction([1], [1]))
    for other in FOREIGN if type(other) is not type(a)
])
def test_equality_with_other_types_falls_back_to_identity(a, other):
    assert a.__eq__(other) is NotImplemented
    assert (a == other) is False
    assert (other == a) is False
    assert (a != other) is True
    assert (other != a) is True


@pytest.mark.parametrize("a", [Spin(1), Direction.incoming(), Edge.incoming(Spin(1)),
                               Contraction([1], [1])])
def test_not_equal_negates_the_full_equality(a):
    # == defers to the other operand; != negates the full == (reflected attempt included)
    # rather than deferring to the other operand's __ne__.
    assert (a == Other()) is True
    assert (a != Other()) is False
    assert a.__ne__(1) is True
    assert a.__ne__(a) is False


# ---------------------------------------------------------------------------------------------
# Direction

@pytest.mark.parametrize("make, sign, name, incoming", [
    (Direction.incoming, 1, "incoming", True),
    (Direction.outgoing, -1, "outgoing", False),
])
def test_direction_members(make, sign, name, incoming):
    d = make()
    assert type(d) is Direction
    assert d.sign() == sign and type(d.sign()) is int
    assert str(d) == repr(d) == f"Direction.{name}"
    assert d.is_incoming() is incoming
    assert d.is_outgoing() is (not incoming)
    flipped = d.flip()
    assert type(flipped) is Direction
    assert flipped.sign() == -sign
    assert flipped != d and flipped.flip() == d
    assert Direction.from_sign(sign) == d
    assert Direction.from_sign(sign=sign) == d


def test_direction_hashes():
    assert hash(Direction.incoming()) == 1
    assert hash(Direction.outgoing()) == -2
    assert str(Direction.incoming().flip()) == "Direction.outgoing"


def test_direction_from_bool_is_incoming():
    assert Direction.from_sign(True) == Direction.incoming()


@pytest.mark.parametrize("bad", [0, 2, -2, False, INT32_MAX, INT32_MIN])
def test_direction_from_invalid_sign(bad):
    with pytest.raises(ValueError) as info:
        Direction.from_sign(bad)
    assert info.value.args == (f"Invalid CGSpec: Invalid direction sign: {int(bad)}",)
    assert info.value.__cause__ is None


@pytest.mark.parametrize("bad", [2**31, INT32_MIN - 1])
def test_direction_from_sign_overflow(bad):
    with pytest.raises(OverflowError):
        Direction.from_sign(bad)


# ---------------------------------------------------------------------------------------------
# Edge

@pytest.mark.parametrize("make, doubled, name", [
    (Edge.incoming, 1, "incoming"),
    (Edge.outgoing, 1, "outgoing"),
    (Edge.outgoing, 2, "outgoing"),
    (Edge.incoming, 0, "incoming"),
    (Edge.incoming, 7, "incoming"),
])
def test_edge_members(make, doubled, name):
    e = make(Spin(doubled))
    assert type(e) is Edge
    assert e.j == Spin(doubled) and type(e.j) is Spin
    assert e.j is not e.j
    assert e.dir == getattr(Direction, name)()
    assert type(e.dir) is Direction
    assert e.dir is not e.dir
    assert e.is_incoming() is (name == "incoming")
    assert e.is_outgoing() is (name == "outgoing")
    assert repr(e) == str(e) == f"Edge.{name}(Spin({Spin(doubled)}))"


def test_edge_repr_examples():
    assert repr(Edge.incoming(Spin(1))) == "Edge.incoming(Spin(1/2))"
    assert repr(Edge.outgoing(Spin(2))) == "Edge.outgoing(Spin(1))"
    assert Edge.incoming(spin=Spin(3)) == Edge.incoming(Spin(3))
    assert Edge.outgoing(spin=Spin(3)) == Edge.outgoing(Spin(3))


def test_edge_properties_are_read_only():
    e = Edge.outgoing(Spin(2))
    for attr, value in (("j", Spin(1)), ("dir", Direction.incoming())):
        with pytest.raises(AttributeError):
            setattr(e, attr, value)
    assert e == Edge.outgoing(Spin(2))


# ---------------------------------------------------------------------------------------------
# Contraction

@pytest.mark.parametrize("axes_a, axes_b, text", [
    ([2], [0], "Contraction(axes_a=[2], axes_b=[0])"),
    ((1, 2), [0, 3], "Contraction(axes_a=[1, 2], axes_b=[0, 3])"),
    ([], (), "Contraction(axes_a=[], axes_b=[])"),
    (range(3), [5, 5, 5], "Contraction(axes_a=[0, 1, 2], axes_b=[5, 5, 5])"),
    ([UINT64_MAX], [0], f"Contraction(axes_a=[{UINT64_MAX}], axes_b=[0])"),
])
def test_contraction_members(axes_a, axes_b, text):
    c = Contraction(axes_a, axes_b)
    assert repr(c) == str(c) == text
    assert c.axes_a == list(axes_a) and type(c.axes_a) is list
    assert c.axes_b == list(axes_b) and type(c.axes_b) is list
    assert all(type(x) is int for x in c.axes_a + c.axes_b)


def test_contraction_lists_are_copies():
    source = [1, 2]
    c = Contraction(source, [3, 4])
    source.append(9)
    got = c.axes_a
    got.append(7)
    assert got is not c.axes_a
    assert c.axes_a == [1, 2]
    assert Contraction(axes_a=[1], axes_b=[2]) == Contraction([1], [2])


def test_contraction_properties_are_read_only():
    c = Contraction([1], [2])
    with pytest.raises(AttributeError):
        c.axes_a = [3]
    with pytest.raises(AttributeError):
        c.axes_b = [3]


# ---------------------------------------------------------------------------------------------
# Hashing

def test_reference_siphash_matches_published_vector():
    # The 2-4 variant with key 00..0f reproduces the published test vectors, which checks the
    # round structure the 1-3 reference shares.
    k0 = int.from_bytes(bytes(range(8)), "little")
    k1 = int.from_bytes(bytes(range(8, 16)), "little")
    assert siphash(b"", k0, k1, 2, 4) == 0x726FDB47DD0E0E31
    assert siphash(bytes(range(15)), k0, k1, 2, 4) == 0xA129CA6149BE45E5
    assert py_hash(b"") == -3315872660926475476


def test_reference_siphash_matches_interpreter_bytes_hash_with_seed_zero():
    if sys.hash_info.algorithm != "siphash13":
        pytest.skip("interpreter does not hash bytes with SipHash-1-3")
    samples = [b"a", b"abcdefgh", b"abcdefghi", bytes(range(40)), b"\xff" * 23]
    out = subprocess.run(
        [sys.executable, "-c", f"for b in {samples!r}: print(hash(b))"],
        env={"PYTHONHASHSEED": "0"}, capture_output=True, text=True, check=True).stdout
    assert [int(x) for x in out.split()] == [py_hash(b) for b in samples]


@pytest.mark.parametrize("value, expected", [
    (Edge.incoming(Spin(1)), -9139210087585002035),
    (Edge.outgoing(Spin(1)), 9206285802170995626),
    (Edge.incoming(Spin(2)), -5287238112903471213),
    (Contraction([2], [0]), -6065167987181194167),
    (Contraction([], []), 8556445246977061536),
    (Contraction([0, 1], [1, 0]), -7360364063072095779),
    (Spin(0), 0),
    (Spin(INT32_MAX), INT32_MAX),
])
def test_reference_hash_values(value, expected):
    assert hash(value) == expected


@given(st.integers(0, INT32_MAX), st.booleans())
def test_edge_hash_matches_reference(j, outgoing):
    e = (Edge.outgoing if outgoing else Edge.incoming)(Spin(j))
    assert hash(e) == py_hash(edge_image(j, outgoing))


axes = st.lists(st.integers(0, UINT64_MAX), max_size=6)


@given(st.data())
def test_contraction_hash_matches_reference(data):
    a = data.draw(axes)
    b = data.draw(st.lists(st.integers(0, UINT64_MAX), min_size=len(a), max_size=len(a)))
    assert hash(Contraction(a, b)) == py_hash(contraction_image(a, b))


# ---------------------------------------------------------------------------------------------
# Documentation

MEMBER_DOCS = [
    # Spin
    (Spin.value, "($self)", doc("Get the floating-point value of the spin (j).",
                                returns=("float", "The spin value j = j_doubled / 2."))),
    (Spin.twice, "($self)", doc("Get the doubled integer value (2j).",
                                returns=("int", "The doubled spin value."))),
    (Spin.dimension, "($self)", doc("Get the dimension of this spin representation (2j + 1).",
                                    returns=("int", "The dimension 2j + 1."))),
    (Spin.is_integer, "($self)", doc("Check if this is an integer spin.",
                                     returns=("bool", "True if j is an integer, False if half-integer."))),
    (Spin.is_half_integer, "($self)", doc("Check if this is a half-integer spin.",
                                          returns=("bool", "True if j is a half-integer, False if integer."))),
    # Direction
    (Direction.incoming, "()", doc("Create an incoming Direction.",
                                   returns=("Direction", "An incoming direction (sign = +1)."))),
    (Direction.outgoing, "()", doc("Create an outgoing Direction.",
                                   returns=("Direction", "An outgoing direction (sign = -1)."))),
    (Direction.from_sign, "(sign)", doc("Create a Direction from its sign value (+1 or -1).",
                                        parameters=("sign : int", "+1 for incoming, -1 for outgoing."),
                                        returns=("Direction", "The corresponding Direction."),
                                        raises=("ValueError", "If sign is not +1 or -1."))),
    (Direction.sign, "($self)", doc("Get the numerical sign of this direction.",
                                    returns=("int", "+1 for incoming, -1 for outgoing."))),
    (Direction.flip, "($self)", doc("Return the flipped Direction.",
                                    returns=("Direction", "The opposite direction."))),
    (Direction.is_incoming, "($self)", doc("Check if this direction is incoming.",
                                           returns=("bool", "True if incoming."))),
    (Direction.is_outgoing, "($self)", doc("Check if this direction is outgoing.",
                                           returns=("bool", "True if outgoing."))),
    # Edge
    (Edge.incoming, "(spin)", doc("Create an incoming edge with the given spin.",
                                  parameters=("spin : Spin", "The spin quantum number for this edge."),
                                  returns=("Edge", "An incoming edge."))),
    (Edge.outgoing, "(spin)", doc("Create an outgoing edge with the given spin.",
                                  parameters=("spin : Spin", "The spin quantum number for this edge."),
                                  returns=("Edge", "An outgoing edge."))),
    (Edge.is_incoming, "($self)", doc("Check if this edge is incoming.",
                                      returns=("bool", "True if incoming, False if outgoing."))),
    (Edge.is_outgoing, "($self)", doc("Check if this edge is outgoing.",
                                      returns=("bool", "True if outgoing, False if incoming."))),
]

PROPERTY_DOCS = [
    (Edge, "j", doc("Get the spin of this edge.", returns=("Spin", "The spin quantum number."))),
    (Edge, "dir", doc("Get the direction of this edge.",
                      returns=("Direction", "The edge direction (incoming or outgoing)."))),
    (Contraction, "axes_a", doc("Get the axes from the first tensor.",
                                returns=("list[int]", "Indices of edges to contract from the first CGSpec."))),
    (Contraction, "axes_b", doc("Get the axes from the second tensor.",
                                returns=("list[int]", "Indices of edges to contract from the second CGSpec."))),
]


@pytest.mark.parametrize("member, signature, text", MEMBER_DOCS,
                         ids=[f"{m.__qualname__}" for m, _, _ in MEMBER_DOCS])
def test_member_docstrings(member, signature, text):
    assert member.__text_signature__ == signature
    assert member.__doc__ == text


@pytest.mark.parametrize("cls, name, text", PROPERTY_DOCS,
                         ids=[f"{c.__name__}.{n}" for c, n, _ in PROPERTY_DOCS])
def test_property_docstrings(cls, name, text):
    prop = cls.__dict__[name]
    assert prop.__doc__ == text


def test_instance_methods_have_usable_signatures():
    import inspect

    assert str(inspect.signature(Spin(1).value)) == "()"
    assert str(inspect.signature(Direction.from_sign)) == "(sign)"
    assert str(inspect.signature(Edge.incoming)) == "(spin)"
    assert str(inspect.signature(Spin)) == "(j_doubled)"
    assert str(inspect.signature(Contraction)) == "(axes_a, axes_b)"


CLASS_DOCS = {
    Spin: ("(j_doubled)", """\
Python wrapper for Spin quantum number

Represents a spin quantum number stored as a doubled integer (2j).

Examples
--------
>>> import zelqua
>>> j_half = zelqua.Spin(1)  # j=1/2
>>> print(j_half.value())
0.5
>>> j1 = zelqua.Spin(2)  # j=1
>>> print(j1.dimension())
3"""),
    Direction: (None, """\
Python wrapper for Direction (edge orientation)

Represents the orientation of a tensor edge: incoming (+1) or outgoing (-1).

Examples
--------
>>> import zelqua
>>> d = zelqua.Direction.incoming()
>>> print(d.sign())
1
>>> print(d.flip())
Direction.outgoing"""),
    Edge: (None, """\
Python wrapper for Edge (tensor index)

Represents a tensor edge with a spin quantum number and direction.

Examples
--------
>>> import zelqua
>>> j = zelqua.Spin(1)
>>> edge_in = zelqua.Edge.incoming(j)
>>> edge_out = zelqua.Edge.outgoing(j)"""),
    Contraction: ("(axes_a, axes_b)", """\
Python wrapper for Contraction specification

Specifies which edges to contract between two CGSpecs.

Examples
--------
>>> import zelqua
>>> # Contract edge 2 from A with edge 0 from B
>>> contraction = zelqua.Contraction([2], [0])"""),
}


@pytest.mark.parametrize("cls", list(CLASS_DOCS), ids=lambda c: c.__name__)
def test_class_docstrings(cls):
    signature, text = CLASS_DOCS[cls]
    assert cls.__text_signature__ == signature
    assert cls.__doc__ == text


def test_class_docstring_examples_hold():
    assert Spin(1).value() == 0.5
    assert Spin(2).dimension() == 3
    assert Direction.incoming().sign() == 1
    assert str(Direction.incoming().flip()) == "Direction.outgoing"
