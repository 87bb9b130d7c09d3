"""Read-only packs (ZELQUA_CACHE_PACKS): cache databases consulted in order before the writable
cache, opened immutable, never written, and refused with a message naming them when unusable."""
import io
import json
import os
import sqlite3
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from mount_support import needs_fuse, needs_unshare, run_here, run_on_fuse, run_read_only

SPINS = [(1, 1, 2), (2, 2, 2), (2, 2, 4)]


def key(spins):
    return b"".join(int(j).to_bytes(4, "little", signed=True) for j in spins)


def rows(db):
    if not os.path.exists(db):
        return {}
    with sqlite3.connect(db) as c:
        return {bytes(k): bytes(v) for k, v in c.execute("SELECT spins, data FROM cgbasis")}


def make_pack(path, cache_dir, spins_list):
    """A cache filled by zelqua (in WAL mode), written out as a rollback-mode pack."""
    run_here(f"""
        import zelqua
        from zelqua import CGSpec, Edge, Spin
        for spins in {spins_list!r}:
            edges = [Edge.incoming(Spin(j)) for j in spins[:-1]] + [Edge.outgoing(Spin(spins[-1]))]
            zelqua.canonical_basis(CGSpec.from_edges(edges))
    """, ZELQUA_CACHE_PATH=str(cache_dir))
    with sqlite3.connect(cache_dir / "cgbasis.db") as c:
        c.execute("VACUUM INTO ?", (str(path),))
    with open(path, "rb") as f:
        assert f.read(20)[18:20] == b"\x01\x01"
    return path


PROBE = """
    import json, os
    import numpy as np
    import zelqua
    from zelqua import CGSpec, Edge, Spin
    out = {}
    for spins in SPINS:
        edges = [Edge.incoming(Spin(j)) for j in spins[:-1]] + [Edge.outgoing(Spin(spins[-1]))]
        basis = zelqua.canonical_basis(CGSpec.from_edges(edges))
        out[str(spins)] = basis.tobytes().hex()
    info = zelqua.cache_info()
    print(json.dumps({"bases": out, "packs": info["packs"], "pack_hits": info["pack_hits"],
                      "rows_stored": info["rows_stored"]}))
"""


@needs_unshare
def test_a_pack_on_a_read_only_mount_serves_its_rows_and_misses_go_to_the_cache(tmp_path):
    shared = tmp_path / "shared"
    shared.mkdir()
    pack = make_pack(shared / "one.db", tmp_path / "maker", SPINS[:2])
    before = sorted(os.listdir(shared))
    cache = tmp_path / "node"
    out = json.loads(run_read_only(PROBE.replace("SPINS", repr(SPINS)), [shared],
                                   {"ZELQUA_CACHE_PATH": str(cache),
                                    "ZELQUA_CACHE_PACKS": f":{pack}::"}))
    assert out["packs"] == [str(pack)]
    assert out["pack_hits"] == 2 and out["rows_stored"] == 1
    assert sorted(os.listdir(shared)) == before  # no -wal, -shm or journal beside the pack
    # Bit for bit what the pack holds; only the miss reached the writable cache.
    packed = rows(pack)
    for spins in SPINS[:2]:
        stored = np.load(io.BytesIO(packed[key(spins)]))
        assert stored.tobytes().hex() == out["bases"][str(spins)]
    assert set(rows(cache / "cgbasis.db")) == {key(SPINS[2])}


