"""The zelqua command: precompute on local processes, a Dask cluster and MPI ranks, the record
of a run, pack, merge, verify and info, each on caches that zelqua itself filled."""
import hashlib
import importlib.metadata
import importlib.util
import io
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import textwrap
import urllib.parse

import numpy as np
import pytest

import zelqua
import zelqua_cli
from zelqua_cli._rows import encode_key

# Specs with mixed directions; the first two share their spins, so they make one row.
SPECS = [
    [[1, "in"], [1, "in"], [2, "out"]],
    [[1, "out"], [1, "in"], [2, "in"]],
    [[2, "in"], [2, "in"], [2, "in"], [2, "out"]],
    [[1, "in"], [1, "in"], [1, "in"], [1, "out"]],
    [[2, "in"], [1, "out"], [1, "in"], [2, "in"], [2, "out"]],
    [[3, "in"], [3, "out"]],
    [[4, "in"], [2, "in"], [2, "in"], [4, "out"]],
    [[1, "in"], [2, "in"], [3, "in"], [2, "in"], [2, "out"]],
]
KEYS = sorted({encode_key([j for j, _ in edges]) for edges in SPECS})
KEY_112 = encode_key([1, 1, 2])

BUILD = """
import json, sys, zelqua
from zelqua import CGSpec, Edge, Spin
for edges in json.loads(sys.argv[1]):
    zelqua.canonical_basis(CGSpec.from_edges(
        [Edge.incoming(Spin(j)) if d == "in" else Edge.outgoing(Spin(j)) for j, d in edges]))
"""


def clean_env(**extra):
    env = {k: v for k, v in os.environ.items() if not k.startswith("ZELQUA_")}
    env.update({k: str(v) for k, v in extra.items()})
    return env


def cli(*args, env=None, timeout=300):
    return subprocess.run([sys.executable, "-m", "zelqua_cli", *map(str, args)],
                          env=env or clean_env(), capture_output=True, text=True,
                          timeout=timeout)


def build(cache, specs):
    """Fills `cache` with zelqua alone, in a process of its own."""
    subprocess.run([sys.executable, "-c", BUILD, json.dumps(specs)], check=True, timeout=300,
                   env=clean_env(ZELQUA_CACHE_PATH=cache))
    return cache / "cgbasis.db"


def rows_of(db):
    con = sqlite3.connect(f"file:{urllib.parse.quote(str(db))}?mode=ro", uri=True)
    try:
        return dict(con.execute("SELECT spins, data FROM cgbasis"))
    finally:
        con.close()


def digest(path):
    return hashlib.sha256(path.read_bytes()).hexdigest()


def make_db(path, rows):
    """A cache database written by hand, with zelqua's table."""
    path.parent.mkdir(parents=True, exist_ok=True)
    with sqlite3.connect(path) as con:
        con.execute("CREATE TABLE IF NOT EXISTS cgbasis (spins BLOB PRIMARY KEY, data BLOB "
                    "NOT NULL)")
        con.executemany("INSERT OR REPLACE INTO cgbasis VALUES (?, ?)", rows.items())
    con.close()
    return path


def npy(array):
    out = io.BytesIO()
    np.save(out, array)
    return out.getvalue()


def tampered(blob):
    """The same NPY array with its last element changed: valid, and not the basis."""
    return blob[:-8] + np.float64(0.125).tobytes()


@pytest.fixture(scope="module")
def reference(tmp_path_factory):
    """The rows zelqua stores alone for SPECS."""
    db = build(tmp_path_factory.mktemp("reference") / "cache", SPECS)
    rows = rows_of(db)
    assert sorted(rows) == KEYS
    return rows


@pytest.fixture
def spec_file(tmp_path):
    path = tmp_path / "specs.jsonl"
    path.write_text("".join(json.dumps({"edges": e}) + "\n" for e in SPECS) + "\n")
    return path


# ------------------------------------------------------------------------ the three engines


