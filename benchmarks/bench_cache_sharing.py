"""The cache's cost per stored row, and several processes sharing one cold cache.

store: canonical_basis on spin lists not yet in the cache (a small build and one stored row
each), side by side with what a user would otherwise write: Python's sqlite3 inserting the same
blobs one autocommit row at a time, with its default settings and in WAL mode with
synchronous=NORMAL. Wall time (the disk's waits are the cost), median per row, for each
directory given (a real disk and a memory file system).

workers: N processes each computing the same list of bases, in their own order, with staggered
starts, on one cold cache; every exception is counted. Afterwards the file's integrity is
checked and every row is compared bit for bit with a fresh computation.

    PYTHONPATH=build/dev python3 benchmarks/bench_cache_sharing.py \
        --dirs /work/tmp-bench /dev/shm [--rows 200] [--workers 8]
"""

import argparse
import io
import os
import shutil
import sqlite3
import statistics
import struct
import subprocess
import sys
import tempfile
import textwrap
import time

import numpy as np

import zelqua

INSERT = "INSERT OR REPLACE INTO cgbasis (spins, data) VALUES (?1, ?2)"
CREATE = "CREATE TABLE IF NOT EXISTS cgbasis (spins BLOB PRIMARY KEY, data BLOB NOT NULL)"


def spec(spins):
    edges = [zelqua.Edge.incoming(zelqua.Spin(j)) for j in spins[:-1]]
    edges.append(zelqua.Edge.outgoing(zelqua.Spin(spins[-1])))
    return zelqua.CGSpec.from_edges(edges)


def spin_lists(n):
    """n distinct small spin lists (three edges, at most a few hundred elements each)."""
    out = []
    for a in range(1, 40):
        for b in range(1, 40):
            for c in range(abs(a - b), min(a + b, 12) + 1, 2):
                out.append((a, b, c))
                if len(out) == n:
                    return out
    return out


def npy(array):
    out = io.BytesIO()
    np.save(out, array)
    return out.getvalue()


def per_row(times):
    return statistics.median(times) * 1e3


def bench_store(directory, rows):
    lists = spin_lists(rows)
    results = {}
    cache = tempfile.mkdtemp(dir=directory)
    os.environ["ZELQUA_CACHE_PATH"] = cache
    times = []
    for spins in lists:
        t0 = time.perf_counter()
        zelqua.canonical_basis(spec(spins))
        times.append(time.perf_counter() - t0)
    results["zelqua (build + store)"] = per_row(times)
    blobs = [(struct.pack("<3i", *s), npy(zelqua.canonical_basis(spec(s)))) for s in lists]
    journal = sorted(os.listdir(cache))
    shutil.rmtree(cache)

    for label, pragmas in (("sqlite3 defaults", []),
                           ("sqlite3 WAL + synchronous=NORMAL",
                            ["PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL"])):
        path = tempfile.mkdtemp(dir=directory)
        db = sqlite3.connect(os.path.join(path, "cgbasis.db"), isolation_level=None)
        for p in pragmas:
            db.execute(p)
        db.execute(CREATE)
        times = []
        for key, blob in blobs:
            t0 = time.perf_counter()
            db.execute(INSERT, (key, blob))
            times.append(time.perf_counter() - t0)
        db.close()
        shutil.rmtree(path)
        results[label] = per_row(times)
    return results, journal


WORKER = textwrap.dedent("""
    import random, sys, time, zelqua
    index, lists = int(sys.argv[1]), eval(sys.argv[2])
    time.sleep(0.05 * index)  # staggered starts
    random.Random(index).shuffle(lists)
    errors = 0
    for spins in lists:
        edges = [zelqua.Edge.incoming(zelqua.Spin(j)) for j in spins[:-1]]
        edges.append(zelqua.Edge.outgoing(zelqua.Spin(spins[-1])))
        try:
            zelqua.canonical_basis(zelqua.CGSpec.from_edges(edges))
        except Exception as e:
            errors += 1
            print(type(e).__name__, e, file=sys.stderr)
    print(errors)
""")


def bench_workers(directory, workers):
    lists = [[2] * n for n in range(3, 9)] + [[j, j, 2 * j] for j in range(2, 60, 3)] + \
        [[4] * n for n in range(3, 7)] + [[1] * n for n in range(4, 13, 2)]
    cache = tempfile.mkdtemp(dir=directory)
    env = {**os.environ, "ZELQUA_CACHE_PATH": cache}
    t0 = time.perf_counter()
    procs = [subprocess.Popen([sys.executable, "-c", WORKER, str(i), repr(lists)], env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
             for i in range(workers)]
    errors, messages = 0, []
    for p in procs:
        out, err = p.communicate()
        errors += int(out.strip() or 1) if p.returncode == 0 else 1
        messages += err.splitlines()[:3 - len(messages)] if len(messages) < 3 else []
    wall = time.perf_counter() - t0
    files = sorted(os.listdir(cache))  # before a connection of ours closes the WAL
    db = sqlite3.connect(os.path.join(cache, "cgbasis.db"))
    integrity = db.execute("PRAGMA integrity_check").fetchone()[0]
    stored = db.execute("SELECT spins, data FROM cgbasis").fetchall()
    db.close()
    os.environ["ZELQUA_CACHE_PATH"] = tempfile.mkdtemp(dir=directory)  # fresh computations
    wrong = sum(np.load(io.BytesIO(blob)).tobytes() !=
                zelqua.canonical_basis(spec(list(np.frombuffer(key, "<i4")))).tobytes()
                for key, blob in stored)
    shutil.rmtree(os.environ["ZELQUA_CACHE_PATH"])
    shutil.rmtree(cache)
    return wall, errors, messages, integrity, len(stored), len(lists), wrong, files


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dirs", nargs="+", default=[os.getcwd(), "/dev/shm"])
    parser.add_argument("--rows", type=int, default=200)
    parser.add_argument("--workers", type=int, default=8)
    args = parser.parse_args()
    print(f"load average {os.getloadavg()[0]:.2f}")
    for directory in args.dirs:
        os.makedirs(directory, exist_ok=True)
        results, files = bench_store(directory, args.rows)
        print(f"\n{directory}: median ms per row over {args.rows} rows; cache files {files}")
        for label, ms in results.items():
            print(f"  {label:36s} {ms:8.3f}")
    for directory in args.dirs[:1]:
        wall, errors, messages, integrity, rows, expected, wrong, files = \
            bench_workers(directory, args.workers)
        print(f"\n{args.workers} workers on one cold cache in {directory}: {wall:.1f} s, "
              f"{errors} errors, integrity {integrity}, {rows}/{expected} rows, {wrong} wrong, "
              f"files {files}")
        for m in messages:
            print("  ", m)


if __name__ == "__main__":
    main()
