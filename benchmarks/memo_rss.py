"""Resident memory of a cold sweep of every 3-edge basis up to a doubled spin, under a budget.

Builds each canonical basis (j1, j2 -> j3) with doubled spins up to --top into a fresh cache and
reports the growth of peak RSS over the sweep, what cache_info() says the layers and the memos
hold, and RSS after clear_memory(), against RSS before the sweep. Run it once per build to
compare (the budget's memos against an unbounded one):

    ZELQUA_MEMORY_LIMIT=16M PYTHONPATH=$PWD/build/dev python3 benchmarks/memo_rss.py --top 48
"""

from __future__ import annotations

import argparse
import os
import tempfile
import time


def rss():
    out = {}
    with open("/proc/self/status") as status:
        for line in status:
            key, value = line.split(":", 1)
            if key in ("VmRSS", "VmHWM"):
                out[key] = int(value.split()[0]) * 1024
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--top", type=int, default=48, help="largest doubled spin")
    args = parser.parse_args()
    os.environ["ZELQUA_CACHE_PATH"] = tempfile.mkdtemp(prefix="zelqua-memo-rss-")
    import zelqua

    spin, edge = zelqua.Spin, zelqua.Edge
    # The module and NumPy loaded, the cache opened: what a program has before its sweep.
    zelqua.canonical_basis(zelqua.CGSpec.from_edges(
        [edge.incoming(spin(1)), edge.incoming(spin(1)), edge.outgoing(spin(2))]))
    before, start, count = rss(), time.perf_counter(), 0
    for a in range(args.top + 1):
        for b in range(a + 1):
            for c in range(abs(a - b), min(a + b, args.top) + 1, 2):
                zelqua.canonical_basis(zelqua.CGSpec.from_edges(
                    [edge.incoming(spin(a)), edge.incoming(spin(b)), edge.outgoing(spin(c))]))
                count += 1
    seconds = time.perf_counter() - start
    peak, info = rss(), zelqua.cache_info()
    zelqua.clear_memory()
    after, cleared = rss(), zelqua.cache_info()
    mib = 1 << 20
    print(f"# load {os.getloadavg()[0]:.2f}; budget {info['memory_limit'] / mib:.0f} MiB")
    print(f"{count} bases up to doubled spin {args.top} in {seconds:.1f} s")
    print(f"peak RSS grew by {(peak['VmHWM'] - before['VmRSS']) / mib:.1f} MiB; "
          f"kept {info['memory_used'] / mib:.1f} MiB (memos {info.get('memo_bytes', 0) / mib:.1f})")
    print(f"after clear_memory(): RSS {(after['VmRSS'] - before['VmRSS']) / mib:+.1f} MiB against "
          f"before the sweep; memory_used {cleared['memory_used']}")


if __name__ == "__main__":
    main()
