"""A typed program over the whole interface: mypy --strict and pyright (strict) accept it, each
inferred type is the one asserted, and it runs."""
from __future__ import annotations

import copy
import pickle
from typing import Any, assert_type

import numpy as np
from numpy.typing import NDArray

import zelqua
from zelqua import CGSpec, Contraction, Direction, Edge, Spin

half = Spin(1)
one = Spin(j_doubled=2)
assert_type(half.value(), float)
assert_type(half.twice(), int)
assert_type(half.dimension(), int)
assert_type(half.is_integer(), bool)
assert_type(half.is_half_integer(), bool)
assert_type(half < one, bool)
assert_type(one > half, bool)
assert_type(sorted([one, half]), list[Spin])
assert_type(str(half), str)

incoming = Direction.incoming()
assert_type(Direction.from_sign(-1), Direction)
assert_type(incoming.flip(), Direction)
assert_type(incoming.sign(), int)
assert_type(Direction.outgoing().is_outgoing(), bool)

edge = Edge.incoming(spin=half)
assert_type(edge.j, Spin)
assert_type(edge.dir, Direction)
assert_type(Edge.outgoing(one).is_outgoing(), bool)

a = CGSpec.from_edges([Edge.incoming(half), Edge.incoming(half), Edge.outgoing(one)])
b = CGSpec.from_edges((Edge.incoming(one), Edge.outgoing(half), Edge.outgoing(half)))
assert_type(a.num_external(), int)
assert_type(a.om_dimension(), int)
assert_type(a.edges, list[Edge])
assert_type(a.get_spins(), list[int])
assert_type(a.get_directions(), list[int])
assert_type(a.om_configurations(), list[tuple[int, ...]])
assert_type(a.with_inverted_axes(axes=[0, np.int64(1)]), CGSpec)

contraction = Contraction([2], axes_b=(0,))
assert_type(contraction.axes_a, list[int])
assert_type(contraction.axes_b, list[int])

basis = zelqua.canonical_basis(a)
assert_type(basis, NDArray[np.float64])
x, c = zelqua.compute_xsymbol(a, b, contraction)
assert_type(x, NDArray[np.float64])
assert_type(c, CGSpec)
r, permuted = zelqua.compute_rsymbol(c, permutation=[1, 0, 2, 3])
assert_type(r, NDArray[np.float64])
phase, conjugate = zelqua.compute_conjugate(spec=a)
assert_type(phase, float)
assert_type(conjugate, CGSpec)
assert_type(zelqua.fs_phase_for_spin(half), float)
assert_type(zelqua.clebsch_gordan(1, 1, 1, -1, 0, 0), float)
assert_type(zelqua.wigner_3j(1, 1, 0, 1, -1, np.int64(0)), float)
assert_type(zelqua.wigner_6j(2, 2, 2, 2, 2, tj6=2), float)
assert_type(zelqua.wigner_9j(2, 2, 0, 2, 2, 0, 0, 0, 0), float)
spins = np.arange(0, 8, 2)
assert_type(zelqua.wigner_6j(spins, 2, 2, 2, 2, 2), NDArray[np.float64])
assert_type(zelqua.wigner_3j([1, 3], 1, 2, 1, -1, 0), NDArray[np.float64])
assert_type(zelqua.wigner_9j(spins, 2, 2, 2, 2, 2, 2, 2, 2), NDArray[np.float64])
assert_type(zelqua.clebsch_gordan(spins, 0, 2, 0, 2, 0), NDArray[np.float64])

assert_type(copy.copy(a), CGSpec)
assert_type(copy.deepcopy(edge), Edge)
restored: Any = pickle.loads(pickle.dumps(a))
assert restored == a

norm: float = float(np.linalg.norm(basis[..., 0]))
assert abs(norm - 1.0) < 1e-12
assert isinstance(a.om_configurations()[0], tuple) and isinstance(a.edges, list)
assert x.shape == (1, 1, 2) and isinstance(phase, float)