def test_packs_are_consulted_in_order_and_a_row_of_the_wrong_shape_is_refused(tmp_path):
    first = make_pack(tmp_path / "first.db", tmp_path / "a", SPINS[:1])
    second = make_pack(tmp_path / "second.db", tmp_path / "b", SPINS[:1])
    # The first pack's row, negated: still a basis of that shape, so its bits show who served.
    with sqlite3.connect(first) as c:
        data = np.load(io.BytesIO(c.execute("SELECT data FROM cgbasis").fetchone()[0]))
        blob = io.BytesIO()
        np.save(blob, -data)
        c.execute("UPDATE cgbasis SET data = ?", (blob.getvalue(),))
    out = json.loads(run_here(PROBE.replace("SPINS", repr(SPINS[:1])),
                              ZELQUA_CACHE_PATH=str(tmp_path / "cache"),
                              ZELQUA_CACHE_PACKS=f"{first}:{second}"))
    assert out["bases"][str(SPINS[0])] == (-data).tobytes().hex()
    assert rows(tmp_path / "cache" / "cgbasis.db") == {}
    # Nothing is ever written beside a pack, even where it could be.
    assert sorted(p.name for p in tmp_path.glob("*.db*")) == ["first.db", "second.db"]

    with sqlite3.connect(first) as c:
        blob = io.BytesIO()
        np.save(blob, np.zeros((2, 2, 3, 2)))
        c.execute("UPDATE cgbasis SET data = ?", (blob.getvalue(),))
    err = subprocess.run([sys.executable, "-c", textwrap.dedent(PROBE.replace(
        "SPINS", repr(SPINS[:1])))], capture_output=True, text=True,
        env={**os.environ, "ZELQUA_CACHE_PATH": str(tmp_path / "cache"),
             "ZELQUA_CACHE_PACKS": f"{first}:{second}"}).stderr
    assert "Stored basis does not match its key" in err


def _not_a_database(path):
    path.write_bytes(b"not a database at all" * 100)


def _no_table(path):
    with sqlite3.connect(path) as c:
        c.execute("CREATE TABLE other (x)")


def _wal_mode(path):
    with sqlite3.connect(path) as c:
        c.execute("PRAGMA journal_mode=WAL")
        c.execute("CREATE TABLE cgbasis (spins BLOB PRIMARY KEY, data BLOB NOT NULL)")


@pytest.mark.parametrize("make, description, how_to", [
    (None, "No such file or directory", False),
    (lambda p: p.mkdir(), "is a directory", True),
    (_not_a_database, "file is not a database", True),
    (_no_table, "no cgbasis table", True),
    (_wal_mode, "WAL mode", True),
])
def test_an_unusable_pack_fails_every_call_naming_it(tmp_path, make, description, how_to):
    pack = tmp_path / "bad pack.db"
    if make is not None:
        make(pack)
    out = run_here(f"""
        import zelqua
        from zelqua import CGSpec, Edge, Spin
        spec = CGSpec.from_edges([Edge.incoming(Spin(1)), Edge.incoming(Spin(1)),
                                  Edge.outgoing(Spin(2))])
        for call in (lambda: zelqua.canonical_basis(spec),
                     lambda: zelqua.compute_rsymbol(spec, [1, 0, 2])):
            try:
                call()
                print("no error")
            except RuntimeError as e:
                print(e)
    """, ZELQUA_CACHE_PATH=str(tmp_path / "cache"), ZELQUA_CACHE_PACKS=str(pack))
    lines = out.splitlines()
    assert len(lines) == 2 and lines[0] == lines[1]
    prefix = f"Cache error: Failed to open pack: {pack}: "
    assert lines[0].startswith(prefix), lines[0]
    assert description in lines[0]
    assert ("zelqua pack" in lines[0]) is how_to
    if make is None:
        assert not pack.exists()  # never created


WORKER = """
    import hashlib, json, sys
    import zelqua
    from zelqua import CGSpec, Edge, Spin
    digests = {}
    for spins in json.loads(sys.argv[1]):
        edges = [Edge.incoming(Spin(j)) for j in spins[:-1]] + [Edge.outgoing(Spin(spins[-1]))]
        basis = zelqua.canonical_basis(CGSpec.from_edges(edges))
        digests[str(spins)] = hashlib.sha256(basis.tobytes()).hexdigest()
    info = zelqua.cache_info()
    print(json.dumps({"digests": digests, "pack_hits": info["pack_hits"],
                      "rows_stored": info["rows_stored"], "packs": info["packs"]}))
"""

