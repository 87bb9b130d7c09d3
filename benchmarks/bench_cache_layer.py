"""Warm and cold canonical_basis against Python's own sqlite3 and numpy on the same rows.

warm: canonical_basis served from the cache vs SELECT of the row plus numpy.load of the blob.
cold: canonical_basis for spins whose row was just deleted vs the bare INSERT OR REPLACE of the
same blob (autocommit). The database lives on a memory file system when one is available.
Times are CPU time of the calling thread (medians), so that a loaded machine skews them less.

    PYTHONPATH=build/dev python benchmarks/bench_cache_layer.py [--repeats N]
"""

import argparse
import io
import os
import sqlite3
import statistics
import struct
import tempfile
import time

import numpy as np

CASES = [
    [1] * 4, [1] * 6, [1] * 8, [1] * 10,
    [2] * 4, [2] * 6, [2] * 8,
    [4] * 4, [6] * 4, [10] * 4,
    [3] * 6, [3, 3, 6],
]
LARGE = ([1] * 10, [3] * 6, [10] * 4)
SELECT = "SELECT data FROM cgbasis WHERE spins = ?"
INSERT = "INSERT OR REPLACE INTO cgbasis (spins, data) VALUES (?1, ?2)"


def key_of(spins):
    return struct.pack("<%di" % len(spins), *spins)


def spec_of(zelqua, spins, flip_last):
    n = len(spins)
    edges = [zelqua.Edge.incoming(zelqua.Spin(s)) for s in spins[:-1]]
    last = zelqua.Spin(spins[-1])
    edges.append(zelqua.Edge.incoming(last) if flip_last else zelqua.Edge.outgoing(last))
    assert len(edges) == n
    return zelqua.CGSpec.from_edges(edges)


def timed(fn):
    # CPU time of this thread: on a shared machine, waiting for a core is not the code's cost.
    t0 = time.thread_time_ns()
    fn()
    return (time.thread_time_ns() - t0) / 1e3


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeats", type=int, default=200)
    parser.add_argument("--cold-repeats", type=int, default=15)
    args = parser.parse_args()

    base = "/dev/shm" if os.path.isdir("/dev/shm") else None
    with tempfile.TemporaryDirectory(dir=base) as tmp:
        os.environ["ZELQUA_CACHE_PATH"] = tmp
        import zelqua

        db_path = os.path.join(tmp, "cgbasis.db")
        print(f"# cpus {os.cpu_count()}, load {os.getloadavg()}, db on {base or 'disk'}")
        print("# warm: median microseconds, zelqua canonical_basis vs sqlite3 SELECT + numpy.load")
        print(f"{'spins':<22}{'dirs':<10}{'zelqua':>10}{'python':>10}{'ratio':>8}")
        for spins in CASES:
            for flip_last in (False, True):
                spec = spec_of(zelqua, spins, flip_last)
                zelqua.canonical_basis(spec)  # stored, and kept in memory
                conn = sqlite3.connect(db_path)
                key = key_of(spins)

                def baseline():
                    blob = conn.execute(SELECT, (key,)).fetchone()[0]
                    return np.load(io.BytesIO(blob))

                ours = lambda: zelqua.canonical_basis(spec)
                assert np.array_equal(baseline(), zelqua.canonical_basis(
                    spec_of(zelqua, spins, False)))
                for _ in range(20):
                    ours(), baseline()
                a, b = [], []
                for _ in range(args.repeats):
                    a.append(timed(ours))
                    b.append(timed(baseline))
                za, pb = statistics.median(a), statistics.median(b)
                dirs = "flipped" if flip_last else "canonical"
                print(f"{str(spins):<22}{dirs:<10}{za:>10.2f}{pb:>10.2f}{za / pb:>8.3f}")
                conn.close()

        print("# cold: median microseconds; extra = zelqua - insert, target extra/insert <= 1")
        print(f"{'spins':<22}{'zelqua':>10}{'insert':>10}{'extra/ins':>10}")
        for spins in LARGE:
            spec = spec_of(zelqua, spins, False)
            zelqua.canonical_basis(spec)
            conn = sqlite3.connect(db_path, isolation_level=None)
            key = key_of(spins)
            blob = conn.execute(SELECT, (key,)).fetchone()[0]
            a, b = [], []
            for _ in range(args.cold_repeats):
                conn.execute("DELETE FROM cgbasis WHERE spins = ?", (key,))
                a.append(timed(lambda: zelqua.canonical_basis(spec)))
                conn.execute("DELETE FROM cgbasis WHERE spins = ?", (key,))
                b.append(timed(lambda: conn.execute(INSERT, (key, blob))))
            za, ib = statistics.median(a), statistics.median(b)
            print(f"{str(spins):<22}{za:>10.1f}{ib:>10.1f}{(za - ib) / ib:>10.2f}")
            conn.close()


if __name__ == "__main__":
    main()