@pytest.fixture(scope="module")
def dask_address(tmp_path_factory):
    """A LocalCluster of two worker processes on 127.0.0.1, in a process of its own."""
    if importlib.util.find_spec("distributed") is None:
        pytest.skip("dask.distributed is not installed (scripts/test.sh installs distributed)")
    code = textwrap.dedent("""
        import sys
        from dask.distributed import LocalCluster
        cluster = LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                               host="127.0.0.1", dashboard_address=None)
        print(cluster.scheduler_address, flush=True)
        sys.stdin.read()  # until the test closes it
        cluster.close()
    """)
    proc = subprocess.Popen([sys.executable, "-c", code], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True, env=clean_env(),
                            cwd=tmp_path_factory.mktemp("dask"))
    try:
        address = proc.stdout.readline().strip()
        assert address.startswith("tcp://127.0.0.1:"), address
        yield address[len("tcp://"):]
    finally:
        proc.stdin.close()
        try:
            proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def mpi_ready():
    if shutil.which("mpiexec") is None:
        pytest.skip("no mpiexec (scripts/test.sh installs mpich)")
    if importlib.util.find_spec("mpi4py") is None:
        pytest.skip("mpi4py is not installed (scripts/test.sh builds it against MPICH)")


@pytest.fixture(params=["processes", "dask", "mpi"])
def precompute(request):
    """Runs `zelqua precompute SPECFILE --into DIR` on one engine."""
    if request.param == "processes":
        return lambda spec, dest: cli("precompute", spec, "--into", dest, "--workers", 2)
    if request.param == "dask":
        address = request.getfixturevalue("dask_address")
        return lambda spec, dest: cli("precompute", spec, "--into", dest,
                                      "--executor", f"dask://{address}")
    mpi_ready()
    return lambda spec, dest: subprocess.run(
        ["mpiexec", "-n", "3", sys.executable, "-m", "mpi4py.futures", "-m", "zelqua_cli",
         "precompute", str(spec), "--into", str(dest), "--executor", "mpi"],
        env=clean_env(), capture_output=True, text=True, timeout=300)


def test_precompute_stores_zelquas_own_rows_and_a_second_run_writes_nothing(
        precompute, spec_file, reference, tmp_path):
    dest = tmp_path / "dest"
    first = precompute(spec_file, dest)
    assert first.returncode == 0, first.stderr
    db = dest / "cgbasis.db"
    assert rows_of(db) == reference
    assert f"{len(KEYS)} built, {len(KEYS)} rows stored" in first.stdout
    before = digest(db)
    second = precompute(spec_file, dest)
    assert second.returncode == 0, second.stderr
    assert f"{len(KEYS)} already in" in second.stdout and "0 built, 0 rows stored" in second.stdout
    assert digest(db) == before


def test_mpi_started_without_mpi4py_futures_says_how_to_start_it(spec_file, tmp_path):
    mpi_ready()
    run = subprocess.run(["mpiexec", "-n", "2", sys.executable, "-m", "zelqua_cli", "precompute",
                          str(spec_file), "--into", str(tmp_path / "dest"), "--executor", "mpi"],
                         env=clean_env(), capture_output=True, text=True, timeout=120)
    assert run.returncode != 0
    assert "start it as mpiexec -n N python -m mpi4py.futures -m zelqua_cli" in run.stderr


@pytest.mark.parametrize("executor, module, package", [
    ("mpi", "mpi4py", "mpi4py"), ("dask://127.0.0.1:9", "dask", "distributed")])
def test_an_executor_whose_package_is_missing_is_named(executor, module, package, spec_file,
                                                       tmp_path):
    # A package of that name that fails to import, first on the path.
    fake = tmp_path / "fake"
    (fake / module).mkdir(parents=True)
    (fake / module / "__init__.py").write_text("raise ImportError('absent')\n")
    env = clean_env(PYTHONPATH=os.pathsep.join([str(fake), os.environ.get("PYTHONPATH", "")]))
    run = cli("precompute", spec_file, "--into", tmp_path / "dest", "--executor", executor,
              env=env)
    assert run.returncode == 1
    assert f"needs the package {package}" in run.stderr, run.stderr
    assert not (tmp_path / "dest" / "cgbasis.db").exists() or not rows_of(
        tmp_path / "dest" / "cgbasis.db")


