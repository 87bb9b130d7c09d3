"""A cache that cannot be written still answers: hits are served, misses computed and returned,
nothing is written, and each store given up is counted (and tried again by the next call). A
cache that cannot even be read is not used. Shown on read-only bind mounts, as a user meets a
read-only file system or a colleague's shared cache."""
import hashlib
import json
import os
import sqlite3
import subprocess
import sys
import textwrap

import pytest

from mount_support import needs_unshare, run_here, run_read_only

SPINS = [(1, 1, 2), (2, 2, 2)]

PROBE = """
    import json
    import zelqua
    from zelqua import CGSpec, Edge, Spin

    def basis(spins):
        edges = [Edge.incoming(Spin(j)) for j in spins[:-1]] + [Edge.outgoing(Spin(spins[-1]))]
        return zelqua.canonical_basis(CGSpec.from_edges(edges))

    out = {"bases": [basis(s).tobytes().hex() for s in SPINS + SPINS]}
    spec = CGSpec.from_edges([Edge.incoming(Spin(2)), Edge.incoming(Spin(2)),
                              Edge.outgoing(Spin(2))])
    out["r"] = zelqua.compute_rsymbol(spec, [1, 0, 2])[0].tobytes().hex()
    info = zelqua.cache_info()
    out.update({k: info[k] for k in ("rows_stored", "stores_skipped", "basis_hits")})
    print(json.dumps(out))
"""


def expected(tmp_path):
    """What a process with a fresh, writable cache returns."""
    return json.loads(run_here(PROBE.replace("SPINS", repr(SPINS)),
                               ZELQUA_CACHE_PATH=str(tmp_path / "reference")))


def snapshot(directory):
    return {p.name: hashlib.sha256(p.read_bytes()).hexdigest()
            for p in sorted(directory.rglob("*")) if p.is_file()}


def filled(cache, spins):
    run_here(f"""
        import zelqua
        from zelqua import CGSpec, Edge, Spin
        edges = [Edge.incoming(Spin(j)) for j in {spins!r}[:-1]]
        zelqua.canonical_basis(CGSpec.from_edges(edges + [Edge.outgoing(Spin({spins!r}[-1]))]))
    """, ZELQUA_CACHE_PATH=str(cache))
    return cache


def _wal_cache(tmp_path):
    return filled(tmp_path / "ro", SPINS[0])


def _rollback_cache(tmp_path):
    cache = filled(tmp_path / "ro", SPINS[0])
    with sqlite3.connect(cache / "cgbasis.db") as c:
        c.execute("PRAGMA journal_mode=DELETE")
    for suffix in ("-wal", "-shm"):
        assert not (cache / f"cgbasis.db{suffix}").exists()
    return cache


@needs_unshare
@pytest.mark.parametrize("make", [_wal_cache, _rollback_cache], ids=["wal", "rollback"])
def test_a_read_only_cache_serves_hits_returns_misses_and_writes_nothing(tmp_path, make):
    cache = make(tmp_path)
    before = snapshot(cache)
    out = json.loads(run_read_only(PROBE.replace("SPINS", repr(SPINS)), [cache],
                                   {"ZELQUA_CACHE_PATH": str(cache)}))
    reference = expected(tmp_path)
    assert out["bases"] == reference["bases"] and out["r"] == reference["r"]
    assert out["rows_stored"] == 0
    # The miss, asked twice, and the R-symbol's two bases of those spins: each store tried and
    # skipped.
    assert out["stores_skipped"] == 4
    assert out["basis_hits"] >= 1          # the stored row, served again from memory
    assert snapshot(cache) == before


@needs_unshare
def test_a_cache_directory_that_cannot_be_created_costs_only_the_stores(tmp_path):
    parent = tmp_path / "parent"
    parent.mkdir()
    out = json.loads(run_read_only(PROBE.replace("SPINS", repr(SPINS)), [parent],
                                   {"ZELQUA_CACHE_PATH": str(parent / "cache")}))
    reference = expected(tmp_path)
    assert out["bases"] == reference["bases"] and out["r"] == reference["r"]
    assert out["rows_stored"] == 0 and out["stores_skipped"] == 6
    assert list(parent.iterdir()) == []


@needs_unshare
def test_a_wal_cache_that_cannot_be_read_is_not_used(tmp_path):
    # On a read-only mount a WAL-mode file needs its -shm to be read; without it, the process
    # computes everything and stores nothing.
    cache = filled(tmp_path / "ro", SPINS[0])
    (cache / "cgbasis.db-shm").unlink()
    before = snapshot(cache)
    out = json.loads(run_read_only(PROBE.replace("SPINS", repr(SPINS)), [cache],
                                   {"ZELQUA_CACHE_PATH": str(cache)}))
    reference = expected(tmp_path)
    assert out["bases"] == reference["bases"] and out["r"] == reference["r"]
    assert out["rows_stored"] == 0 and out["stores_skipped"] == 6
    assert snapshot(cache) == before


def test_a_file_that_is_not_a_database_still_fails(tmp_path):
    cache = tmp_path / "cache"
    cache.mkdir()
    (cache / "cgbasis.db").write_bytes(b"z" * 4096)
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(PROBE.replace(
        "SPINS", repr(SPINS)))], capture_output=True, text=True,
        env={**os.environ, "ZELQUA_CACHE_PATH": str(cache)})
    assert proc.returncode != 0
    assert "Cache error: Failed to create table: file is not a database" in proc.stderr
