"""Bases kept in memory between calls: invisible except in speed.

Every change that another connection commits to the database file, in this process or another
one, is seen by the very next call; a deleted cache directory is created again.
"""
import shutil
import sqlite3
import struct
import subprocess
import sys
from contextlib import closing

import numpy as np
import pytest

import zelqua
from symbols_support import canonical_spec, flip_phase, npy_bytes, spec_of

SPINS = (1, 1, 2)
KEY = struct.pack("<3i", *SPINS)
DAMAGED = ("Cache error: Failed to deserialize array: error parsing header: "
           "start does not match magic string")


def stored_rows(db_path):
    db = sqlite3.connect(db_path)
    try:
        return dict(db.execute("SELECT spins, data FROM cgbasis").fetchall())
    finally:
        db.close()


# Each change is SQL run by another connection right after a call, with its expected effect:
# the array the next call returns (given the original one), or the error it raises.
CHANGES = {
    "tampered": ("UPDATE cgbasis SET data = ? WHERE spins = ?", "tampered"),
    "damaged": ("UPDATE cgbasis SET data = ? WHERE spins = ?", "damaged"),
    "deleted": ("DELETE FROM cgbasis WHERE spins = ?", "rebuilt"),
    "unrelated row": ("INSERT OR REPLACE INTO cgbasis VALUES (x'00', ?)", "unchanged"),
}


def change_args(kind, original):
    if kind == "tampered":
        return (npy_bytes(original * 2),), KEY
    if kind == "damaged":
        return (b"not an npy blob at all",), KEY
    if kind == "deleted":
        return (), KEY
    return (b"x",), None


def run_change(db_path, kind, original, in_subprocess):
    sql, _ = CHANGES[kind]
    head, key = change_args(kind, original)
    params = head + ((key,) if key is not None else ())
    if not in_subprocess:
        db = sqlite3.connect(db_path)
        with db:
            db.execute(sql, params)
        db.close()
        return
    code = ("import sqlite3, sys\n"
            "db = sqlite3.connect(sys.argv[1])\n"
            "with db:\n"
            f"    db.execute({sql!r}, {params!r})\n"
            "db.close()\n")
    subprocess.run([sys.executable, "-c", code, str(db_path)], check=True)


@pytest.mark.parametrize("in_subprocess", [False, True], ids=["this process", "other process"])
@pytest.mark.parametrize("kind", list(CHANGES))
def test_a_committed_change_is_seen_by_the_next_call(cache_dir, kind, in_subprocess):
    spec = canonical_spec(*SPINS)
    flipped = spec_of((1, 1), (1, 1), (2, 1))  # last edge incoming: a phased copy
    original = zelqua.canonical_basis(spec)
    zelqua.canonical_basis(spec)  # now served from memory
    db_path = cache_dir / "cgbasis.db"
    blob = stored_rows(db_path)[KEY]
    run_change(db_path, kind, original, in_subprocess)
    effect = CHANGES[kind][1]
    for _ in range(2):
        if effect == "damaged":
            with pytest.raises(RuntimeError) as info:
                zelqua.canonical_basis(spec)
            assert info.value.args[0] == DAMAGED
            continue
        expected = original * 2 if effect == "tampered" else original
        assert zelqua.canonical_basis(spec).tobytes() == expected.tobytes()
        assert zelqua.canonical_basis(flipped).tobytes() == flip_phase(expected, 2).tobytes()
    if effect == "rebuilt":
        assert stored_rows(db_path)[KEY] == blob


# R and X read all their bases at one instant when every one is kept; a change to one of them
# must still be seen by the next call. A's basis (and, for R, the permuted one) has key KEY.
SYMBOLS = {
    "R": lambda: zelqua.compute_rsymbol(canonical_spec(*SPINS), [1, 0, 2])[0],
    "X": lambda: zelqua.compute_xsymbol(canonical_spec(*SPINS), spec_of((2, 1), (1, -1), (1, -1)),
                                        zelqua.Contraction([2], [0]))[0],
}


