#!/usr/bin/env python3
"""Reference-leak check of the binding layer.

Calls every member of Spin, Direction, Edge, Contraction and CGSpec and every module function
(the array-returning ones against a throw-away cache directory) N times, with valid arguments and with invalid ones
(every exception path: ValueError and RuntimeError from the core, the argument TypeError wrapper,
OverflowError, call-shape errors, unsupported comparisons and the internal-failure exception),
and prints the resident set size of the process at a few checkpoints. A leak of even one object
per call shows up as steady growth; a clean binding stays flat after the warm-up.

    PYTHONPATH=<build dir> python benchmarks/leak_check.py            # 1,000,000 rounds
    PYTHONPATH=<build dir> python benchmarks/leak_check.py -n 100000

The internal-failure path writes a diagnostic line to standard error on every call; standard
error is sent to /dev/null while the rounds run (use --keep-stderr to see it).
"""
import argparse
import gc
import os
import sys
import time

import tempfile

import zelqua
from zelqua import (CGSpec, Contraction, Direction, Edge, Spin, canonical_basis,
                    compute_conjugate, compute_rsymbol, compute_xsymbol, fs_phase_for_spin)


def rss_kb():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


def build_calls():
    s1, s2, s3 = Spin(1), Spin(2), Spin(3)
    d_in, d_out = Direction.incoming(), Direction.outgoing()
    e_in, e_out = Edge.incoming(s1), Edge.outgoing(s2)
    edges = [Edge.incoming(s1), Edge.incoming(s1), Edge.outgoing(s2)]
    spec = CGSpec.from_edges(edges)
    spec4 = CGSpec.from_edges([Edge.outgoing(s1)] * 4)
    spec_b = CGSpec.from_edges([Edge.incoming(s2), Edge.outgoing(s1), Edge.outgoing(s1)])
    c1, c2 = Contraction([0, 1], [2, 3]), Contraction([2], [0])

    valid = [
        # Spin
        lambda: Spin(3), lambda: Spin(j_doubled=4), lambda: Spin(True),
        s3.value, s3.twice, s3.dimension, s3.is_integer, s3.is_half_integer,
        lambda: str(s3), lambda: repr(s3), lambda: hash(s3),
        lambda: s1 == s2, lambda: s1 != s2, lambda: s1 < s2, lambda: s2 > s1,
        lambda: s1 == 1, lambda: s1 != 1, lambda: sorted([s3, s1, s2]),
        # Direction
        Direction.incoming, Direction.outgoing, lambda: Direction.from_sign(1),
        lambda: Direction.from_sign(sign=-1), d_in.sign, d_in.flip, d_in.is_incoming,
        d_out.is_outgoing, lambda: str(d_in), lambda: repr(d_out), lambda: hash(d_out),
        lambda: d_in == d_out, lambda: d_in != d_out, lambda: d_in == None,  # noqa: E711
        # Edge
        lambda: Edge.incoming(s1), lambda: Edge.outgoing(spin=s2), lambda: e_in.j,
        lambda: e_out.dir, e_in.is_incoming, e_out.is_outgoing, lambda: repr(e_in),
        lambda: str(e_out), lambda: hash(e_in), lambda: e_in == e_out, lambda: e_in != e_out,
        # Contraction
        lambda: Contraction([0, 1], [2, 3]), lambda: Contraction(axes_a=(1,), axes_b=range(1)),
        lambda: Contraction([], []), lambda: c1.axes_a, lambda: c1.axes_b, lambda: repr(c1),
        lambda: str(c2), lambda: hash(c1), lambda: c1 == c2, lambda: c1 != c2,
        # CGSpec
        lambda: CGSpec.from_edges(edges), lambda: CGSpec.from_edges(edges=tuple(edges)),
        spec.num_external, spec.om_dimension, lambda: spec.edges, spec.get_spins,
        spec.get_directions, lambda: spec.with_inverted_axes([0, 1, 1]),
        lambda: spec.with_inverted_axes(axes=()), lambda: repr(spec4), lambda: str(spec),
        lambda: hash(spec4), lambda: spec == spec4, lambda: spec != spec4,
        # Functions
        lambda: compute_conjugate(spec), lambda: compute_conjugate(spec=spec4),
        lambda: fs_phase_for_spin(s1), lambda: fs_phase_for_spin(spin=s2),
        # Array results (served from the cache after the first round); a flipped edge gives a
        # strided view, and slicing keeps the owner alive after the array itself is gone.
        lambda: canonical_basis(spec), lambda: canonical_basis(spec=spec4),
        lambda: canonical_basis(spec.with_inverted_axes([0]))[..., 0],
        lambda: compute_rsymbol(spec4, [1, 0, 2, 3]),
        lambda: compute_xsymbol(spec, spec_b, Contraction([2], [0])),
    ]

    invalid = [
        # Core errors mapped to ValueError / RuntimeError
        lambda: Spin(-1), lambda: Direction.from_sign(0),
        lambda: CGSpec.from_edges([e_in, e_in, e_in]),
        lambda: CGSpec.from_edges([Edge.incoming(Spin(2**31 - 1))] * 3),
        lambda: spec.with_inverted_axes([0, 7]),
        # Argument conversion: TypeError wrapper, including failures after partial conversion
        lambda: Spin("1"), lambda: Spin(1.5), lambda: Direction.from_sign(1.0),
        lambda: Edge.incoming(1), lambda: Contraction("ab", []), lambda: Contraction([0], {1}),
        lambda: Contraction([0, 1, "x"], [0, 1, 2]), lambda: Contraction([0, 1], [0, None]),
        lambda: CGSpec.from_edges("ab"), lambda: CGSpec.from_edges([e_in, e_out, 1]),
        lambda: CGSpec.from_edges(e for e in edges), lambda: spec.with_inverted_axes([0, "x"]),
        lambda: compute_conjugate(1), lambda: fs_phase_for_spin(1),
        # OverflowError
        lambda: Spin(2**31), lambda: Direction.from_sign(-2**40),
        lambda: Contraction([0, -1], [0, 0]), lambda: Contraction([0], [2**64]),
        lambda: spec.with_inverted_axes([1, -1]),
        # Call shape
        lambda: Spin(), lambda: Spin(1, 2), lambda: Spin(j=1), lambda: Edge.incoming(),
        lambda: Contraction([]), lambda: spec.num_external(1), lambda: compute_conjugate(),
        lambda: fs_phase_for_spin(spin=s1, x=1),
        # Array functions: core errors, conversion failures, the internal failure
        lambda: canonical_basis(CGSpec.from_edges([e_in])), lambda: canonical_basis(1),
        lambda: compute_rsymbol(spec4, [0, 0, 1, 2]), lambda: compute_rsymbol(spec4, "0123"),
        lambda: compute_xsymbol(spec, spec_b, Contraction([5], [0])),
        lambda: compute_xsymbol(spec, spec_b, Contraction([0], [0])),
        lambda: compute_xsymbol(spec, spec_b, [[2], [0]]),
        lambda: compute_xsymbol(spec, spec_b, Contraction([2, 2], [0, 0])),
        # Unsupported comparisons
        lambda: s1 <= s2, lambda: s1 < 1, lambda: d_in < d_out, lambda: spec < spec,
        # Internal failure
        lambda: Contraction([0], [0, 1]), lambda: Contraction([0, 1, 2], []),
    ]
    return valid, invalid


