"""Building one row with zelqua in a private cache: what precompute's workers and verify run.

The basis is built by zelqua into a temporary cache of its own, with no packs and nothing kept
in memory, and the row is read back with sqlite3: the bytes are zelqua's own, and the cache the
command fills is written by the command alone. The function is reached by its module path, so
any executor (a local process pool, mpi4py.futures, dask.distributed) can run it.
"""

from __future__ import annotations

import os
import shutil
import sqlite3
import tempfile
import threading
from collections.abc import Iterator, Sequence
from contextlib import contextmanager

from zelqua_cli._rows import canonical_spec, encode_key
from zelqua_cli._store import DB_NAME, sqlite_uri

# Executors may run several tasks at once in one process (dask workers run threads), and the
# environment is the process's own: one build at a time. zelqua holds the interpreter lock for
# the whole of a call anyway.
_BUILD_LOCK = threading.Lock()

# The variables a build sets for itself, restored afterwards: the process may be a worker that
# serves other work. ZELQUA_RECORD is removed: what the command builds is not the user's run.
_PRIVATE = {"ZELQUA_CACHE_PACKS": "", "ZELQUA_MEMORY_LIMIT": "0", "ZELQUA_RECORD": None}


@contextmanager
def private_cache() -> Iterator[str]:
    """A fresh temporary cache directory, set as ZELQUA_CACHE_PATH while the block runs."""
    saved = {name: os.environ.get(name) for name in (*_PRIVATE, "ZELQUA_CACHE_PATH")}
    directory = tempfile.mkdtemp(prefix="zelqua-build-")
    try:
        for name, value in {**_PRIVATE, "ZELQUA_CACHE_PATH": directory}.items():
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value
        yield directory
    finally:
        for name, value in saved.items():
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value
        shutil.rmtree(directory, ignore_errors=True)


def build_rows(specs: Sequence[Sequence[int]]) -> list[tuple[bytes, bytes | None, str | None]]:
    """For each spins list, in order, (key, data, None) with the row zelqua stores for its
    canonical basis, built afresh, or (key, None, why) when zelqua failed. One private cache
    serves the whole list: opening a new one costs more than building most bases."""
    import zelqua

    out: list[tuple[bytes, bytes | None, str | None]] = []
    with _BUILD_LOCK, private_cache() as directory:
        db: sqlite3.Connection | None = None
        try:
            for spins in specs:
                key = encode_key(spins)
                try:
                    zelqua.canonical_basis(canonical_spec(zelqua, spins))
                    if db is None:
                        db = sqlite3.connect(sqlite_uri(os.path.join(directory, DB_NAME), "ro"),
                                             uri=True)
                    row = db.execute("SELECT data FROM cgbasis WHERE spins = ?",
                                     (key,)).fetchone()
                    if row is None or not isinstance(row[0], bytes):
                        raise RuntimeError("zelqua stored no row for these spins")
                    out.append((key, row[0], None))
                except (ValueError, RuntimeError) as e:
                    out.append((key, None, f"{type(e).__name__}: {e}"))
        finally:
            if db is not None:
                db.close()
    return out
