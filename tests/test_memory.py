"""What a process keeps in memory: kept bases and remembered R- and X-symbols under one byte
budget (ZELQUA_MEMORY_LIMIT), the figures of cache_info() and clear_memory().

Nothing kept may be observable except in speed: every result is bit-identical to computing it
again, and each is a fresh array of its own.
"""
import os
import sqlite3
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import zelqua
from symbols_support import canonical_spec, spec_of

FIELDS = {"path", "memory_used", "memory_limit", "basis_entries", "basis_hits", "basis_misses",
          "symbol_entries", "symbol_hits", "symbol_misses", "rows_stored", "stores_skipped",
          "reads_skipped", "packs", "pack_hits"}
DEFAULT_LIMIT = 512 << 20

# R- and X-symbol calls with their arguments, over specs with mixed directions.
A = spec_of((1, 1), (1, 1), (2, -1))
B = spec_of((2, 1), (1, -1), (1, -1))
FOUR = spec_of((1, 1), (2, -1), (1, 1), (2, 1))
SYMBOLS = {
    "X": (zelqua.compute_xsymbol, (A, B, zelqua.Contraction([2], [0]))),
    "X two pairs": (zelqua.compute_xsymbol, (FOUR, FOUR, zelqua.Contraction([0, 1], [0, 1]))),
    "R": (zelqua.compute_rsymbol, (FOUR, [2, 0, 3, 1])),
    "R identity": (zelqua.compute_rsymbol, (A, [0, 1, 2])),
}


def delta(before, after):
    return {k: after[k] - before[k] for k in FIELDS - {"path", "packs"}}


def run(code, cache, **env):
    """Runs `code` in a fresh interpreter with the cache directory and environment given; its
    standard output."""
    full_env = {k: v for k, v in os.environ.items() if k != "ZELQUA_MEMORY_LIMIT"}
    full_env.update(ZELQUA_CACHE_PATH=str(cache), **env)
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=full_env,
                          capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout


# ------------------------------------------------------------------------------ the budget

@pytest.mark.parametrize("value, limit", [
    (None, DEFAULT_LIMIT), ("", DEFAULT_LIMIT), ("0", 0), ("12345", 12345), ("64K", 64 << 10),
    ("256m", 256 << 20), ("2G", 2 << 30),
    # Invalid values are ignored: the budget changes speed only, never a result.
    ("1GB", DEFAULT_LIMIT), ("-1", DEFAULT_LIMIT), ("1.5G", DEFAULT_LIMIT),
    (" 1M", DEFAULT_LIMIT), ("lots", DEFAULT_LIMIT),
])
def test_the_budget_variable(tmp_path, value, limit):
    env = {} if value is None else {"ZELQUA_MEMORY_LIMIT": value}
    out = run("import zelqua; print(zelqua.cache_info()['memory_limit'])", tmp_path, **env)
    assert int(out) == limit


def test_the_budget_variable_is_read_at_every_call(cache_dir, monkeypatch):
    zelqua.clear_memory()
    monkeypatch.setenv("ZELQUA_MEMORY_LIMIT", "1M")
    spec = canonical_spec(2, 2, 2, 2)
    zelqua.compute_rsymbol(spec, [1, 0, 2, 3])
    assert 0 < zelqua.cache_info()["memory_used"] <= 1 << 20
    monkeypatch.setenv("ZELQUA_MEMORY_LIMIT", "0")
    zelqua.canonical_basis(spec)
    info = zelqua.cache_info()
    assert (info["memory_limit"], info["memory_used"]) == (0, 0)
    assert info["basis_entries"] == info["symbol_entries"] == 0