@pytest.mark.parametrize("in_subprocess", [False, True], ids=["this process", "other process"])
@pytest.mark.parametrize("kind", ["tampered", "damaged", "deleted"])
@pytest.mark.parametrize("symbol", list(SYMBOLS))
def test_symbols_see_a_committed_change_on_the_next_call(cache_dir, symbol, kind, in_subprocess):
    compute = SYMBOLS[symbol]
    before = compute()
    hits = zelqua.cache_info()["symbol_hits"]
    assert compute().tobytes() == before.tobytes()
    assert zelqua.cache_info()["symbol_hits"] == hits + 1  # the symbol itself was remembered
    original = zelqua.canonical_basis(canonical_spec(*SPINS))
    run_change(cache_dir / "cgbasis.db", kind, original, in_subprocess)
    for _ in range(2):
        if kind == "damaged":
            with pytest.raises(RuntimeError) as info:
                compute()
            assert info.value.args[0] == DAMAGED
            continue
        # Every term of R holds two factors from the changed row, every term of X one.
        factor = 1 if kind == "deleted" else {"R": 4, "X": 2}[symbol]
        assert compute().tobytes() == (before * factor).tobytes()


def test_a_row_changed_and_changed_back_within_one_moment(cache_dir):
    spec = canonical_spec(*SPINS)
    original = zelqua.canonical_basis(spec)
    db = sqlite3.connect(cache_dir / "cgbasis.db")
    blob = stored_rows(cache_dir / "cgbasis.db")[KEY]
    for values in (original * 3, original * 5):
        with db:
            db.execute("UPDATE cgbasis SET data = ? WHERE spins = ?", (npy_bytes(values), KEY))
        assert zelqua.canonical_basis(spec).tobytes() == values.tobytes()
        with db:
            db.execute("UPDATE cgbasis SET data = ? WHERE spins = ?", (blob, KEY))
        assert zelqua.canonical_basis(spec).tobytes() == original.tobytes()
    db.close()


def test_an_uncommitted_change_is_not_seen(cache_dir):
    spec = canonical_spec(*SPINS)
    original = zelqua.canonical_basis(spec)
    db = sqlite3.connect(cache_dir / "cgbasis.db", isolation_level=None)
    db.execute("BEGIN")
    db.execute("UPDATE cgbasis SET data = ? WHERE spins = ?", (npy_bytes(original * 2), KEY))
    assert zelqua.canonical_basis(spec).tobytes() == original.tobytes()
    db.execute("COMMIT")
    assert zelqua.canonical_basis(spec).tobytes() == (original * 2).tobytes()
    db.close()


def test_switching_the_cache_path_takes_effect(tmp_path, monkeypatch):
    """Each path serves its own rows, from memory too, and new rows go to the file of the
    moment (its directories made as needed)."""
    first, second = tmp_path / "a" / "b" / "first", tmp_path / "second"
    spec = canonical_spec(*SPINS)
    monkeypatch.setenv("ZELQUA_CACHE_PATH", str(first))
    original = zelqua.canonical_basis(spec)
    second.mkdir()
    db = sqlite3.connect(second / "cgbasis.db")
    with db:
        db.execute("CREATE TABLE cgbasis (spins BLOB PRIMARY KEY, data BLOB NOT NULL)")
        db.execute("INSERT INTO cgbasis VALUES (?, ?)", (KEY, npy_bytes(original * 7)))
    db.close()
    for _ in range(2):
        monkeypatch.setenv("ZELQUA_CACHE_PATH", str(second))
        assert zelqua.canonical_basis(spec).tobytes() == (original * 7).tobytes()
        monkeypatch.setenv("ZELQUA_CACHE_PATH", str(first))
        assert zelqua.canonical_basis(spec).tobytes() == original.tobytes()
    zelqua.canonical_basis(canonical_spec(2, 2))
    with closing(sqlite3.connect(first / "cgbasis.db")) as db:
        assert db.execute("SELECT COUNT(*) FROM cgbasis").fetchone() == (2,)
    with closing(sqlite3.connect(second / "cgbasis.db")) as db:
        assert db.execute("SELECT COUNT(*) FROM cgbasis").fetchone() == (1,)