@pytest.mark.parametrize("line, message", [
    ('{"edges": [[1, "in"], [2, "out"]]}', "have no basis"),
    ('{"edges": [[1, "in"]]}', "fewer than two edges"),
    ('{"edges": [[2, "up"], [2, "in"]]}', "an edge is"),
    ("[1, 2]", "expected an object"),
    ('{"edges": [[2, "in"], [2, "out"]', ""),  # not JSON
    (json.dumps({"edges": [[2, "in"]] * 13 + [[2, "out"]]}), "more than zelqua's limit"),
])
def test_a_bad_spec_line_is_named_and_nothing_is_built(line, message, tmp_path):
    spec = tmp_path / "specs.jsonl"
    spec.write_text('{"edges": [[1, "in"], [1, "in"], [2, "out"]]}\n' + line + "\n")
    run = cli("precompute", spec, "--into", tmp_path / "dest", "--workers", 1)
    assert run.returncode == 1
    assert f"{spec}:2: " in run.stderr and message in run.stderr, run.stderr
    assert not (tmp_path / "dest").exists()


def test_a_recorded_run_precomputed_into_a_fresh_cache_builds_no_basis(tmp_path):
    job = textwrap.dedent("""
        import json, zelqua
        from zelqua import CGSpec, Contraction, Edge, Spin
        def spec(*edges):
            return CGSpec.from_edges([Edge.incoming(Spin(j)) if d > 0 else Edge.outgoing(Spin(j))
                                      for j, d in edges])
        a = spec((1, 1), (2, -1), (1, 1), (2, 1))
        for perm in ([1, 0, 2, 3], [3, 2, 1, 0]):
            zelqua.compute_rsymbol(a, perm)
        zelqua.compute_xsymbol(a, a.with_inverted_axes([0, 1]), Contraction([0, 1], [0, 1]))
        zelqua.canonical_basis(spec((4, 1), (2, -1), (2, -1)))
        print(json.dumps(zelqua.cache_info()))
    """)

    def run_job(cache, **env):
        proc = subprocess.run([sys.executable, "-c", job], capture_output=True, text=True,
                              env=clean_env(ZELQUA_CACHE_PATH=cache, **env), timeout=300)
        assert proc.returncode == 0, proc.stderr
        return json.loads(proc.stdout)

    record = tmp_path / "run.jsonl"
    assert run_job(tmp_path / "first", ZELQUA_RECORD=record)["rows_stored"] > 0
    run = cli("precompute", record, "--into", tmp_path / "fresh", "--workers", 2)
    assert run.returncode == 0, run.stderr
    assert run_job(tmp_path / "fresh")["rows_stored"] == 0
    assert rows_of(tmp_path / "fresh" / "cgbasis.db") == rows_of(tmp_path / "first" / "cgbasis.db")


# ------------------------------------------------------------------------------------ merge


def test_merge_gives_the_union_and_a_second_merge_adds_nothing(reference, tmp_path):
    one = build(tmp_path / "one", SPECS[:5])
    two = build(tmp_path / "two", SPECS[3:])
    # Characters that a URI or a shell would read differently.
    dest = tmp_path / "we ird ?#%'; dest"
    run = cli("merge", dest, one, two.parent)
    assert run.returncode == 0, run.stderr
    assert rows_of(dest / "cgbasis.db") == reference
    again = cli("merge", dest, one, two)
    assert again.returncode == 0 and " 0 added" in again.stdout, again.stdout


def test_a_row_that_differs_is_reported_and_dest_is_left_unchanged(reference, tmp_path):
    dest = build(tmp_path / "dest", SPECS[:3])
    source = make_db(tmp_path / "source.db",
                     {**{k: v for k, v in reference.items() if k != KEY_112},
                      KEY_112: tampered(reference[KEY_112])})
    before = rows_of(dest)
    run = cli("merge", dest.parent, source)
    assert run.returncode == 1
    (line,) = [x for x in run.stderr.splitlines() if " differs between " in x]
    assert "spins [1, 1, 2]" in line and KEY_112.hex() in line
    assert str(dest.resolve()) in line and str(source.resolve()) in line
    assert rows_of(dest) == before  # and the rows the source adds are not there either