def test_a_zero_budget_keeps_nothing_and_changes_no_result(tmp_path):
    code = """
        import pickle, sys
        import zelqua
        sys.path.insert(0, %r)
        from test_memory import SYMBOLS
        out = []
        for _ in range(3):
            out.append([f(*args)[0].tobytes() for f, args in SYMBOLS.values()])
        info = zelqua.cache_info()
        print(info["basis_hits"], info["symbol_hits"], info["memory_used"],
              info["basis_entries"] + info["symbol_entries"])
        sys.stdout.flush()
        sys.stdout.buffer.write(pickle.dumps(out))
    """ % os.path.dirname(__file__)
    proc = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], capture_output=True, timeout=300,
        env=dict(os.environ, ZELQUA_CACHE_PATH=str(tmp_path), ZELQUA_MEMORY_LIMIT="0"))
    assert proc.returncode == 0, proc.stderr.decode()
    head, _, body = proc.stdout.partition(b"\n")
    assert head.split() == [b"0"] * 4
    import pickle
    runs = pickle.loads(body)
    assert runs[0] == runs[1] == runs[2]


# ---------------------------------------------------------------------------- cache_info

def test_cache_info_counts_move_as_documented(cache_dir):
    zelqua.clear_memory()
    info = zelqua.cache_info()
    assert set(info) == FIELDS
    assert info["path"] == str(cache_dir / "cgbasis.db")
    assert (info["memory_used"], info["basis_entries"], info["symbol_entries"]) == (0, 0, 0)

    spec = canonical_spec(1, 1, 2)
    steps = [
        # (call, expected changes of the counts)
        (lambda: zelqua.canonical_basis(spec),  # not in the empty database: built and stored
         {"basis_misses": 1, "rows_stored": 1, "basis_entries": 1}),
        (lambda: zelqua.canonical_basis(spec), {"basis_hits": 1}),
        # A and C are new, B is the one kept: one symbol computed, two rows stored.
        (lambda: zelqua.compute_xsymbol(A, B, zelqua.Contraction([2], [0])),
         {"basis_hits": 1, "basis_misses": 2, "rows_stored": 2, "basis_entries": 2,
          "symbol_misses": 1, "symbol_entries": 1}),
        (lambda: zelqua.compute_xsymbol(A, B, zelqua.Contraction([2], [0])),
         {"symbol_hits": 1}),
        # The same specs with the other contraction direction are other inputs.
        (lambda: zelqua.compute_rsymbol(A, [1, 0, 2]),
         {"basis_hits": 2, "symbol_misses": 1, "symbol_entries": 1}),
        (lambda: zelqua.compute_rsymbol(A, [1, 0, 2]), {"symbol_hits": 1}),
    ]
    for call, expected in steps:
        before = zelqua.cache_info()
        call()
        after = zelqua.cache_info()
        changes = {k: v for k, v in delta(before, after).items() if v and k != "memory_used"}
        assert changes == expected
        assert 0 < after["memory_used"] <= after["memory_limit"]
    # Errors are not remembered: the bad request fails again, and counts no symbol.
    before = zelqua.cache_info()
    for _ in range(2):
        with pytest.raises(ValueError):
            zelqua.compute_rsymbol(A, [0, 0, 1])
    assert delta(before, zelqua.cache_info())["symbol_misses"] == 0


def test_clear_memory_empties_both_layers(cache_dir):
    f, args = SYMBOLS["X"]
    first = f(*args)[0]
    f(*args)
    assert zelqua.cache_info()["symbol_entries"] >= 1
    zelqua.clear_memory()
    info = zelqua.cache_info()
    assert (info["memory_used"], info["basis_entries"], info["symbol_entries"]) == (0, 0, 0)
    before = zelqua.cache_info()
    again = f(*args)[0]
    changes = delta(before, zelqua.cache_info())
    assert changes["symbol_misses"] == 1 and changes["basis_misses"] == 3
    assert changes["rows_stored"] == 0  # read back from the database
    assert again.tobytes() == first.tobytes()


