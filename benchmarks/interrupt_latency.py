"""Ctrl-C latency: time from SIGINT to the KeyboardInterrupt of a long call.

For each case a fresh interpreter (with an empty cache) starts the call; the parent sends
SIGINT after each given delay (one child per delay) and the child reports when its
KeyboardInterrupt arrived, on the same monotonic clock. A call that completes before the
signal, or a delay past its end, is reported as such.

Run from the repository root after building the extension:

    PYTHONPATH=build/dev python benchmarks/interrupt_latency.py [--delays 0.3 1 2] [--only NAME]
"""

from __future__ import annotations

import argparse
import os
import signal
import subprocess
import sys
import tempfile
import time

CASES = {
    "basis 9 spin-1 edges, cold": "zelqua.canonical_basis(spec([2] * 9))",
    "basis 10 spin-1 edges, cold": "zelqua.canonical_basis(spec([2] * 10))",
    "basis 30000 spin-0 edges, cold": "zelqua.canonical_basis(spec([0] * 30000))",
    "R-symbol 10 spin-1 edges, cold": "zelqua.compute_rsymbol(spec([2] * 10), [1, 0] + list(range(2, 10)))",
    "X-symbol 6 x 6 spin-1 edges, cold": "zelqua.compute_xsymbol(spec([2] * 6), spec([2] * 6), Contraction([5], [0]))",
    "from_edges 50000 spin-0 + 12 spin-1": "CGSpec.from_edges([Edge.incoming(Spin(0))] * 50000 + [Edge.incoming(Spin(2))] * 12)",
    "wigner_6j array, 800 symbols at 2j = 3000": "zelqua.wigner_6j(numpy.arange(3000, 4600, 2), 3000, 3000, 3000, 3000, 3000)",
    "wigner_9j array, 8 symbols of 0.2-0.5 s": "zelqua.wigner_9j(numpy.arange(1000, 1032, 4), 1200, 1400, 1600, 1800, 2000, 1000, 1000, 2000)",
}

CHILD = """
import sys, time
import numpy, zelqua
from zelqua import CGSpec, Contraction, Edge, Spin
def spec(spins):
    return CGSpec.from_edges([Edge.incoming(Spin(j)) for j in spins])
print("go", flush=True)
start = time.monotonic()
try:
    exec(sys.argv[1])
except KeyboardInterrupt:
    print("interrupted", time.monotonic(), flush=True)
except BaseException as exc:
    print("completed", time.monotonic() - start, type(exc).__name__, flush=True)
else:
    print("completed", time.monotonic() - start, flush=True)
"""


def measure(call, delay):
    with tempfile.TemporaryDirectory() as cache:
        proc = subprocess.Popen([sys.executable, "-c", CHILD, call], stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, text=True,
                                env={**os.environ, "ZELQUA_CACHE_PATH": cache})
        assert proc.stdout.readline() == "go\n"
        time.sleep(delay)
        sent = time.monotonic()
        proc.send_signal(signal.SIGINT)
        out, _ = proc.communicate(timeout=600)
    words = out.split()
    if words and words[0] == "interrupted":
        return f"{(float(words[1]) - sent) * 1000:8.1f} ms"
    return "   (" + " ".join(words) + " before the signal)"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--delays", type=float, nargs="+", default=[0.3, 1.0, 2.0])
    parser.add_argument("--only", nargs="*", default=None)
    args = parser.parse_args()
    print(f"cpus {os.cpu_count()}; load {os.getloadavg()}")
    for name, call in CASES.items():
        if args.only and not any(o in name for o in args.only):
            continue
        for delay in args.delays:
            print(f"{name:40s} SIGINT at {delay:4.1f} s: {measure(call, delay)}", flush=True)


if __name__ == "__main__":
    main()
