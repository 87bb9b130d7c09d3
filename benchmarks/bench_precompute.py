"""Precompute the bases of the half-S20 sweep with `zelqua precompute` on 1 and 2 local
workers, and start a fresh process on a packed cache against a cold one.

The sweep is bench_workload.py's stream (one DMRG sweep of a spin-1/2 chain, bond spins up to
j = 20). Steps, each in fresh processes, on caches in fresh directories under --dir:
    record      the stream replayed once by zelqua alone into an empty cache, with
                ZELQUA_RECORD: the cold run to beat, and the record of the bases it needs
    precompute  `zelqua precompute SPECFILE --workers N` into an empty cache, for each N of
                --workers (best of --runs); every row compared with the recorded run's
    cold start  the stream replayed in a new process on: an empty cache (cold), the
                precomputed cache (filled), and an empty writable cache behind the pack of the
                precomputed cache (ZELQUA_CACHE_PACKS). Runs when zelqua reads packs
                (cache_info() has "packs"); otherwise says so and skips it.
The page cache is not dropped (that needs root and disturbs other work on the machine): "cold"
means a new process and an empty cache, with the filled files possibly in the page cache.

    PYTHONPATH=$PWD/build/dev:$PWD/python python3 benchmarks/bench_precompute.py
        [--workload half-S20] [--workers 1 2] [--runs 2] [--dir DIR]
"""

from __future__ import annotations

import argparse
import json
import os
import pickle
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_workload  # noqa: E402  (the stream and its replay in a child process)


def rows(cache):
    con = sqlite3.connect(f"file:{os.path.join(cache, 'cgbasis.db')}?mode=ro", uri=True)
    try:
        return dict(con.execute("SELECT spins, data FROM cgbasis"))
    finally:
        con.close()


def replay(stream, cache, **env):
    """One pass of the stream in a fresh process; (seconds, rows it stored, its cache_info)."""
    saved = {k: os.environ.get(k) for k in ("ZELQUA_RECORD", "ZELQUA_CACHE_PACKS")}
    os.environ.update(env)
    try:
        result = bench_workload.run_child({"what": "replay", "stream": stream, "cache": cache,
                                           "mode": "zelqua", "passes": 1})
    finally:
        for k, v in saved.items():
            if v is None:
                os.environ.pop(k, None)
            else:
                os.environ[k] = v
    (run,) = result["passes"]
    if run["errors"]:
        raise RuntimeError(f"the replay failed: {run['errors']}")
    return run["seconds"], run["info"]


def command(*args):
    """Runs the zelqua command; its wall time."""
    t0 = time.perf_counter()
    proc = subprocess.run([sys.executable, "-m", "zelqua_cli", *map(str, args)],
                          capture_output=True, text=True)
    seconds = time.perf_counter() - t0
    if proc.returncode:
        raise RuntimeError(f"zelqua {args[0]} failed: {proc.stderr}")
    return seconds, proc.stdout.strip()


def reads_packs():
    out = subprocess.run([sys.executable, "-c", "import zelqua; print('packs' in "
                          "zelqua.cache_info())"], capture_output=True, text=True, check=True)
    return out.stdout.strip() == "True"


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--workload", default="half-S20", choices=sorted(bench_workload.WORKLOADS))
    p.add_argument("--workers", type=int, nargs="+", default=[1, 2])
    p.add_argument("--runs", type=int, default=2)
    p.add_argument("--dir", default=None, help="where the caches go (default: a temporary "
                   "directory under the working directory, on disk)")
    args = p.parse_args()
    base = tempfile.mkdtemp(prefix="zq-precompute-", dir=args.dir or os.getcwd())
    try:
        stream = os.path.join(base, "stream.pickle")
        calls = bench_workload.generate(args.workload)
        with open(stream, "wb") as f:
            pickle.dump(calls, f)
        print(f"{args.workload}: {len(calls)} calls, {len(set(calls))} distinct; "
              f"load {os.getloadavg()[0]:.2f} {os.getloadavg()[1]:.2f}")

        record = os.path.join(base, "record.jsonl")
        recorded = os.path.join(base, "recorded")
        seconds, info = replay(stream, recorded, ZELQUA_RECORD=record)
        with open(record) as f:
            specs = sum(1 for _ in f)
        print(f"record      zelqua alone, cold: {seconds:7.2f} s for the sweep; "
              f"{info['rows_stored']} bases built, {specs} specs recorded")
        reference = rows(recorded)

        filled = None
        for workers in args.workers:
            best = None
            for run in range(args.runs):
                cache = os.path.join(base, f"pre-{workers}-{run}")
                seconds, summary = command("precompute", record, "--into", cache,
                                           "--workers", workers)
                if rows(cache) != reference:
                    raise RuntimeError(f"precompute with {workers} workers: rows differ")
                best = seconds if best is None else min(best, seconds)
                filled = cache
            print(f"precompute  {workers} worker{'s' if workers > 1 else ' '}: {best:7.2f} s "
                  f"(best of {args.runs}), rows byte-identical to the recorded run's")

        if not reads_packs():
            print("cold start  skipped: this zelqua does not read packs (ZELQUA_CACHE_PACKS)")
            return
        pack = os.path.join(base, "sweep.pack")
        seconds, _ = command("pack", pack, "--from", filled)
        print(f"pack        {seconds:7.2f} s, {os.path.getsize(pack) / 2**20:.1f} MiB")
        for name, cache, env in [
                ("empty cache", os.path.join(base, "cold"), {}),
                ("filled cache", filled, {}),
                ("pack", os.path.join(base, "behind-pack"), {"ZELQUA_CACHE_PACKS": pack})]:
            seconds, info = replay(stream, cache, **env)
            print(f"cold start  {name:12}: {seconds:7.2f} s for the sweep, "
                  f"{info['rows_stored']} bases built"
                  + (f", {info['pack_hits']} pack hits" if "pack_hits" in info else ""))
    finally:
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
