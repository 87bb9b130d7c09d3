"""Wrong uses that the stubs must let a type checker catch; each marked line is one error."""
import zelqua
from zelqua import CGSpec, Edge, Spin

spec = CGSpec.from_edges([Edge.incoming(Spin(1)), Edge.outgoing(Spin(1))])
zelqua.canonical_basis("not a spec")  # error
Spin("1")  # error
Spin(1) <= Spin(2)  # error
Edge.incoming(1)  # error
CGSpec.from_edges([Spin(1)])  # error
zelqua.compute_rsymbol(spec, "10")  # error
zelqua.Contraction([0], "0")  # error
zelqua.compute_xsymbol(spec, spec, [0])  # error
phase: int = zelqua.fs_phase_for_spin(Spin(1))  # error
zelqua.clebsch_gordan(1, 1, 1, -1, 0)  # error
zelqua.wigner_6j(0.5, 1, 1, 1, 1, 1)  # error
value: float = zelqua.wigner_6j([2], 2, 2, 2, 2, 2)  # error
spec.edges[0].j = Spin(2)  # error
zelqua.Spin(1).j_doubled  # error
labels: list[list[int]] = spec.om_configurations()  # error
