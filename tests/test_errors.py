"""How failures reach Python: argument conversion, call shape, error kinds and internal failures."""
import os
import subprocess
import sys

import pytest

from zelqua import (CGSpec, Contraction, Direction, Edge, Spin, compute_conjugate,
                    fs_phase_for_spin)

UINT64_MAX = 2**64 - 1
HALF = Spin(1)
SPEC = CGSpec.from_edges([Edge.incoming(HALF), Edge.incoming(HALF), Edge.outgoing(Spin(2))])



def gen():
    yield 0


# (call, parameter named in the message, words the inner message must contain)
WRONG_TYPE = [
    (lambda: Spin("1"), "j_doubled", ["str"]),
    (lambda: Spin(1.5), "j_doubled", ["float"]),
    (lambda: Spin(2.0), "j_doubled", ["float"]),
    (lambda: Spin(None), "j_doubled", []),
    (lambda: Spin(j_doubled=[1]), "j_doubled", []),
    (lambda: Direction.from_sign(1.0), "sign", []),
    (lambda: Direction.from_sign("+1"), "sign", []),
    (lambda: Edge.incoming(1), "spin", ["int", "Spin"]),
    (lambda: Edge.outgoing(Direction.incoming()), "spin", ["Direction", "Spin"]),
    (lambda: Edge.incoming(spin=None), "spin", ["Spin"]),
    (lambda: Contraction("01", [0, 1]), "axes_a", []),
    (lambda: Contraction([0, 1], "01"), "axes_b", []),
    (lambda: Contraction({0}, [0]), "axes_a", []),
    (lambda: Contraction(gen(), [0]), "axes_a", []),
    (lambda: Contraction(1, [0]), "axes_a", []),
    (lambda: Contraction(None, []), "axes_a", []),
    (lambda: Contraction([0.0], [0]), "axes_a", []),
    (lambda: Contraction([0], ["1"]), "axes_b", []),
    (lambda: Contraction([0], [None]), "axes_b", []),
    (lambda: CGSpec.from_edges("ab"), "edges", []),
    (lambda: CGSpec.from_edges(""), "edges", []),
    (lambda: CGSpec.from_edges(Edge.incoming(HALF)), "edges", []),
    (lambda: CGSpec.from_edges({Edge.incoming(HALF)}), "edges", []),
    (lambda: CGSpec.from_edges(e for e in [Edge.incoming(HALF)]), "edges", []),
    (lambda: CGSpec.from_edges([Edge.incoming(HALF), HALF]), "edges", []),
    (lambda: CGSpec.from_edges([1]), "edges", []),
    (lambda: SPEC.with_inverted_axes("0"), "axes", []),
    (lambda: SPEC.with_inverted_axes({0}), "axes", []),
    (lambda: SPEC.with_inverted_axes(0), "axes", []),
    (lambda: SPEC.with_inverted_axes([0.0]), "axes", []),
    (lambda: compute_conjugate(1), "spec", ["int", "CGSpec"]),
    (lambda: compute_conjugate(Edge.incoming(HALF)), "spec", ["Edge", "CGSpec"]),
    (lambda: compute_conjugate(spec=[SPEC]), "spec", ["CGSpec"]),
    (lambda: fs_phase_for_spin(1), "spin", ["int", "Spin"]),
    (lambda: fs_phase_for_spin(spin=SPEC), "spin", ["CGSpec", "Spin"]),
]


@pytest.mark.parametrize("call, name, words", WRONG_TYPE)
def test_conversion_type_error_is_wrapped_with_cause(call, name, words):
    with pytest.raises(TypeError) as info:
        call()
    err = info.value
    assert type(err) is TypeError
    cause = err.__cause__
    assert isinstance(cause, TypeError)
    assert err.args == (f"argument '{name}': {cause}",)
    for word in words:
        assert word in str(cause)


OVERFLOW = [
    lambda: Spin(2**31),
    lambda: Spin(-2**31 - 1),
    lambda: Spin(j_doubled=10**30),
    lambda: Direction.from_sign(2**31),
    lambda: Direction.from_sign(-2**31 - 1),
    lambda: Contraction([-1], [0]),
    lambda: Contraction([0], [UINT64_MAX + 1]),
    lambda: Contraction([0, -2**70], [0, 0]),
    lambda: SPEC.with_inverted_axes([-1]),
    lambda: SPEC.with_inverted_axes([UINT64_MAX + 1]),
]


