"""Helpers shared by the Python tests: building specs, NPY bytes for hand-written cache rows,
and reference contractions written plainly in NumPy."""
import io

import numpy as np

import zelqua


def spec_of(*edges):
    """spec_of((1, +1), (2, -1)) -> CGSpec with doubled spins and direction signs."""
    return zelqua.CGSpec.from_edges(
        [zelqua.Edge.incoming(zelqua.Spin(j)) if s > 0 else zelqua.Edge.outgoing(zelqua.Spin(j))
         for j, s in edges])


def xsymbol_of(a, b, axes_a, axes_b):
    """compute_xsymbol from plain lists, as a pool worker is handed them."""
    return zelqua.compute_xsymbol(spec_of(*a), spec_of(*b), zelqua.Contraction(axes_a, axes_b))


def canonical_spec(*spins):
    """Every edge incoming except the last, which is outgoing."""
    n = len(spins)
    return spec_of(*[(j, 1 if i < n - 1 else -1) for i, j in enumerate(spins)])


def npy_bytes(array):
    """The NPY bytes that NumPy writes for `array`."""
    out = io.BytesIO()
    np.save(out, array)
    return out.getvalue()


def gram(basis):
    """Overlap of the OM slices: sum over every edge index of B[..., a] * B[..., b]."""
    flat = basis.reshape(-1, basis.shape[-1])
    return flat.T @ flat


def flip_phase(basis, axis):
    """B'[..., k, ...] = (-1)^(d - 1 - k) * B[..., d - 1 - k, ...] along `axis`."""
    d = basis.shape[axis]
    signs = np.array([1.0 if (d - 1 - k) % 2 == 0 else -1.0 for k in range(d)])
    shape = [1] * basis.ndim
    shape[axis] = d
    return np.flip(basis, axis=axis) * signs.reshape(shape)


def reference_xsymbol(ba, bb, bc, axes_a, axes_b):
    t = np.tensordot(ba, bb, axes=(list(axes_a), list(axes_b)))
    na_free = ba.ndim - 1 - len(axes_a)
    edge_axes = [i for i in range(t.ndim) if i not in (na_free, t.ndim - 1)]
    return np.tensordot(t, bc, axes=(edge_axes, list(range(bc.ndim - 1))))


def reference_rsymbol(b, p, permutation):
    n = len(permutation)
    relabelled = np.transpose(b, list(permutation) + [n])
    return np.tensordot(relabelled, p, axes=(list(range(n)), list(range(n))))


# Random admissible arguments of the Wigner symbols (doubled spins up to `top`), for seeded tables.

def couple(a, b):
    return range(abs(a - b), a + b + 1, 2)


def admissible_3j(rng, top):
    while True:
        j1, j2 = rng.randint(0, top), rng.randint(0, top)
        j3 = rng.choice(couple(j1, j2))
        if j3 > top:
            continue
        m1, m2 = rng.randrange(-j1, j1 + 1, 2), rng.randrange(-j2, j2 + 1, 2)
        if abs(m1 + m2) <= j3:
            return (j1, j2, j3, m1, m2, -m1 - m2)


def admissible_6j(rng, top):
    while True:
        a, b, e = (rng.randint(0, top) for _ in range(3))
        c, f = rng.choice(couple(a, b)), rng.choice(couple(a, e))
        ds = [d for d in couple(b, f) if d in couple(e, c) and d <= top]
        if c <= top and f <= top and ds:
            return (a, b, c, rng.choice(ds), e, f)


def admissible_9j(rng, top):
    while True:
        j1, j2, j4, j5 = (rng.randint(0, top) for _ in range(4))
        j3, j6 = rng.choice(couple(j1, j2)), rng.choice(couple(j4, j5))
        j7, j8 = rng.choice(couple(j1, j4)), rng.choice(couple(j2, j5))
        j9s = [x for x in couple(j3, j6) if x in couple(j7, j8)]
        if j9s and max(j3, j6, j7, j8) <= top:
            return (j1, j2, j3, j4, j5, j6, j7, j8, rng.choice(j9s))
