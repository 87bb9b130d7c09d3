"""POSIX record locks belong to a process and a file: closing any descriptor of the database file
drops every lock the process holds on it, those of other SQLite connections included. The cache
must never do that to a connection the user opened beside it (with Python's sqlite3, say)."""
import os
import subprocess
import sys
import textwrap

import pytest

# A child script's helpers: its own locks on a file, read from /proc/locks.
PRELUDE = textwrap.dedent("""
    import os, sqlite3, sys
    import zelqua
    from zelqua import CGSpec, Edge, Spin

    def spec(*spins):
        edges = [Edge.incoming(Spin(j)) for j in spins[:-1]] + [Edge.outgoing(Spin(spins[-1]))]
        return CGSpec.from_edges(edges)

    def locks(path, pid=None):
        st = os.stat(path)
        dev = "%02x:%02x:%d" % (os.major(st.st_dev), os.minor(st.st_dev), st.st_ino)
        pid = os.getpid() if pid is None else pid
        with open("/proc/locks") as f:
            fields = [line.split() for line in f]
        return [f for f in fields if len(f) > 5 and f[1] == "POSIX" and f[4] == str(pid)
                and f[5] == dev]

    def reader(path):
        # A WAL-mode connection keeps a shared lock on the file while it is open.
        db = sqlite3.connect(path, isolation_level=None)
        db.execute("SELECT COUNT(*) FROM cgbasis").fetchone()
        return db

    def check(what, path):
        assert locks(path), f"own lock lost after {what}"
""")


def run(script, cache, **env):
    proc = subprocess.run([sys.executable, "-c", PRELUDE + textwrap.dedent(script)],
                          capture_output=True, text=True, timeout=120,
                          env={**os.environ, "ZELQUA_CACHE_PATH": str(cache), **env})
    assert proc.returncode == 0, f"stdout:\n{proc.stdout}\nstderr:\n{proc.stderr}"
    return proc.stdout


@pytest.fixture
def wal_cache(tmp_path):
    """A cache in WAL mode holding one row, made by another process."""
    cache = tmp_path / "cache"
    run("zelqua.canonical_basis(spec(1, 1, 2))", cache)
    with open(cache / "cgbasis.db", "rb") as f:
        assert f.read(20)[18:20] == b"\x02\x02"
    return cache


def test_own_lock_survives_opening_reopening_and_letting_go(wal_cache, tmp_path):
    run("""
        path = os.path.join(os.environ["ZELQUA_CACHE_PATH"], "cgbasis.db")
        db = reader(path)
        check("sqlite3 opening", path)
        zelqua.canonical_basis(spec(1, 1, 2))
        check("zelqua opening the cache", path)
        zelqua.canonical_basis(spec(2, 2, 2))
        check("zelqua storing", path)

        # Another file renamed over the cache: zelqua opens the new one; the user's connection
        # keeps the old file, and a connection of the user's on the new file its own lock.
        import shutil
        shutil.copy(path, path + ".new")
        os.rename(path + ".new", path)
        db2 = reader(path)
        zelqua.canonical_basis(spec(2, 2, 4))
        check("zelqua reopening a replaced file", path)

        # Letting go: another cache directory, then back.
        os.environ["ZELQUA_CACHE_PATH"] = os.environ["OTHER"]
        zelqua.canonical_basis(spec(1, 1, 2))
        check("zelqua letting go of the cache", path)
        print("ok")
    """, wal_cache, OTHER=str(tmp_path / "other"))


def test_a_forked_childs_own_lock_survives_its_first_call(wal_cache, tmp_path):
    # The parent's connection is to another cache: SQLite keeps one record of locks per file for
    # a process, and a child that opened the parent's own file would share the parent's record.
    run("""
        path = os.path.join(os.environ["ZELQUA_CACHE_PATH"], "cgbasis.db")
        os.environ["ZELQUA_CACHE_PATH"] = os.environ["OTHER"]
        zelqua.canonical_basis(spec(1, 1, 2))   # the parent has a cache open
        pid = os.fork()
        if pid == 0:
            try:
                db = reader(path)
                check("sqlite3 opening in the child", path)
                os.environ["ZELQUA_CACHE_PATH"] = os.path.dirname(path)
                zelqua.canonical_basis(spec(2, 2, 2))
                check("the child's first zelqua call", path)
                os._exit(0)
            except BaseException as e:
                print(e, file=sys.stderr)
                os._exit(1)
        _, status = os.waitpid(pid, 0)
        assert os.waitstatus_to_exitcode(status) == 0
    """, wal_cache, OTHER=str(tmp_path / "other"))


def test_a_reader_beside_zelqua_loses_no_row_to_another_process(wal_cache):
    # The other process reads and closes; were this process's locks gone, it would believe
    # itself the last connection, checkpoint and delete the -wal under this one.
    out = run("""
        import subprocess
        path = os.path.join(os.environ["ZELQUA_CACHE_PATH"], "cgbasis.db")
        db = reader(path)
        zelqua.canonical_basis(spec(2, 2, 2))
        other = "import sqlite3, sys; c = sqlite3.connect(sys.argv[1]); " \\
                "c.execute('SELECT COUNT(*) FROM cgbasis').fetchone(); c.close()"
        subprocess.run([sys.executable, "-c", other, path], check=True)
        zelqua.canonical_basis(spec(2, 2, 4))
        print(db.execute("SELECT COUNT(*) FROM cgbasis").fetchone()[0])
    """, wal_cache)
    assert out.split() == ["3"]
    fresh = run("""
        import sqlite3
        path = os.path.join(os.environ["ZELQUA_CACHE_PATH"], "cgbasis.db")
        print(sqlite3.connect(path).execute("SELECT COUNT(*) FROM cgbasis").fetchone()[0])
    """, wal_cache)
    assert fresh.split() == ["3"]
