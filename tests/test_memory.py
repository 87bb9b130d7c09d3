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
          "reads_skipped", "cg_entries", "wigner_entries", "memo_bytes"}
# What the Clebsch-Gordan and Wigner memos keep whatever the budget.
MEMO_FLOORS = (4 << 20) + (2 << 20)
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
    return {k: after[k] - before[k] for k in FIELDS - {"path"}}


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
    ("256m", 256 << 20), ("2G", 2 << 30), ("1T", 1 << 40), ("64MiB", 64 << 20),
    ("4GB", 4 * 10**9), ("5kb", 5000), (" 64M ", 64 << 20),
    # Invalid values keep the default: the budget changes speed only, never a result.
    ("-1", DEFAULT_LIMIT), ("1.5G", DEFAULT_LIMIT), ("1e6", DEFAULT_LIMIT),
    ("64 M", DEFAULT_LIMIT), ("lots", DEFAULT_LIMIT),
])
def test_the_budget_variable(tmp_path, value, limit):
    env = {} if value is None else {"ZELQUA_MEMORY_LIMIT": value}
    out = run("import zelqua; print(zelqua.cache_info()['memory_limit'])", tmp_path, **env)
    assert int(out) == limit


def test_an_invalid_budget_warns_once_per_value(tmp_path):
    code = """
        import os, warnings
        import zelqua
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            for value in ["4.5G", "4.5G", "64M", "4.5G", "lots"]:
                os.environ["ZELQUA_MEMORY_LIMIT"] = value
                zelqua.cache_info()
                zelqua.canonical_basis(zelqua.CGSpec.from_edges(
                    [zelqua.Edge.incoming(zelqua.Spin(1)), zelqua.Edge.outgoing(zelqua.Spin(1))]))
        for w in caught:
            print(w.category.__name__, w.filename == "<string>" or w.filename, str(w.message))
    """
    lines = run(code, tmp_path).splitlines()
    assert len(lines) == 2, lines
    for line, text in zip(lines, ["'4.5G'", "'lots'"]):
        assert line.startswith("RuntimeWarning True ZELQUA_MEMORY_LIMIT=" + text + " is not a")
        assert "KiB" in line and "GB" in line


def test_an_invalid_budget_is_an_exception_under_warnings_as_errors(tmp_path):
    env = dict(os.environ, ZELQUA_CACHE_PATH=str(tmp_path), ZELQUA_MEMORY_LIMIT="4,5G")
    code = textwrap.dedent("""
        import zelqua
        try:
            zelqua.cache_info()
        except RuntimeWarning as e:
            print("raised", e)
        print(zelqua.cache_info()["memory_limit"])  # reported once: this call returns
    """)
    proc = subprocess.run([sys.executable, "-W", "error", "-c", code], env=env,
                          capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    first, second = proc.stdout.splitlines()
    assert first.startswith("raised ZELQUA_MEMORY_LIMIT='4,5G' is not a size")
    assert int(second) == DEFAULT_LIMIT


def test_the_budget_variable_is_read_at_every_call(cache_dir, monkeypatch):
    zelqua.clear_memory()
    monkeypatch.setenv("ZELQUA_MEMORY_LIMIT", "1M")
    spec = canonical_spec(2, 2, 2, 2)
    zelqua.compute_rsymbol(spec, [1, 0, 2, 3])
    info = zelqua.cache_info()
    assert 0 < info["memory_used"] - info["memo_bytes"] <= 1 << 20
    monkeypatch.setenv("ZELQUA_MEMORY_LIMIT", "0")
    zelqua.canonical_basis(spec)
    info = zelqua.cache_info()
    assert info["memory_limit"] == 0
    # Only the memos' floors stay.
    assert info["memory_used"] == info["memo_bytes"] <= MEMO_FLOORS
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
        print(info["basis_hits"], info["symbol_hits"], info["memory_used"] - info["memo_bytes"],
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
    assert (info["memo_bytes"], info["cg_entries"], info["wigner_entries"]) == (0, 0, 0)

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
        changes = {k: v for k, v in delta(before, after).items()
                   if v and k not in {"memory_used", "memo_bytes", "cg_entries", "wigner_entries"}}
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


# ------------------------------------------------------------------- the numerics' memos

def _rss_kib():
    for line in open("/proc/self/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    raise AssertionError("no VmRSS")


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="ASan's quarantine holds freed memory")
def test_the_coefficient_memos_stay_within_their_floor_and_clear_memory_frees_them(tmp_path):
    # 1.7 million distinct coefficients under a budget of 0: an unbounded memo grows by about a
    # hundred MiB; a bounded one keeps its floor. The values are the same either way.
    code = """
        import sys
        sys.path.insert(0, %r)
        from test_memory import _rss_kib
        import zelqua
        cg = zelqua.clebsch_gordan
        first = [cg(41, 1, 39, -1, 2 * k, 0) for k in range(1, 41)]
        before = _rss_kib()
        n = 0
        for j1 in range(1, 51):
            for j2 in range(1, 51):
                for m1 in range(-j1, j1 + 1, 2):
                    for m2 in range(-j2, j2 + 1, 2):
                        cg(j1, m1, j2, m2, j1 + j2, m1 + m2)
                n += (j1 + 1) * (j2 + 1)
        grown = _rss_kib() - before
        info = zelqua.cache_info()
        again = [cg(41, 1, 39, -1, 2 * k, 0) for k in range(1, 41)]
        zelqua.clear_memory()
        cleared = zelqua.cache_info()
        print(n, grown, info["memo_bytes"], info["cg_entries"], cleared["memo_bytes"],
              cleared["cg_entries"], _rss_kib() - before, again == first)
    """ % os.path.dirname(__file__)
    out = run(code, tmp_path, ZELQUA_MEMORY_LIMIT="0").split()
    n, grown, memo_bytes, entries, cleared_bytes, cleared_entries, after = map(int, out[:7])
    assert n > 1_000_000
    assert memo_bytes <= MEMO_FLOORS and 0 < entries <= memo_bytes // 32
    assert grown < 16 << 10, f"RSS grew by {grown} KiB"
    assert (cleared_bytes, cleared_entries) == (0, 0)
    assert after < 8 << 10
    assert out[7] == "True"
