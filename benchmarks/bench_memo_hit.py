"""A warm pass over a sweep's calls: zelqua's own memory against a dict memo on the user's side.

One process fills the cache and a dict memo with one pass of the workload's call stream
(see bench_workload.py), then times further passes, best of --repeat:
    dict             `memo[key]`: the result object itself, shared by every caller
    dict + copy      `memo[key]` and a copy of its array, as zelqua hands out (fresh, writeable)
    zelqua           the call itself, answered from zelqua's memory after a check of the file

    PYTHONPATH=$PWD/build/dev python3 benchmarks/bench_memo_hit.py [--only half-S20] [--repeat 5]
"""

from __future__ import annotations

import argparse
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_workload  # noqa: E402  (the workloads and their replay)


def timed(loop, repeat):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        loop()
        best = min(best, time.perf_counter() - start)
    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--only", nargs="+", default=["half-S20", "one-S20", "half-S10"],
                        choices=sorted(bench_workload.WORKLOADS))
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    os.environ["ZELQUA_CACHE_PATH"] = tempfile.mkdtemp(prefix="zelqua-memo-hit-")
    import zelqua

    print(f"# {os.cpu_count()} cpus; load {os.getloadavg()[0]:.2f}; best of {args.repeat}")
    print(f"{'workload':10}{'calls':>8}{'dict s':>9}{'+copy s':>9}{'zelqua s':>10}"
          f"{'us/call':>9}{'/dict':>7}{'/+copy':>8}")
    for name in args.only:
        ops = bench_workload.compile_calls(zelqua, bench_workload.generate(name))
        memo = {}
        bench_workload.replay_pass(ops, memo)  # fills the cache, zelqua's memory and the memo
        keys = [key for key, _, _ in ops]

        def dict_pass():
            for key in keys:
                memo[key]

        def copy_pass():
            for key in keys:
                result = memo[key]
                if isinstance(result, tuple) and hasattr(result[0], "copy"):
                    result[0].copy()

        def zelqua_pass():
            for _, fn, fn_args in ops:
                fn(*fn_args)

        d, c, z = (timed(f, args.repeat) for f in (dict_pass, copy_pass, zelqua_pass))
        print(f"{name:10}{len(ops):8}{d:9.3f}{c:9.3f}{z:10.3f}{z / len(ops) * 1e6:9.2f}"
              f"{z / d:7.1f}{z / c:8.1f}")


if __name__ == "__main__":
    main()