def good_basis():
    return zelqua.canonical_basis(zelqua.CGSpec.from_edges(
        [zelqua.Edge.incoming(zelqua.Spin(1)), zelqua.Edge.incoming(zelqua.Spin(1)),
         zelqua.Edge.outgoing(zelqua.Spin(2))]))


# (name, key, data, whether zelqua serves such a row)
ROWS = [
    ("numpy's own header", KEY_112, lambda: npy(good_basis()), True),
    ("big-endian elements", KEY_112, lambda: npy(good_basis().astype(">f8")), True),
    ("no NPY magic", KEY_112, lambda: b"NOTNPY" + npy(good_basis())[6:], False),
    ("blob cut short", KEY_112, lambda: b"\x93NU", False),
    ("one data byte missing", KEY_112, lambda: npy(good_basis())[:-1], False),
    ("one data byte extra", KEY_112, lambda: npy(good_basis()) + b"\0", False),
    ("another shape", KEY_112, lambda: npy(np.zeros((2, 2, 3, 2))), False),
    ("float32", KEY_112, lambda: npy(good_basis().astype("<f4")), False),
    ("a header that is no literal", KEY_112,
     lambda: npy(good_basis()).replace(b"'descr'", b"descr()"), False),
    ("data as TEXT", KEY_112, lambda: "text", False),
    ("a key of 3 bytes", b"\1\0\0", lambda: npy(good_basis()), None),
    ("spins without a basis", encode_key([1, 2]), lambda: npy(np.zeros((2, 3, 1))), None),
    ("spins far past the limit", encode_key([1 << 30] * 3), lambda: npy(np.zeros(1)), None),
]


@pytest.mark.parametrize("name, key, data, served", ROWS, ids=[r[0] for r in ROWS])
def test_merge_and_pack_check_each_row_as_zelqua_reads_it(name, key, data, served, reference,
                                                          tmp_path, monkeypatch):
    other = encode_key([2, 2, 2, 2])
    source = make_db(tmp_path / "source" / "cgbasis.db", {key: data(), other: reference[other]})
    if served is not None:  # zelqua's own verdict, where a request can reach the row
        monkeypatch.setenv("ZELQUA_CACHE_PATH", str(source.parent))
        zelqua.clear_memory()
        spins = list(np.frombuffer(key, "<i4"))
        spec = zelqua.CGSpec.from_edges([zelqua.Edge.incoming(zelqua.Spin(int(j)))
                                         for j in spins[:-1]] +
                                        [zelqua.Edge.outgoing(zelqua.Spin(int(spins[-1])))])
        if served:
            assert np.array_equal(zelqua.canonical_basis(spec), good_basis())
        else:
            with pytest.raises(RuntimeError, match="Cache error"):
                zelqua.canonical_basis(spec)
        monkeypatch.delenv("ZELQUA_CACHE_PATH")
    merge = cli("merge", tmp_path / "dest", source.parent)
    (tmp_path / "out").mkdir()
    pack = cli("pack", tmp_path / "out" / "pack.db", "--from", source)
    if served:
        assert merge.returncode == 0 and pack.returncode == 0, merge.stderr + pack.stderr
        assert rows_of(tmp_path / "dest" / "cgbasis.db") == rows_of(source)
        return
    for run in (merge, pack):
        assert run.returncode == 1
        (line,) = [x for x in run.stderr.splitlines() if " refused: " in x]
        assert key.hex() in line and str(source.resolve()) in line, line
    assert rows_of(tmp_path / "dest" / "cgbasis.db") == {}  # not even the good row
    assert os.listdir(tmp_path / "out") == []


@pytest.mark.parametrize("named", [True, False],
                         ids=["named in ZELQUA_CACHE_PACKS", "a file not named cgbasis.db"])