def test_wal_mode_database_stays_correct(cache_dir):
    spec = canonical_spec(*SPINS)
    original = zelqua.canonical_basis(spec)
    db = sqlite3.connect(cache_dir / "cgbasis.db")
    assert db.execute("PRAGMA journal_mode=WAL").fetchone() == ("wal",)
    for factor in (2, 3, 3, 4):
        with db:
            db.execute("UPDATE cgbasis SET data = ? WHERE spins = ?",
                       (npy_bytes(original * factor), KEY))
        for _ in range(2):
            assert zelqua.canonical_basis(spec).tobytes() == (original * factor).tobytes()
    with db:
        db.execute("DELETE FROM cgbasis")
    assert zelqua.canonical_basis(spec).tobytes() == original.tobytes()
    assert KEY in stored_rows(cache_dir / "cgbasis.db")
    db.close()


@pytest.mark.parametrize("spec", [canonical_spec(*SPINS), spec_of((1, -1), (1, 1), (2, 1)),
                                  canonical_spec(1, 1, 1, 1, 1, 1)],
                         ids=["canonical", "two flips", "six edges"])
def test_results_are_fresh_writeable_independent_copies(cache_dir, spec):
    results = [zelqua.canonical_basis(spec) for _ in range(3)]
    reference = results[0].copy()
    for a in results:
        assert a.flags.writeable and not a.flags.owndata
        a[...] = -1.0
    for a, b in ((results[0], results[1]), (results[1], results[2])):
        assert not np.shares_memory(a, b)
    assert zelqua.canonical_basis(spec).tobytes() == reference.tobytes()


def test_deleted_cache_directory_is_created_again(cache_dir):
    spec = canonical_spec(*SPINS)
    original = zelqua.canonical_basis(spec)
    shutil.rmtree(cache_dir)
    assert zelqua.canonical_basis(spec).tobytes() == original.tobytes()
    assert KEY in stored_rows(cache_dir / "cgbasis.db")
    # Deleted again, then recreated by another process with a row of its own.
    shutil.rmtree(cache_dir)
    code = ("import sqlite3, sys, os\n"
            "os.makedirs(sys.argv[1])\n"
            "db = sqlite3.connect(os.path.join(sys.argv[1], 'cgbasis.db'))\n"
            "with db:\n"
            "    db.execute('CREATE TABLE cgbasis (spins BLOB PRIMARY KEY, data BLOB NOT NULL)')\n"
            "    db.execute('INSERT INTO cgbasis VALUES (?, ?)', "
            "(bytes.fromhex(sys.argv[2]), bytes.fromhex(sys.argv[3])))\n")
    subprocess.run([sys.executable, "-c", code, str(cache_dir), KEY.hex(),
                    npy_bytes(original * 9).hex()], check=True)
    assert zelqua.canonical_basis(spec).tobytes() == (original * 9).tobytes()
    other = canonical_spec(2, 2)
    zelqua.canonical_basis(other)  # a miss is stored into the new file
    assert len(stored_rows(cache_dir / "cgbasis.db")) == 2


# Past a megabyte, a copy of a kept basis clears the destination and copies only the rows of its
# magnetic sectors, once that basis has been found zero everywhere else. A row written from
# outside with anything else off the sectors (even -0.0) must still come back exactly as stored,
# on every read; and a buffer recycled for it must not inherit the verdict of the one before.
LARGE_SPINS = (10, 10, 10, 10)  # 11 x 11 x 11 x 11 x 11 elements: 1.23 MiB


@pytest.mark.parametrize("off_sector", [0.5, -0.0], ids=["value", "negative zero"])
def test_large_copies_keep_what_lies_off_the_sectors(cache_dir, off_sector):
    spec = canonical_spec(*LARGE_SPINS)
    key = struct.pack("<4i", *LARGE_SPINS)
    built = zelqua.canonical_basis(spec)
    for _ in range(3):  # the first copy checks the basis, the later ones copy sector rows
        assert zelqua.canonical_basis(spec).tobytes() == built.tobytes()

    changed = built.copy()
    assert not changed[0, 0, 0, 0].any()  # all magnetic numbers lowest: not conserved
    changed[0, 0, 0, 0, 3] = off_sector
    db = sqlite3.connect(cache_dir / "cgbasis.db")
    for data in (changed, built):
        with db:
            db.execute("UPDATE cgbasis SET data = ? WHERE spins = ?", (npy_bytes(data), key))
        for _ in range(3):
            assert zelqua.canonical_basis(spec).tobytes() == data.tobytes()
    db.close()
