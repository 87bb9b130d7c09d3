"""The workload benchmark's streams are valid zelqua calls, and its replay and row check work."""

import importlib.util
import os
import pathlib
import sqlite3
import tempfile

import pytest

zelqua = pytest.importorskip("zelqua")

_PATH = pathlib.Path(__file__).resolve().parents[1] / "benchmarks" / "bench_workload.py"
_SPEC = importlib.util.spec_from_file_location("bench_workload", _PATH)
bench = importlib.util.module_from_spec(_SPEC)
_SPEC.loader.exec_module(bench)

TINY = {
    "half chain": lambda: bench.chain_stream(1, 3, 8, 1),
    "spin-1 chain": lambda: bench.chain_stream(2, 4, 5, 1),
    "peps": lambda: bench.peps_stream(1, 2),
}


@pytest.fixture
def mem_cache(monkeypatch):
    """A fresh cache on a memory file system when there is one: a row per fsync is slow here."""
    base = "/dev/shm" if os.path.isdir("/dev/shm") else None
    with tempfile.TemporaryDirectory(dir=base) as path:
        monkeypatch.setenv("ZELQUA_CACHE_PATH", path)
        yield pathlib.Path(path)


@pytest.mark.parametrize("make", TINY.values(), ids=TINY.keys())
def test_tiny_stream_replays_without_errors_and_leaves_correct_rows(make, mem_cache):
    calls = make()
    assert calls == make()  # deterministic
    stats = bench.stream_stats(calls)
    assert stats["calls"] > stats["distinct"] >= 10
    assert {c[0] for c in calls} == {"x", "r", "c"}

    ops = bench.compile_calls(zelqua, calls)
    memo = {}
    for table in (None, memo):
        _secs, _cpu, errors, refused = bench.replay_pass(ops, table)
        assert not errors and refused == 0
    assert len(memo) == stats["distinct"]
    key, fn, args = next(op for op in ops if op[0][0] == "x")
    assert fn(*args)[0].tobytes() == memo[key][0].tobytes()

    reports = bench.child_verify({"dbs": [str(mem_cache / "cgbasis.db")],
                                  "ref": str(mem_cache / "ref")})
    ok, text = bench.verdict(reports)
    assert ok, text
    assert reports[0]["rows"] > 0

    # The check itself must see a row that holds another row's basis.
    with sqlite3.connect(mem_cache / "cgbasis.db") as db:
        (_a, blob_a), (b, _) = db.execute("SELECT spins, data FROM cgbasis LIMIT 2").fetchall()
        db.execute("UPDATE cgbasis SET data = ? WHERE spins = ?", (blob_a, b))
    db.close()
    reports = bench.child_verify({"dbs": [str(mem_cache / "cgbasis.db")],
                                  "ref": str(mem_cache / "ref2")})
    assert not bench.verdict(reports)[0]
    assert reports[0]["blob_mismatch"] == 1 and len(reports[0]["bad"]) == 1
