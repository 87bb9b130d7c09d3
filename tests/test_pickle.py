"""Pickling and copying of the five classes, in-process and across a process boundary."""
import copy
import multiprocessing
import pickle

import pytest

import zelqua
from zelqua import CGSpec, Contraction, Direction, Edge, Spin

half, one = Spin(1), Spin(2)

VALUES = [
    Spin(0),
    Spin(1),
    Spin(2147483647),
    Direction.incoming(),
    Direction.outgoing(),
    Edge.incoming(half),
    Edge.outgoing(Spin(7)),
    Contraction([], []),
    Contraction([2, 0], [0, 18446744073709551615]),
    CGSpec.from_edges([]),
    CGSpec.from_edges([Edge.outgoing(Spin(5))]),
    CGSpec.from_edges([Edge.incoming(half), Edge.incoming(half), Edge.outgoing(one)]),
    # Directions that differ from what from_edges alone would suggest, and OM dimension 3.
    CGSpec.from_edges([Edge.incoming(one)] * 4).with_inverted_axes([1, 3]),
]
IDS = [repr(v) for v in VALUES]


@pytest.mark.parametrize("value", VALUES, ids=IDS)
@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_pickle_round_trip(value, protocol):
    restored = pickle.loads(pickle.dumps(value, protocol=protocol))
    assert type(restored) is type(value)
    assert restored == value
    assert hash(restored) == hash(value)
    assert repr(restored) == repr(value)
    if isinstance(value, CGSpec):
        assert restored.om_configurations() == value.om_configurations()
        assert restored.get_directions() == value.get_directions()


@pytest.mark.parametrize("value", VALUES, ids=IDS)
def test_copies_are_the_immutable_instance_itself(value):
    assert copy.copy(value) is value
    assert copy.deepcopy(value) is value
    # Inside containers, deepcopy copies the containers and keeps the values.
    nested = {"a": [value, (value,)]}
    clone = copy.deepcopy(nested)
    assert clone == nested and clone["a"] is not nested["a"]


def test_classes_keep_their_names_and_reduce_through_the_module():
    # The classes are named builtins.X, where pickle cannot look them up; the reduction names a
    # function of the module instead.
    assert Spin.__module__ == "builtins"
    func, args = Spin(3).__reduce__()
    assert func is zelqua._reconstruct
    assert args == ("Spin", 3)
    assert b"builtins" not in pickle.dumps(Spin(3))


def test_shared_values_stay_shared_in_one_pickle():
    edge = Edge.incoming(half)
    a, b = pickle.loads(pickle.dumps([edge, edge]))
    assert a is b and a == edge


@pytest.mark.parametrize("kind, state, error, text", [
    ("Spin", -1, ValueError, "Invalid spin value: -1"),
    ("Spin", "1", TypeError, "j_doubled"),
    ("Direction", 0, ValueError, "Invalid CGSpec: Invalid direction sign: 0"),
    ("Edge", (1,), TypeError, "malformed Edge state"),
    ("Edge", (1, 2), ValueError, "Invalid direction sign: 2"),
    ("Contraction", ([0, 1], [0]), TypeError, "malformed Contraction state"),
    ("Contraction", ([-1], [0]), OverflowError, "axes_a"),
    ("CGSpec", [(1, 1)], TypeError, "malformed CGSpec state"),
    ("CGSpec", ((1, 1), (1, 1), (1, -1)), ValueError, "do not satisfy SU(2)"),
    ("Matrix", 1, ValueError, "unknown class 'Matrix'"),
    (b"Spin", 1, ValueError, "unknown class"),
])
def test_damaged_states_are_refused(kind, state, error, text):
    with pytest.raises(error, match=text.replace("(", r"\(").replace(")", r"\)")):
        zelqua._reconstruct(kind, state)


def test_multiprocessing_sends_and_returns_values(cache_dir):
    spec = CGSpec.from_edges([Edge.incoming(half)] * 3 + [Edge.outgoing(half)])
    # A fresh interpreter, so the values really travel as pickles both ways.
    with multiprocessing.get_context("spawn").Pool(1) as pool:
        echoed = pool.map(copy.copy, VALUES)
        (r_array, permuted), = pool.starmap(zelqua.compute_rsymbol, [(spec, [1, 0, 2, 3])])
    assert echoed == VALUES
    assert [type(v) for v in echoed] == [type(v) for v in VALUES]
    local_r, local_permuted = zelqua.compute_rsymbol(spec, [1, 0, 2, 3])
    assert permuted == local_permuted
    assert r_array.tobytes() == local_r.tobytes()
