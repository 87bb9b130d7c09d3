"""Soak: several processes hammer one cache with mixed calls; every result is checked bit for bit.

A reference process first computes, with a cache of its own, the result of every call in a
pool (canonical bases for several direction patterns, R-symbols, X-symbols, conjugates) and
keeps their SHA-256 digests. Then N worker processes share one fresh cache directory and, for
the given time, each draws calls from the pool at random and compares every result's digest
with the reference. At the end every row of the shared cache is decoded and compared with the
canonical-direction basis of its spins, and its key with the spins it holds.

Run from the repository root after building the extension:

    PYTHONPATH=build/dev python benchmarks/soak.py [--processes 8] [--seconds 60]

Output: calls, errors (exceptions or digest mismatches) and rows verified.
"""

from __future__ import annotations

import argparse
import hashlib
import io
import multiprocessing as mp
import os
import random
import sqlite3
import sys
import tempfile
import time


def pool():
    """(name, callable) pairs; each callable returns arrays and values to digest."""
    import zelqua
    from zelqua import CGSpec, Contraction, Edge, Spin

    def spec(spins, outgoing=()):
        return CGSpec.from_edges([Edge.outgoing(Spin(j)) if i in outgoing else
                                  Edge.incoming(Spin(j)) for i, j in enumerate(spins)])

    calls = []
    spin_lists = [[1, 1, 2], [2, 2, 2, 2], [1, 1, 1, 1], [2, 2, 2, 2, 2, 2], [4, 4, 4, 4],
                  [1, 1, 1, 1, 2, 2], [2, 2, 4, 4], [3, 3, 2], [2, 2, 2, 2, 2, 2, 2]]
    for spins in spin_lists:
        n = len(spins)
        for outgoing in [(n - 1,), (), (0, n - 1), tuple(range(0, n, 2))]:
            s = spec(spins, outgoing)
            calls.append((f"basis {spins} out={outgoing}", lambda s=s: [zelqua.canonical_basis(s)]))
            calls.append((f"conjugate {spins} out={outgoing}",
                          lambda s=s: list(zelqua.compute_conjugate(s)[:1])))
        perm = [1, 0] + list(range(2, n))
        s = spec(spins, (n - 1,))
        calls.append((f"rsymbol {spins}", lambda s=s, p=perm: [zelqua.compute_rsymbol(s, p)[0]]))
    for a, b, ca, cb in [([1, 1, 2], [2, 1, 1], [2], [0]), ([2, 2, 2, 2], [2, 2, 2], [3], [0]),
                         ([1, 1, 1, 1], [1, 1, 2], [2, 3], [0, 1]),
                         ([2, 2, 2, 2, 2], [2, 2, 2, 2], [4], [0])]:
        sa, sb = spec(a, (len(a) - 1,)), spec(b, (0,))
        calls.append((f"xsymbol {a} {b}",
                      lambda sa=sa, sb=sb, c=Contraction(ca, cb):
                      [zelqua.compute_xsymbol(sa, sb, c)[0]]))
    return calls


def digest(values):
    import numpy as np
    h = hashlib.sha256()
    for v in values:
        if isinstance(v, np.ndarray):
            h.update(repr(v.shape).encode())
            h.update(np.ascontiguousarray(v).tobytes())
        else:
            h.update(repr(v).encode())
    return h.hexdigest()


def reference(cache):
    os.environ["ZELQUA_CACHE_PATH"] = cache
    return {name: digest(call()) for name, call in pool()}


def worker(args):
    cache, refs, seconds, seed = args
    os.environ["ZELQUA_CACHE_PATH"] = cache
    calls = pool()
    rng = random.Random(seed)
    done = errors = 0
    end = time.monotonic() + seconds
    messages = []
    while time.monotonic() < end:
        name, call = rng.choice(calls)
        try:
            if digest(call()) != refs[name]:
                errors += 1
                messages.append(f"mismatch: {name}")
        except Exception as exc:  # counted, not fatal: the soak reports them
            errors += 1
            messages.append(f"{name}: {type(exc).__name__}: {exc}")
        done += 1
    return done, errors, messages[:5]


def verify_rows(cache):
    import numpy as np
    import zelqua
    from zelqua import CGSpec, Edge, Spin
    os.environ["ZELQUA_CACHE_PATH"] = tempfile.mkdtemp()  # recompute away from the shared cache
    verified = bad = 0
    with sqlite3.connect(os.path.join(cache, "cgbasis.db")) as db:
        for key, blob in db.execute("SELECT spins, data FROM cgbasis"):
            spins = [int(j) for j in np.frombuffer(bytes(key), "<i4")]
            stored = np.load(io.BytesIO(bytes(blob)))
            edges = [Edge.incoming(Spin(j)) for j in spins[:-1]] + [Edge.outgoing(Spin(spins[-1]))]
            fresh = zelqua.canonical_basis(CGSpec.from_edges(edges))
            if stored.shape == fresh.shape and stored.tobytes() == fresh.tobytes():
                verified += 1
            else:
                bad += 1
    return verified, bad


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--processes", type=int, default=8)
    parser.add_argument("--seconds", type=float, default=60.0)
    args = parser.parse_args()
    import zelqua
    print(f"zelqua from {zelqua.__file__}; cpus {os.cpu_count()}; load {os.getloadavg()}")
    with tempfile.TemporaryDirectory() as tmp:
        ctx = mp.get_context("spawn")  # nothing inherited: each worker opens its own connection
        with ctx.Pool(1) as p:
            refs = p.apply(reference, (os.path.join(tmp, "ref"),))
        shared = os.path.join(tmp, "shared")
        start = time.monotonic()
        with ctx.Pool(args.processes) as p:
            results = p.map(worker, [(shared, refs, args.seconds, seed)
                                     for seed in range(args.processes)])
        elapsed = time.monotonic() - start
        calls = sum(r[0] for r in results)
        errors = sum(r[1] for r in results)
        with ctx.Pool(1) as p:
            verified, bad = p.apply(verify_rows, (shared,))
        print(f"{args.processes} processes, {elapsed:.1f} s, pool of {len(refs)} calls")
        print(f"calls {calls}, errors {errors}, rows verified {verified}, rows bad {bad}")
        for r in results:
            for m in r[2]:
                print("  ", m)
        return 0 if errors == 0 and bad == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