def test_a_switch_of_path_keeps_nothing_of_the_old_file(tmp_path, monkeypatch):
    f, args = SYMBOLS["R"]
    monkeypatch.setenv("ZELQUA_CACHE_PATH", str(tmp_path / "one"))
    f(*args)
    f(*args)
    monkeypatch.setenv("ZELQUA_CACHE_PATH", str(tmp_path / "two"))
    before = zelqua.cache_info()
    f(*args)
    changes = delta(before, zelqua.cache_info())
    assert changes["symbol_hits"] == 0 and changes["symbol_misses"] == 1
    assert changes["rows_stored"] == 2  # the new file was empty


# --------------------------------------------------------------------- remembered symbols

@pytest.mark.parametrize("name", list(SYMBOLS))
def test_remembered_symbols_are_fresh_writeable_copies(cache_dir, name):
    f, args = SYMBOLS[name]
    first, spec_first = f(*args)
    before = zelqua.cache_info()
    results = [f(*args) for _ in range(3)]
    assert delta(before, zelqua.cache_info())["symbol_hits"] == 3
    expected = first.tobytes()
    for array, spec in results:
        assert spec == spec_first
        assert array.flags.writeable and array.dtype == np.float64
        assert array.tobytes() == expected
        assert not np.shares_memory(array, first)
        array[...] = 7.0  # changes this array alone
    assert first.tobytes() == expected
    assert f(*args)[0].tobytes() == expected


def test_remembered_symbols_equal_a_fresh_computation(cache_dir, tmp_path):
    """Served from memory in this process, computed from nothing in another one with nothing
    kept, and from the rows this process stored: the same bits."""
    here = []
    for f, args in SYMBOLS.values():
        f(*args)
        here.append(f(*args)[0].tobytes())
    code = """
        import pickle, sys
        sys.path.insert(0, %r)
        from test_memory import SYMBOLS
        sys.stdout.buffer.write(pickle.dumps([f(*a)[0].tobytes() for f, a in SYMBOLS.values()]))
    """ % os.path.dirname(__file__)
    import pickle
    for cache in (tmp_path / "empty", cache_dir):
        proc = subprocess.run(
            [sys.executable, "-c", textwrap.dedent(code)], capture_output=True, timeout=300,
            env=dict(os.environ, ZELQUA_CACHE_PATH=str(cache), ZELQUA_MEMORY_LIMIT="0"))
        assert proc.returncode == 0, proc.stderr.decode()
        assert pickle.loads(proc.stdout) == here


# ------------------------------------------------------------------------------ memory use

RSS_CHILD = """
    import os, sqlite3, sys
    import zelqua
    from zelqua import CGSpec, Edge, Spin

    def rss():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

    j = 16  # four edges of spin 8: a basis of 10.8 MiB, past the size of pooled buffers
    spec = CGSpec.from_edges([Edge.incoming(Spin(j))] * 3 + [Edge.outgoing(Spin(j))])
    size = zelqua.canonical_basis(spec).nbytes
    db = sqlite3.connect(os.path.join(os.environ["ZELQUA_CACHE_PATH"], "cgbasis.db"))
    db.execute("CREATE TABLE other_program (n)")
    sizes = []
    for i in range(12):
        with db:  # a commit by another connection: the next call reads the row again
            db.execute("INSERT INTO other_program VALUES (?)", (i,))
        zelqua.canonical_basis(spec)  # dropped at once
        sizes.append(rss())
    print(size, sizes[1], sizes[-1])
"""


# AddressSanitizer keeps freed blocks in its quarantine (256 MiB by default), so RSS cannot show
# a release there; the plain run of the suite checks it.
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="ASan's quarantine holds freed memory")
def test_rereading_a_large_basis_after_foreign_commits_keeps_memory_flat(tmp_path):
    size, early, late = map(int, run(RSS_CHILD, tmp_path).split())
    # Each read after a commit replaces the kept basis; nothing may keep the old one alive.
    assert late - early < 2 * size, (size, early, late)