def test_merge_never_writes_a_pack(named, reference, tmp_path):
    if named:
        pack = make_db(tmp_path / "packs" / "cgbasis.db", {KEY_112: reference[KEY_112]})
        target, env = pack.parent, clean_env(ZELQUA_CACHE_PACKS=f"other.db::{pack}")
    else:
        pack = make_db(tmp_path / "shared.db", {KEY_112: reference[KEY_112]})
        target, env = pack, clean_env()
    before = digest(pack)
    run = cli("merge", target, build(tmp_path / "source", SPECS[2:3]), env=env)
    assert run.returncode == 1 and "a pack is never written" in run.stderr, run.stderr
    assert digest(pack) == before


# ------------------------------------------------------------------------------------- pack


@pytest.mark.parametrize("vacuum_into", [True, False], ids=["VACUUM INTO", "row copy"])
def test_pack_holds_every_row_of_a_live_cache_in_rollback_mode(vacuum_into, reference, cache_dir,
                                                               tmp_path, monkeypatch, capsys):
    from zelqua_cli import _commands

    monkeypatch.setattr(_commands, "has_vacuum_into", lambda: vacuum_into)
    for edges in SPECS:  # stored by this process, which keeps its connection open
        zelqua.canonical_basis(zelqua.CGSpec.from_edges(
            [zelqua.Edge.incoming(zelqua.Spin(j)) if d == "in" else
             zelqua.Edge.outgoing(zelqua.Spin(j)) for j, d in edges]))
    wal = cache_dir / "cgbasis.db-wal"
    assert wal.exists() and wal.stat().st_size > 0  # the newest rows are there, not yet in the file
    out = tmp_path / "packs" / "new.db"
    out.parent.mkdir()
    assert zelqua_cli.main(["pack", str(out), "--from", str(cache_dir)]) == 0
    assert rows_of(out) == reference
    header = out.read_bytes()[:100]
    assert header[18:20] == b"\1\1"  # rollback mode: opened immutable, it misses nothing
    assert os.listdir(out.parent) == ["new.db"]  # no temporary file, no journal
    with sqlite3.connect(f"file:{out}?mode=ro", uri=True) as con:
        assert con.execute("PRAGMA integrity_check").fetchall() == [("ok",)]
    con.close()
    # Packs combine as merge combines: a new pack of the old one and another cache.
    other = build(tmp_path / "other", [[[6, "in"], [6, "out"]]])
    newer = tmp_path / "packs" / "newer.db"
    assert zelqua_cli.main(["pack", str(newer), "--from", str(out), "--from",
                            str(other.parent)]) == 0
    assert rows_of(newer) == {**reference, **rows_of(other)}


def test_pack_of_differing_sources_writes_nothing(reference, tmp_path):
    one = make_db(tmp_path / "one.db", reference)
    two = make_db(tmp_path / "two.db", {KEY_112: tampered(reference[KEY_112])})
    (tmp_path / "out").mkdir()
    run = cli("pack", tmp_path / "out" / "pack.db", "--from", one, "--from", two)
    assert run.returncode == 1 and "differs" in run.stderr, run.stderr
    assert os.listdir(tmp_path / "out") == []


def test_pack_never_replaces_a_live_wal_cache(reference, tmp_path):
    live = build(tmp_path / "live", SPECS[:1])
    (tmp_path / "live" / "cgbasis.db-wal").write_bytes(b"")  # as a running writer leaves it
    before = digest(live)
    run = cli("pack", live, "--from", make_db(tmp_path / "src.db", reference))
    assert run.returncode == 1 and "-wal beside it" in run.stderr
    assert digest(live) == before


