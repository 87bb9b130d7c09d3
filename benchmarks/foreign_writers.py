"""Foreign writers: another program rewrites every row of the cache while zelqua processes read it.

A writer process (Python's sqlite3, not zelqua) flips every row of a shared cache between two
states, generation by generation: even generations hold the bases as computed, odd ones the
bases times 2. Each commit also bumps a generation number in a table of its own; every few
commits it checkpoints the WAL (PASSIVE, or TRUNCATE), and now and then it VACUUMs the file.

Reader processes call zelqua in a loop (a basis, an R-symbol and an X-symbol from those rows)
and read the generation with a connection of their own before and after each call. When no
commit fell in between, the call must return that generation's result exactly: the basis times
f, the R-symbol times f**2, the X-symbol times f**3 (f = 1 or 2). Anything else is stale.

    PYTHONPATH=$PWD/build/dev python3 benchmarks/foreign_writers.py [--readers 4] [--seconds 30]

Output: calls, calls checked (no commit in between), stale results, errors.
"""

from __future__ import annotations

import argparse
import io
import multiprocessing as mp
import os
import sqlite3
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))


def calls():
    import zelqua
    from symbols_support import canonical_spec

    a, b = canonical_spec(1, 1, 2), canonical_spec(2, 1, 1)
    contraction = zelqua.Contraction([2], [0])
    return [
        (1, lambda: zelqua.canonical_basis(a)),
        (2, lambda: zelqua.compute_rsymbol(a, [1, 0, 2])[0]),
        (3, lambda: zelqua.compute_xsymbol(a, b, contraction)[0]),
    ]


def generation(conn):
    return conn.execute("SELECT g FROM generation").fetchone()[0]


def reader(db, seconds, ready, out):
    conn = sqlite3.connect(db, timeout=30)
    stream = calls()
    # Generation 0 (the writer starts once every reader is ready): the rows as computed.
    reference = [call().copy() for _, call in stream]
    ready.put(True)
    done = checked = stale = errors = 0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        for (power, call), expected in zip(stream, reference):
            try:
                before = generation(conn)
                got = call()
                after = generation(conn)
            except Exception as exc:  # noqa: BLE001  (every failure is counted)
                errors += 1
                print("error:", exc, file=sys.stderr, flush=True)
                continue
            done += 1
            if before != after:
                continue
            checked += 1
            factor = 2.0 ** (power * (before % 2))
            if not np.array_equal(got, expected * factor):
                stale += 1
    out.put((done, checked, stale, errors))


def writer(db, seconds, stop_after):
    conn = sqlite3.connect(db, timeout=30, isolation_level=None)
    rows = {k: np.load(io.BytesIO(v)) for k, v in conn.execute("SELECT spins, data FROM cgbasis")}
    blobs = []
    for factor in (1.0, 2.0):
        state = {}
        for key, array in rows.items():
            buffer = io.BytesIO()
            np.save(buffer, array * factor)
            state[key] = buffer.getvalue()
        blobs.append(state)
    g = 0
    end = time.monotonic() + seconds
    while time.monotonic() < end and not stop_after.is_set():
        g += 1
        conn.execute("BEGIN IMMEDIATE")
        for key, blob in blobs[g % 2].items():
            conn.execute("UPDATE cgbasis SET data = ? WHERE spins = ?", (blob, key))
        conn.execute("UPDATE generation SET g = ?", (g,))
        conn.execute("COMMIT")
        if g % 7 == 0:
            conn.execute("PRAGMA wal_checkpoint(%s)" % ("TRUNCATE" if g % 14 == 0 else "PASSIVE"))
        if g % 97 == 0:
            conn.execute("VACUUM")
        time.sleep(0.002)
    print(f"writer: {g} commits", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--readers", type=int, default=4)
    parser.add_argument("--seconds", type=float, default=30.0)
    args = parser.parse_args()
    print(f"cpus {os.cpu_count()}; load {os.getloadavg()}")
    with tempfile.TemporaryDirectory() as cache:
        os.environ["ZELQUA_CACHE_PATH"] = cache
        for _, call in calls():  # fills the cache (generation 0)
            call()
        db = os.path.join(cache, "cgbasis.db")
        with sqlite3.connect(db) as conn:
            conn.execute("CREATE TABLE generation (g INTEGER)")
            conn.execute("INSERT INTO generation VALUES (0)")
        conn.close()
        ctx = mp.get_context("spawn")
        ready, out, stop = ctx.Queue(), ctx.Queue(), ctx.Event()
        readers = [ctx.Process(target=reader, args=(db, args.seconds, ready, out))
                   for _ in range(args.readers)]
        for proc in readers:
            proc.start()
        for _ in readers:
            ready.get()
        write = ctx.Process(target=writer, args=(db, args.seconds, stop))
        write.start()
        totals = [0, 0, 0, 0]
        for _ in readers:
            for i, n in enumerate(out.get()):
                totals[i] += n
        stop.set()
        write.join()
        for proc in readers:
            proc.join()
    print(f"calls {totals[0]}, checked {totals[1]}, stale {totals[2]}, errors {totals[3]}")
    return 0 if totals[2] == 0 and totals[3] == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