# The cluster recipe: packs on the shared file system, each job's writable cache on node-local
# storage, each job's cache written out as a pack at its end, new jobs listing the new packs.
CLUSTER = """
    import json, os, sqlite3, subprocess, sys
    shared, nodes, worker = sys.argv[1], sys.argv[2], sys.argv[3]
    assert "fuse" in open("/proc/mounts").read()

    def job(name, packs, spins):
        env = dict(os.environ, ZELQUA_CACHE_PATH=os.path.join(nodes, name),
                   ZELQUA_CACHE_PACKS=":".join(packs))
        return subprocess.Popen([sys.executable, "-c", worker, json.dumps(spins)], env=env,
                                stdout=subprocess.PIPE, text=True)

    first = [os.path.join(shared, "first.db")]
    # Three jobs at once read the pack on the shared mount and keep their misses at home.
    own = [[2, 2, 0], [2, 2, 4], [2, 4, 2]]
    jobs = [job(f"node{i}", first, [[1, 1, 2], [2, 2, 2], own[i]]) for i in range(3)]
    results = [json.loads(j.communicate()[0]) for j in jobs]
    assert all(j.returncode == 0 for j in jobs)
    # The last step of each job: its node cache written out as a pack to the shared mount.
    node_packs = []
    for i in range(3):
        pack = os.path.join(shared, f"node{i}.db")
        with sqlite3.connect(os.path.join(nodes, f"node{i}", "cgbasis.db")) as c:
            c.execute("VACUUM INTO ?", (pack,))
        node_packs.append(pack)
    # A new job lists every pack: it stores nothing.
    again = job("later", first + node_packs, [[1, 1, 2], [2, 2, 2]] + own)
    later = json.loads(again.communicate()[0])
    print(json.dumps({"first": results, "later": later}))
"""


@needs_fuse
def test_cluster_recipe_packs_on_a_fuse_mount_read_by_several_processes(tmp_path):
    source, shared, nodes = tmp_path / "source", tmp_path / "shared", tmp_path / "nodes"
    for d in (source, shared, nodes):
        d.mkdir()
    make_pack(source / "first.db", tmp_path / "maker", [(1, 1, 2)])
    script = (f"import sys\nsys.argv = ['', {str(shared)!r}, {str(nodes)!r}, "
              f"{textwrap.dedent(WORKER)!r}]\n" + textwrap.dedent(CLUSTER))
    out = json.loads(run_on_fuse(script, source, shared, {}))
    for result in out["first"]:
        assert result["pack_hits"] == 1 and result["rows_stored"] == 2, result
        assert result["packs"] == [str(shared / "first.db")]
    later = out["later"]
    assert later["rows_stored"] == 0 and later["pack_hits"] == 5, later
    # Bit for bit the same bases, from whichever pack or node they came.
    seen = {}
    for result in out["first"] + [later]:
        for spins, digest in result["digests"].items():
            assert seen.setdefault(spins, digest) == digest
    # Nothing was written beside the packs on the shared mount.
    assert sorted(p.name for p in source.iterdir()) == ["first.db", "node0.db", "node1.db",
                                                        "node2.db"]


@pytest.mark.parametrize("data, message", [
    ("'text'", "Query failed: pack {}: column data holds TEXT, not a BLOB"),
    ("x'00'", "Failed to deserialize array: pack {}: "),
])
def test_a_bad_row_in_a_pack_names_the_pack(tmp_path, data, message):
    pack = make_pack(tmp_path / "pack.db", tmp_path / "maker", SPINS[:1])
    with sqlite3.connect(pack) as c:
        c.execute(f"UPDATE cgbasis SET data = {data}")
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(PROBE.replace(
        "SPINS", repr(SPINS[:1])))], capture_output=True, text=True,
        env={**os.environ, "ZELQUA_CACHE_PATH": str(tmp_path / "cache"),
             "ZELQUA_CACHE_PACKS": str(pack)})
    assert f"RuntimeError: Cache error: {message.format(pack)}" in proc.stderr, proc.stderr