@pytest.mark.parametrize("call", OVERFLOW)
def test_out_of_range_integers_raise_overflow_unchanged(call):
    with pytest.raises(OverflowError) as info:
        call()
    assert type(info.value) is OverflowError
    assert info.value.__cause__ is None


def test_bool_and_index_objects_are_integers():
    class Idx:
        def __init__(self, value):
            self.value = value

        def __index__(self):
            return self.value

    assert Spin(True).twice() == 1
    assert Spin(Idx(2)).twice() == 2
    assert Direction.from_sign(True).is_incoming()
    assert Direction.from_sign(Idx(-1)).is_outgoing()
    c = Contraction([True, False], (False, True))
    assert c.axes_a == [1, 0] and c.axes_b == [0, 1]
    assert SPEC.with_inverted_axes([True]).get_directions() == [1, -1, -1]


@pytest.mark.parametrize("seq", [[0, 1], (0, 1), range(2)])
def test_any_sequence_is_accepted(seq):
    assert Contraction(seq, seq) == Contraction([0, 1], [0, 1])
    assert SPEC.with_inverted_axes(seq) == SPEC.with_inverted_axes([0, 1])


def test_boundaries_of_unsigned_axes():
    assert Contraction([UINT64_MAX, 0], [0, UINT64_MAX]).axes_a == [UINT64_MAX, 0]


# (call, words that must appear in the message): the function always, and the parameter (or the
# unknown keyword) concerned.
CALL_SHAPE = [
    (lambda: Spin(), ["Spin", "j_doubled"]),
    (lambda: Spin(1, 2), ["Spin"]),
    (lambda: Spin(1, j_doubled=1), ["Spin", "j_doubled"]),
    (lambda: Spin(1, j=1), ["Spin", "'j'"]),
    (lambda: Spin(j=1), ["Spin", "'j'"]),
    (lambda: Direction.from_sign(), ["from_sign", "sign"]),
    (lambda: Direction.from_sign(1, 2), ["from_sign"]),
    (lambda: Direction.from_sign(1, sign=1), ["from_sign", "sign"]),
    (lambda: Direction.incoming(1), ["incoming"]),
    (lambda: Edge.incoming(), ["incoming", "spin"]),
    (lambda: Edge.outgoing(HALF, HALF), ["outgoing"]),
    (lambda: Edge.outgoing(s=HALF), ["outgoing", "'s'"]),
    (lambda: Contraction([]), ["Contraction", "axes_b"]),
    (lambda: Contraction(axes_b=[]), ["Contraction", "axes_a"]),
    (lambda: Contraction([], [], []), ["Contraction"]),
    (lambda: Contraction([], axes_a=[]), ["Contraction", "axes_a"]),
    (lambda: Contraction([], [], axes_c=[]), ["Contraction"]),
    (lambda: Contraction([], axes_c=[]), ["Contraction", "axes_c"]),
    (lambda: HALF.value(1), ["value"]),
    (lambda: HALF.twice(x=1), ["twice"]),
    (lambda: Direction.incoming().flip(Direction.outgoing()), ["flip"]),
    (lambda: CGSpec.from_edges(), ["from_edges", "edges"]),
    (lambda: SPEC.with_inverted_axes(), ["with_inverted_axes", "axes"]),
    (lambda: SPEC.num_external(1), ["num_external"]),
    (lambda: compute_conjugate(), ["compute_conjugate", "spec"]),
    (lambda: compute_conjugate(SPEC, spec=SPEC), ["compute_conjugate", "spec"]),
    (lambda: compute_conjugate(SPEC, SPEC), ["compute_conjugate"]),
    (lambda: fs_phase_for_spin(HALF, x=HALF), ["fs_phase_for_spin", "'x'"]),
    (lambda: fs_phase_for_spin(), ["fs_phase_for_spin", "spin"]),
]