def run_round(valid, invalid):
    for f in valid:
        f()
    for f in invalid:
        try:
            f()
        except BaseException:  # noqa: BLE001 - the internal failure is a BaseException
            pass
        else:
            raise AssertionError(f"no exception from {f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("-n", "--rounds", type=int, default=1_000_000,
                        help="rounds; each round calls every member once (default 1,000,000)")
    parser.add_argument("--warmup", type=int, default=20_000, help="rounds before the baseline")
    parser.add_argument("--keep-stderr", action="store_true",
                        help="do not silence the internal-failure diagnostics")
    parser.add_argument("--max-growth-kb", type=int, default=2048,
                        help="exit with status 1 when RSS grows more than this after warm-up")
    args = parser.parse_args()
    cache = tempfile.TemporaryDirectory(prefix="zelqua-leak-")
    os.environ["ZELQUA_CACHE_PATH"] = cache.name

    valid, invalid = build_calls()
    print(f"zelqua {zelqua.__file__}")
    print(f"{len(valid)} valid and {len(invalid)} failing calls per round, "
          f"{args.rounds:,} rounds after {args.warmup:,} warm-up rounds")

    saved = None
    if not args.keep_stderr:
        sys.stderr.flush()
        saved = os.dup(2)
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, 2)
        os.close(devnull)
    try:
        print(f"{'round':>12} {'VmRSS kB':>10} {'growth kB':>10} {'seconds':>8}", flush=True)
        print(f"{'start':>12} {rss_kb():>10}", flush=True)
        for _ in range(args.warmup):
            run_round(valid, invalid)
        gc.collect()
        base = rss_kb()
        start = time.perf_counter()
        print(f"{'warm-up':>12} {base:>10} {0:>10} {0.0:>8.1f}", flush=True)
        checkpoints = sorted({args.rounds * k // 10 for k in range(1, 11)} - {0})
        done = 0
        for cp in checkpoints:
            for _ in range(cp - done):
                run_round(valid, invalid)
            done = cp
            gc.collect()
            now = rss_kb()
            print(f"{done:>12,} {now:>10} {now - base:>10} {time.perf_counter() - start:>8.1f}",
                  flush=True)
    finally:
        if saved is not None:
            os.dup2(saved, 2)
            os.close(saved)

    growth = rss_kb() - base
    calls = (len(valid) + len(invalid)) * args.rounds
    print(f"{calls:,} calls; RSS growth after warm-up: {growth} kB "
          f"({growth * 1024 / max(calls, 1):.4f} bytes per call)")
    return 0 if growth <= args.max_growth_kb else 1


if __name__ == "__main__":
    sys.exit(main())