def test_pack_serves_every_row_through_cache_packs(reference, tmp_path):
    source = build(tmp_path / "source", SPECS)
    pack = tmp_path / "pack.db"
    assert cli("pack", pack, "--from", source.parent).returncode == 0
    code = textwrap.dedent("""
        import json, sys, zelqua
        from zelqua import CGSpec, Edge, Spin
        for edges in json.loads(sys.argv[1]):
            zelqua.canonical_basis(CGSpec.from_edges(
                [Edge.incoming(Spin(j)) if d == "in" else Edge.outgoing(Spin(j)) for j, d in edges]))
        print(json.dumps(zelqua.cache_info()))
    """)
    proc = subprocess.run([sys.executable, "-c", code, json.dumps(SPECS)], capture_output=True,
                          text=True, timeout=300,
                          env=clean_env(ZELQUA_CACHE_PATH=tmp_path / "empty",
                                        ZELQUA_CACHE_PACKS=pack, ZELQUA_MEMORY_LIMIT=0))
    assert proc.returncode == 0, proc.stderr
    info = json.loads(proc.stdout)
    assert info["pack_hits"] == len(SPECS) and info["rows_stored"] == 0, info


# ----------------------------------------------------------------------------------- verify


def test_verify_accepts_a_good_cache_in_full_or_by_sample(reference, tmp_path):
    db = make_db(tmp_path / "cache" / "cgbasis.db", reference)
    full = cli("verify", db.parent)
    assert full.returncode == 0, full.stderr
    assert f"integrity ok, {len(KEYS)} of {len(KEYS)} rows rebuilt, 0 bad" in full.stdout
    sample = cli("verify", db, "--sample", 2)
    assert sample.returncode == 0 and f"2 of {len(KEYS)} rows rebuilt" in sample.stdout


def test_verify_names_each_bad_row(reference, tmp_path):
    four = encode_key([2, 2, 2, 2])
    rows = {**reference, KEY_112: tampered(reference[KEY_112]), four: b"NOTNPY"}
    db = make_db(tmp_path / "cache" / "cgbasis.db", rows)
    run = cli("verify", db.parent, env=clean_env(ZELQUA_CACHE_PATH=tmp_path / "cache"))
    assert run.returncode == 1
    bad = [x for x in run.stderr.splitlines() if x.startswith("bad row")]
    assert len(bad) == 2 and "2 bad" in run.stdout
    assert KEY_112.hex() in bad[0] + bad[1] and four.hex() in bad[0] + bad[1]
    assert rows_of(db) == rows  # verify reads, never writes


# ------------------------------------------------------------------------------------- info


def test_info_reports_the_cache_packs_and_budget(reference, tmp_path):
    db = build(tmp_path / "cache", SPECS)
    env = clean_env(ZELQUA_CACHE_PATH=tmp_path / "cache", ZELQUA_MEMORY_LIMIT="2M",
                    ZELQUA_CACHE_PACKS=f"a.db::{tmp_path / 'b.db'}")
    run = cli("info", "--json", env=env)
    assert run.returncode == 0, run.stderr
    info = json.loads(run.stdout)
    assert info["path"] == str(db) and info["rows"] == len(KEYS)
    assert info["journal_mode"] == "wal" and info["bytes"]["total"] >= db.stat().st_size
    assert [p["path"] for p in info["packs"]] == [os.path.abspath("a.db"), str(tmp_path / "b.db")]
    assert info["memory_limit"] == 2 << 20
    text = cli("info", tmp_path / "cache", env=env)
    assert text.returncode == 0 and f"rows:         {len(KEYS)}" in text.stdout


def test_the_console_script_runs_the_command(tmp_path):
    try:
        dist = importlib.metadata.distribution("zelqua")
    except importlib.metadata.PackageNotFoundError:
        pytest.skip("zelqua is not installed: a development tree has no console script")
    (script,) = [e for e in dist.entry_points if e.group == "console_scripts"]
    assert (script.name, script.value) == ("zelqua", "zelqua_cli:main")
    path = shutil.which("zelqua", path=os.path.dirname(sys.executable))
    assert path is not None
    run = subprocess.run([path, "info", "--json"], capture_output=True, text=True, timeout=60,
                         env=clean_env(ZELQUA_CACHE_PATH=tmp_path))
    assert run.returncode == 0 and json.loads(run.stdout)["rows"] == 0