@pytest.mark.parametrize("call, words", CALL_SHAPE)
def test_call_shape_failures(call, words):
    with pytest.raises(TypeError) as info:
        call()
    for word in words:
        assert word in str(info.value)


# Every error kind reachable from the members of these classes: exact class and message.
KIND_MAPPING = [
    (lambda: Spin(-1), ValueError, "Invalid spin value: -1"),
    (lambda: Spin(-2147483648), ValueError, "Invalid spin value: -2147483648"),
    (lambda: Direction.from_sign(0), ValueError, "Invalid CGSpec: Invalid direction sign: 0"),
    (lambda: Direction.from_sign(-7), ValueError, "Invalid CGSpec: Invalid direction sign: -7"),
    (lambda: SPEC.with_inverted_axes([7]), RuntimeError,
     "Zelqua error: Edge index 7 out of bounds (number of edges: 3)"),
    (lambda: SPEC.with_inverted_axes([1, 3, 9]), RuntimeError,
     "Zelqua error: Edge index 3 out of bounds (number of edges: 3)"),
    (lambda: CGSpec.from_edges([]).with_inverted_axes([UINT64_MAX]), RuntimeError,
     f"Zelqua error: Edge index {UINT64_MAX} out of bounds (number of edges: 0)"),
    (lambda: Contraction([0, 1], [0]), ValueError,
     "Invalid contraction: axes_a and axes_b must have the same length, got 2 and 1"),
    (lambda: Contraction([], [5, 5, 5]), ValueError,
     "Invalid contraction: axes_a and axes_b must have the same length, got 0 and 3"),
    (lambda: CGSpec.from_edges([Edge.incoming(HALF)] * 3), ValueError,
     'Invalid CGSpec: Edge spins ["1/2", "1/2", "1/2"] do not satisfy SU(2) angular momentum '
     "conservation. Cannot construct valid fusion tree coupling to j=0. Common causes: an odd "
     "number of half-integer spins or incompatible spin values."),
]


@pytest.mark.parametrize("call, exc, message", KIND_MAPPING)
def test_error_kinds_map_to_exceptions(call, exc, message, capfd):
    with pytest.raises(exc) as info:
        call()
    err = info.value
    assert type(err) is exc
    assert err.args == (message,)
    assert str(err) == message
    assert err.__cause__ is None
    assert err.__context__ is None
    out, errout = capfd.readouterr()
    assert out == "" and errout == ""


def test_ordinary_errors_are_exceptions():
    for call, _, _ in KIND_MAPPING:
        try:
            call()
        except Exception:
            pass
        else:
            pytest.fail("no exception")


# ---------------------------------------------------------------------------------------------
# Internal failure

# A NumPy that cannot be imported is the one internal failure a user can reach.
INTERNAL_FAILURE_CHILD = """
import sys
sys.modules["numpy"] = None  # any import of numpy now fails
import zelqua
half = zelqua.Spin(1)
spec = zelqua.CGSpec.from_edges([zelqua.Edge.incoming(half), zelqua.Edge.outgoing(half)])
classes = []
for _ in range(3):
    try:
        zelqua.canonical_basis(spec)
    except Exception:
        raise SystemExit("the internal failure was caught as an Exception")
    except BaseException as err:
        classes.append(type(err))
        last = err
cls = classes[0]
assert classes[1] is cls and classes[2] is cls
assert cls.__bases__ == (BaseException,)
assert cls not in (BaseException, KeyboardInterrupt, SystemExit, GeneratorExit)
assert len(last.args) == 1 and str(last) == last.args[0]
assert last.__cause__ is None
# The module still works afterwards.
assert zelqua.Contraction([1], [2]) == zelqua.Contraction([1], [2])
print(last.args[0])
"""


def test_internal_failure_exception(tmp_path):
    result = subprocess.run([sys.executable, "-c", INTERNAL_FAILURE_CHILD], capture_output=True,
                            text=True, env={**os.environ, "ZELQUA_CACHE_PATH": str(tmp_path)})
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("NumPy is required to return arrays"), result.stdout
    # One diagnostic line per failure on the standard error.
    lines = result.stderr.splitlines()
    assert len(lines) == 3 and all(line.startswith("zelqua: internal failure") for line in lines)
    assert result.stderr.endswith("\n")
