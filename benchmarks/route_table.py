"""When to call recoupled_*: the dense and the recoupled routes of R- and X-symbols, by spin.

For each case, each route runs in a fresh interpreter with an empty cache directory: the first
call (cold: the dense route builds and stores its bases) and a second, identical call (warm:
the dense route serves them from memory). Prints a Markdown table for the guide.

- R: compute_rsymbol / recoupled_rsymbol of four edges of spin j (three in, one out),
  reversing their order;
- X: compute_xsymbol / recoupled_xsymbol of two MPS-like tensors (bond j in, spin 1 in, bond j
  out), the first one's outgoing bond contracted with the second one's incoming bond.

Run from the repository root against a build of the extension, e.g.

    PYTHONPATH=build/dev python benchmarks/route_table.py [--timeout SECONDS]
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile

CHILD = r"""
import json, sys, time
import numpy
import zelqua
from zelqua import CGSpec, Contraction, Edge, Spin
kind, twice, route = sys.argv[1], int(sys.argv[2]), sys.argv[3]
j = Spin(twice)
if kind == "R":
    spec = CGSpec.from_edges([Edge.incoming(j)] * 3 + [Edge.outgoing(j)])
    fn = zelqua.compute_rsymbol if route == "dense" else zelqua.recoupled_rsymbol
    call = lambda: fn(spec, [3, 2, 1, 0])
else:
    one = Spin(2)
    a = CGSpec.from_edges([Edge.incoming(j), Edge.incoming(one), Edge.outgoing(j)])
    fn = zelqua.compute_xsymbol if route == "dense" else zelqua.recoupled_xsymbol
    call = lambda: fn(a, a, Contraction([2], [0]))
times = []
for _ in range(2):
    t = time.perf_counter()
    out, _ = call()
    times.append(time.perf_counter() - t)
print(json.dumps(times + [list(out.shape)]))
"""

CASES = [("R", t) for t in (2, 6, 10, 16, 24)] + [("X", t) for t in (10, 40, 100, 200, 400)]


def run(kind, twice, route, timeout):
    with tempfile.TemporaryDirectory() as cache:
        env = dict(os.environ, ZELQUA_CACHE_PATH=os.path.join(cache, "c"))
        try:
            out = subprocess.run([sys.executable, "-c", CHILD, kind, str(twice), route], env=env,
                                 capture_output=True, text=True, timeout=timeout, check=True)
        except subprocess.TimeoutExpired:
            return None
        return json.loads(out.stdout)


def fmt(t):
    if t is None:
        return "> timeout"
    if t < 1e-3:
        return f"{t * 1e6:.0f} us"
    if t < 1:
        return f"{t * 1e3:.1f} ms"
    return f"{t:.2f} s"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--timeout", type=float, default=300)
    args = parser.parse_args()
    print(f"load average {', '.join(f'{x:.2f}' for x in os.getloadavg())}, "
          f"{os.cpu_count()} CPUs\n")
    print("| symbol | doubled spin 2j | shape | dense, first call | dense, again | "
          "recoupled, first call | recoupled, again |")
    print("|---|---|---|---|---|---|---|")
    for kind, twice in CASES:
        dense = run(kind, twice, "dense", args.timeout)
        rec = run(kind, twice, "recoupled", args.timeout)
        shape = "x".join(map(str, (rec or dense or [0, 0, []])[2]))
        d = dense or [None, None]
        r = rec or [None, None]
        label = "R, 4 edges of spin j" if kind == "R" else "X, (j, 1, j) with (j, 1, j)"
        print(f"| {label} | {twice} | {shape} | {fmt(d[0])} | {fmt(d[1])} | {fmt(r[0])} | "
              f"{fmt(r[1])} |", flush=True)
    print(f"\nload average {', '.join(f'{x:.2f}' for x in os.getloadavg())}")


if __name__ == "__main__":
    main()
