"""Random admissible Wigner symbol arguments (doubled spins) for the benchmarks: every triad of
each symbol couples, and no doubled spin exceeds `top`."""

from __future__ import annotations


def couple(a, b):
    """The doubled spins that a and b couple to."""
    return range(abs(a - b), a + b + 1, 2)


def admissible_3j(rng, top):
    while True:
        j1, j2 = rng.randint(0, top), rng.randint(0, top)
        j3 = rng.choice(couple(j1, j2))
        m1, m2 = rng.randrange(-j1, j1 + 1, 2), rng.randrange(-j2, j2 + 1, 2)
        if j3 <= top and abs(m1 + m2) <= j3:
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
