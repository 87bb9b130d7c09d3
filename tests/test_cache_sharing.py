"""One cache shared with other processes and threads: a lock held elsewhere costs waiting, never a
result; Ctrl-C ends such a wait; a cache emptied or overwritten from outside is taken up again;
threads meeting a Python signal handler inside the cache's lock never hang."""
import io
import os
import pathlib  # noqa: F401  (the forked-child script reaches it through this module)
import shutil
import signal
import sqlite3
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

import zelqua
from symbols_support import canonical_spec, npy_bytes

# A process that holds the write lock of the cache file until its stdin closes. In WAL mode
# (the cache's own) that blocks writers only; `locking_mode` makes it block readers too, which
# needs a file in rollback mode.
LOCKER = textwrap.dedent("""
    import sqlite3, sys
    db = sqlite3.connect(sys.argv[1], isolation_level=None)
    if sys.argv[2] == "readers too":
        db.execute("PRAGMA journal_mode=DELETE")
    db.execute("BEGIN EXCLUSIVE")
    db.execute("CREATE TABLE IF NOT EXISTS held (x)")
    print("locked", flush=True)
    sys.stdin.read()
    db.execute("ROLLBACK")
""")


def hold_lock(db_path, mode):
    proc = subprocess.Popen([sys.executable, "-c", LOCKER, str(db_path), mode],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    assert proc.stdout.readline() == "locked\n"
    return proc


def release(proc):
    proc.stdin.close()
    assert proc.wait(timeout=30) == 0


def rows(db_path):
    with sqlite3.connect(db_path) as db:
        return dict(db.execute("SELECT spins, data FROM cgbasis").fetchall())


def reference(spins, tmp_path):
    """The basis built by a fresh process with a cache of its own."""
    code = ("import sys, zelqua\n"
            "from symbols_support import canonical_spec\n"
            "sys.stdout.buffer.write(zelqua.canonical_basis(canonical_spec(*eval(sys.argv[1])))"
            ".tobytes())\n")
    env = {**os.environ, "ZELQUA_CACHE_PATH": str(tmp_path / "reference"),
           "PYTHONPATH": os.pathsep.join(sys.path)}
    return subprocess.run([sys.executable, "-c", code, repr(spins)], env=env, check=True,
                          capture_output=True).stdout


def test_a_writer_elsewhere_costs_waiting_never_a_result(cache_dir, tmp_path):
    stored, fresh = (1, 1, 2), (2, 2, 2)
    zelqua.canonical_basis(canonical_spec(*stored))
    db_path = cache_dir / "cgbasis.db"
    locker = hold_lock(db_path, "writers only")
    before = zelqua.cache_info()
    try:
        start = time.monotonic()
        got_stored = zelqua.canonical_basis(canonical_spec(*stored)).tobytes()
        read_time = time.monotonic() - start
        got_fresh = zelqua.canonical_basis(canonical_spec(*fresh)).tobytes()  # store skipped
        waited = time.monotonic() - start - read_time
    finally:
        release(locker)
    after = zelqua.cache_info()
    assert read_time < 1.0, "a reader waited for a writer"
    assert (after["stores_skipped"] - before["stores_skipped"],
            after["reads_skipped"] - before["reads_skipped"]) == (1, 0)
    assert waited >= 4.0, "the store did not wait for the lock"
    assert got_stored == reference(stored, tmp_path)
    assert got_fresh == reference(fresh, tmp_path)
    key = np.array(fresh, "<i4").tobytes()
    assert key not in rows(db_path)
    assert zelqua.canonical_basis(canonical_spec(*fresh)).tobytes() == got_fresh
    assert key in rows(db_path), "a later call stores it"


def test_a_lock_held_past_the_bound_by_many_is_never_an_error(tmp_path):
    """Eight processes storing and reading the same bases on one cold cache, while another
    process takes the file's lock for seconds at a time: no call fails, every row is right."""
    cache = tmp_path / "cache"
    worker = textwrap.dedent("""
        import sys, zelqua
        from symbols_support import canonical_spec
        lists = [(j, j, 2 * k) for j in range(1, 9) for k in range(0, j + 1)]
        for spins in lists[int(sys.argv[1]):] + lists:
            zelqua.canonical_basis(canonical_spec(*spins))
        print("ok", flush=True)
    """)
    env = {**os.environ, "ZELQUA_CACHE_PATH": str(cache),
           "PYTHONPATH": os.pathsep.join(sys.path)}
    procs = [subprocess.Popen([sys.executable, "-c", worker, str(3 * i)], env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
             for i in range(8)]
    while not (cache / "cgbasis.db").exists():
        time.sleep(0.01)
    for _ in range(2):
        locker = hold_lock(cache / "cgbasis.db", "writers only")
        time.sleep(5.5)
        release(locker)
    for proc in procs:
        out, err = proc.communicate(timeout=300)
        assert proc.returncode == 0 and out == "ok\n", err
    with sqlite3.connect(cache / "cgbasis.db") as db:
        assert db.execute("PRAGMA integrity_check").fetchone() == ("ok",)
    for key, blob in rows(cache / "cgbasis.db").items():
        spins = tuple(np.frombuffer(key, "<i4"))
        assert zelqua.canonical_basis(canonical_spec(*spins)).tobytes() == \
            np.load(__import__("io").BytesIO(blob)).tobytes()


WAITER = textwrap.dedent("""
    import sys, time, zelqua
    from symbols_support import canonical_spec
    print("go", flush=True)
    try:
        zelqua.canonical_basis(canonical_spec(*eval(sys.argv[1])))
    except KeyboardInterrupt:
        print("interrupted", time.monotonic(), flush=True)
    else:
        print("completed", flush=True)
""")


@pytest.mark.parametrize("waits_in", ["store", "read"])
def test_ctrl_c_ends_a_wait_for_another_process_lock(cache_dir, monkeypatch, waits_in):
    spins = (1, 1, 2)
    db_path = cache_dir / "cgbasis.db"
    if waits_in == "read":  # a rollback-mode file, locked against readers
        zelqua.canonical_basis(canonical_spec(2, 2))
        monkeypatch.setenv("ZELQUA_CACHE_PATH", str(cache_dir.parent / "elsewhere"))
        zelqua.canonical_basis(canonical_spec(2, 2))  # closes this process's connection
        monkeypatch.setenv("ZELQUA_CACHE_PATH", str(cache_dir))
    else:
        zelqua.canonical_basis(canonical_spec(2, 2))
    locker = hold_lock(db_path, "readers too" if waits_in == "read" else "writers only")
    try:
        env = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}
        proc = subprocess.Popen([sys.executable, "-c", WAITER, repr(spins)], env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        assert proc.stdout.readline() == "go\n"
        time.sleep(1.0)  # inside the wait by now
        sent = time.monotonic()
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=30)
    finally:
        release(locker)
    words = out.split()
    assert words[:1] == ["interrupted"], (out, err)
    assert float(words[1]) - sent < 0.5
    assert "database is locked" not in err


# Another program empties the cache or writes another file over it, in place: the running
# process goes on, as a fresh one would.
EMPTYING = {
    "drop table": lambda db: _sql(db, "DROP TABLE cgbasis"),
    "truncate": lambda db: os.truncate(db, 0),
    "copy of an empty file": lambda db: _copy_over(db, b""),
    "copy of another database": lambda db: _copy_over(db, None),
}


def _sql(db, statement):
    with sqlite3.connect(db) as conn:
        conn.execute(statement)
    conn.close()


def _copy_over(db, content):
    if content is None:
        other = db.parent / "other.db"
        _sql(other, "CREATE TABLE other (x)")
        content = other.read_bytes()
    with open(db, "r+b") as f:  # same inode, as cp does
        f.truncate(0)
        f.write(content)


@pytest.mark.parametrize("how", list(EMPTYING))
def test_a_cache_emptied_from_outside_is_taken_up_again(cache_dir, how):
    spec = canonical_spec(1, 1, 2)
    original = zelqua.canonical_basis(spec)
    zelqua.canonical_basis(spec)
    db_path = cache_dir / "cgbasis.db"
    EMPTYING[how](db_path)
    for _ in range(2):
        assert zelqua.canonical_basis(spec).tobytes() == original.tobytes()
    assert list(rows(db_path)) == [np.array((1, 1, 2), "<i4").tobytes()]


THREADS_AND_SIGNALS = textwrap.dedent("""
    import signal, sqlite3, os, threading, zelqua
    from symbols_support import canonical_spec
    signal.signal(signal.SIGALRM, lambda *a: None)
    small, big = canonical_spec(1, 1, 2), canonical_spec(*[2] * 9)  # 36 MiB, written in pieces
    stop = threading.Event()
    def loop():
        while not stop.is_set():
            zelqua.canonical_basis(small)
    threads = [threading.Thread(target=loop) for _ in range(4)]
    for t in threads:
        t.start()
    db = os.path.join(os.environ["ZELQUA_CACHE_PATH"], "cgbasis.db")
    for _ in range(3):
        signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)
        try:
            zelqua.canonical_basis(big)
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0, 0)
        with sqlite3.connect(db) as conn:
            conn.execute("DELETE FROM cgbasis")
        conn.close()
    stop.set()
    for t in threads:
        t.join()
    print("ok", flush=True)
""")


def test_threads_and_a_signal_handler_inside_the_cache_lock_never_hang(cache_dir):
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}
    proc = subprocess.run([sys.executable, "-c", THREADS_AND_SIGNALS], env=env, text=True,
                          capture_output=True, timeout=240)
    assert proc.stdout == "ok\n", proc.stderr


# A warm process no longer asks SQLite on each access (a kernel watch and the WAL index header
# stand for it); every way of putting another file at the path under it must still be seen by the
# very next call, for bases and remembered symbols alike.
WARM_SPEC, WARM_KEY, PERMUTATION = canonical_spec(1, 1, 2), np.array((1, 1, 2), "<i4"), [1, 0, 2]

FRESH = textwrap.dedent("""
    import sys, zelqua
    from symbols_support import canonical_spec
    spec = canonical_spec(1, 1, 2)
    basis = zelqua.canonical_basis(spec)
    r, _ = zelqua.compute_rsymbol(spec, [1, 0, 2])
    sys.stdout.write(basis.tobytes().hex() + " " + r.tobytes().hex())
""")


def warm_results():
    return (zelqua.canonical_basis(WARM_SPEC).tobytes(),
            zelqua.compute_rsymbol(WARM_SPEC, PERMUTATION)[0].tobytes())


def fresh_results():
    """What a new process computes from the file at the path now (it adds nothing to it)."""
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}
    out = subprocess.run([sys.executable, "-c", FRESH], env=env, check=True,
                         capture_output=True, text=True).stdout.split()
    return tuple(bytes.fromhex(x) for x in out)


def write_db(path, basis):
    """A rollback-mode database, as plain sqlite3 makes it, holding `basis` for the key."""
    path.parent.mkdir(parents=True, exist_ok=True)
    with sqlite3.connect(path) as db:
        db.execute("CREATE TABLE cgbasis (spins BLOB PRIMARY KEY, data BLOB NOT NULL)")
        db.execute("INSERT INTO cgbasis VALUES (?, ?)", (WARM_KEY.tobytes(), npy_bytes(basis)))
    db.close()


def _rename_away(directory, db, basis):
    directory.rename(directory.with_name(directory.name + "-old"))
    write_db(db, basis)


def _rename_over(db, basis):
    other = db.with_name("other.db")
    write_db(other, basis)
    os.replace(other, db)


def _copy_in_place(db, basis):
    other = db.with_name("other.db")
    write_db(other, basis)
    _copy_over(db, other.read_bytes())


REPLACING = {
    "directory deleted": lambda db, b: (shutil.rmtree(db.parent), write_db(db, b)),
    "directory renamed away": lambda db, b: _rename_away(db.parent, db, b),
    "parent directory renamed away": lambda db, b: _rename_away(db.parent.parent, db, b),
    "file renamed over": _rename_over,
    "file copied over in place": _copy_in_place,
}


@pytest.mark.parametrize("how", list(REPLACING))
def test_a_warm_process_sees_the_next_file_at_its_path(monkeypatch, tmp_path, how):
    monkeypatch.setenv("ZELQUA_CACHE_PATH", str(tmp_path / "outer" / "cache"))
    db = tmp_path / "outer" / "cache" / "cgbasis.db"
    original = zelqua.canonical_basis(WARM_SPEC)
    first = warm_results()
    for _ in range(3):
        assert warm_results() == first
    REPLACING[how](db, original * 9)
    after = warm_results()
    assert after[0] == (original * 9).tobytes()
    assert after == fresh_results()
    # Taken up as the cache from now on: a basis it lacks is stored into it.
    zelqua.canonical_basis(canonical_spec(2, 2))
    assert len(rows(db)) == 2


FORKED = textwrap.dedent("""
    import os, shutil, sys, zelqua
    from symbols_support import canonical_spec
    import test_cache_sharing as t
    db = t.pathlib.Path(os.environ["ZELQUA_CACHE_PATH"]) / "cgbasis.db"
    original = zelqua.canonical_basis(t.WARM_SPEC)
    for _ in range(3):
        t.warm_results()
    pid = os.fork()
    if pid == 0:
        # The child's own calls, before and after it puts another file in place, must leave
        # the parent's view of that change alone.
        t.warm_results()
        shutil.rmtree(db.parent)
        t.write_db(db, original * 9)
        t.warm_results()
        os._exit(0)
    assert os.waitpid(pid, 0)[1] == 0
    print(t.warm_results()[0] == (original * 9).tobytes())
""")


def test_a_forked_child_leaves_its_parent_seeing_changes(cache_dir):
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}
    proc = subprocess.run([sys.executable, "-c", FORKED], env=env, cwd=os.path.dirname(__file__),
                          capture_output=True, text=True, timeout=120)
    assert proc.stdout == "True\n", proc.stderr


POOL = textwrap.dedent("""
    import multiprocessing, os, zelqua
    from symbols_support import canonical_spec
    lists = [(j, j, 2 * k) for j in range(1, 7) for k in range(0, j + 1)]
    def holds_lock(db):
        # A connection in WAL mode keeps a shared lock on the file; a child's locks are its own.
        inode, pid = str(os.stat(db).st_ino), str(os.getpid())
        with open("/proc/locks") as f:
            return any(f[4] == pid and f[5].split(":")[-1] == inode
                       for f in (line.split() for line in f) if len(f) > 5)
    def work(start):
        for spins in lists[start:] + lists:
            zelqua.canonical_basis(canonical_spec(*spins))
            zelqua.compute_rsymbol(canonical_spec(*spins), [1, 0, 2])
        return zelqua.cache_info()["rows_stored"], holds_lock(zelqua.cache_info()["path"])
    for spins in lists[:4]:  # the parent's connection, watch and layers exist when it forks
        zelqua.compute_rsymbol(canonical_spec(*spins), [1, 0, 2])
    with multiprocessing.get_context("fork").Pool(3) as pool:
        results = pool.map(work, range(0, 24, 3))
    for spins in lists:
        zelqua.canonical_basis(canonical_spec(*spins))
    print(len(lists), sum(n for n, _ in results) > 0, all(held for _, held in results))
""")


def test_forked_workers_share_the_cache_file_safely(cache_dir):
    """The default pool of multiprocessing forks a parent that has used the cache: each child
    opens a connection of its own, holding its own locks, and the file stays whole."""
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}
    proc = subprocess.run([sys.executable, "-c", POOL], env=env, capture_output=True, text=True,
                          timeout=300)
    assert proc.returncode == 0, proc.stderr
    count, stored, own_locks = proc.stdout.split()
    assert stored == "True"
    assert own_locks == "True", "a child used its parent's connection, whose locks it lacks"
    db = cache_dir / "cgbasis.db"
    with sqlite3.connect(db) as conn:
        assert conn.execute("PRAGMA integrity_check").fetchone() == ("ok",)
    conn.close()
    found = rows(db)
    assert len(found) == int(count)
    for key, blob in list(found.items())[::5]:
        spins = tuple(int(s) for s in np.frombuffer(key, "<i4"))
        assert np.load(io.BytesIO(blob)).tobytes() == reference(spins, cache_dir.parent)


# A symbol link on the cache path, retargeted as `ln -sfn` does it (a new link renamed over the
# old one): the path as named now leads to another file, which a warm process must use from its
# next call on, as a fresh process does. Each case: ZELQUA_CACHE_PATH, the link, its first and
# its next target, and the database file under each target (all below one temporary root).
SYMLINKED = {
    "cache directory": ("L", "L", "A", "B", "A/cgbasis.db", "B/cgbasis.db"),
    "directory above": ("L/cache", "L", "A", "B", "A/cache/cgbasis.db", "B/cache/cgbasis.db"),
    "database file": ("dir", "dir/cgbasis.db", "A.db", "B.db", "A.db", "B.db"),
}


def retarget(link, target):
    new = link.with_name(link.name + ".new")
    new.symlink_to(target)
    os.replace(new, link)


@pytest.mark.parametrize("fs", ["local", "fuse"])
@pytest.mark.parametrize("where", list(SYMLINKED))
def test_a_symlink_retargeted_on_the_cache_path_is_followed(request, monkeypatch, tmp_path, where,
                                                            fs):
    """On a local file system the kernel watch answers for a warm process; on FUSE (counted as
    a network file system) every call takes the full look. Neither may stay with the old
    target."""
    root = tmp_path if fs == "local" else request.getfixturevalue("fuse_dir")
    env_path, link, old, new, old_db, new_db = (root / p for p in SYMLINKED[where])
    link.parent.mkdir(parents=True, exist_ok=True)
    if where == "database file":
        old.touch()  # an empty file is an empty database
    else:
        old_db.parent.mkdir(parents=True)
    link.symlink_to(old)
    monkeypatch.setenv("ZELQUA_CACHE_PATH", str(env_path))
    original = zelqua.canonical_basis(WARM_SPEC)
    first = warm_results()
    for _ in range(3):
        assert warm_results() == first
    assert list(rows(old_db)) == [WARM_KEY.tobytes()]
    write_db(new_db, original * 9)
    retarget(link, new)
    after = warm_results()
    assert after[0] == (original * 9).tobytes(), "the old target's basis was served"
    assert after == fresh_results()
    zelqua.canonical_basis(canonical_spec(2, 2))
    assert len(rows(new_db)) == 2, "a miss was not stored into the new target"
    assert list(rows(old_db)) == [WARM_KEY.tobytes()], "a miss was stored into the old target"


# A directory mounted over the cache directory, or over a directory above it, makes no event
# for a kernel watch; a bind mount from the same file system keeps the device number.
BIND_MOUNTED = textwrap.dedent("""
    import os, pathlib, subprocess, sys, zelqua
    from symbols_support import canonical_spec
    import test_cache_sharing as t
    root, where = pathlib.Path(sys.argv[1]), sys.argv[2]
    cache = root / "outer" / "cache"
    os.environ["ZELQUA_CACHE_PATH"] = str(cache)
    original = zelqua.canonical_basis(t.WARM_SPEC)
    first = t.warm_results()
    for _ in range(3):
        assert t.warm_results() == first
    target, other = (cache, root / "other") if where == "cache directory" else \\
        (cache.parent, root / "other-outer")
    other_db = other / "cgbasis.db" if where == "cache directory" else other / "cache" / "cgbasis.db"
    t.write_db(other_db, original * 9)
    subprocess.run(["mount", "--bind", str(other), str(target)], check=True)
    after = t.warm_results()
    print(after[0] == (original * 9).tobytes(), after == t.fresh_results())
    zelqua.canonical_basis(canonical_spec(2, 2))
    print(len(t.rows(other_db)))
    subprocess.run(["umount", "-l", str(target)], check=True)  # this process holds files there
    print(len(t.rows(cache / "cgbasis.db")))
""")


@pytest.mark.parametrize("where", ["cache directory", "directory above"])
def test_a_directory_mounted_over_the_cache_path_is_seen_by_the_next_call(run_unshared, tmp_path,
                                                                           where):
    proc = run_unshared(BIND_MOUNTED, tmp_path, where, cwd=os.path.dirname(__file__))
    assert proc.returncode == 0, proc.stderr
    served, as_fresh, stored_new, stored_old = proc.stdout.split()
    assert served == "True", "the basis under the mount was not served"
    assert as_fresh == "True"
    assert (stored_new, stored_old) == ("2", "1"), "a miss went to the hidden file"


# An X-symbol reads three bases. Another connection doubles every row and commits while the
# first of them (large, read in pieces with polls between) is being read: the result must come
# from one committed state, before (x 8**k) or after (x 8**(k + 1)), never from both.
MIXED = textwrap.dedent("""
    import io, os, signal, sqlite3, zelqua
    import numpy as np
    from symbols_support import canonical_spec, npy_bytes
    db_path = os.path.join(os.environ["ZELQUA_CACHE_PATH"], "cgbasis.db")
    big, small = canonical_spec(*[2] * 9), canonical_spec(2, 2, 2)  # big: a 36 MiB row
    contraction = zelqua.Contraction([7, 8], [0, 1])
    x0, _ = zelqua.compute_xsymbol(big, small, contraction)

    def double_every_row():
        with sqlite3.connect(db_path) as db:
            for key, blob in db.execute("SELECT spins, data FROM cgbasis").fetchall():
                doubled = npy_bytes(2 * np.load(io.BytesIO(blob)))
                db.execute("UPDATE cgbasis SET data = ? WHERE spins = ?", (doubled, key))
        db.close()

    state = {}
    def handler(signum, frame):
        if state["fired_at"] is None:
            started = zelqua.cache_info()["basis_misses"] - state["misses"]
            if started > 0:  # a read of the call's bases has begun
                state["fired_at"] = started
                double_every_row()
    signal.signal(signal.SIGALRM, handler)
    level = 0
    for _ in range(3):
        double_every_row()  # a commit elsewhere: the call reads its rows again
        level += 1
        state.update(fired_at=None, misses=zelqua.cache_info()["basis_misses"])
        signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)
        try:
            x, _ = zelqua.compute_xsymbol(big, small, contraction)
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0, 0)
        states = [k for k in range(3 * level + 4) if np.array_equal(x, x0 * 2.0**k)]
        print(state["fired_at"], level, states, flush=True)
        level += state["fired_at"] is not None
""")


def test_an_xsymbol_reads_its_bases_from_one_committed_state(cache_dir):
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}
    proc = subprocess.run([sys.executable, "-c", MIXED], env=env, capture_output=True, text=True,
                          timeout=300)
    assert proc.returncode == 0, proc.stderr
    rounds = [line.split(" ", 2) for line in proc.stdout.splitlines()]
    assert any(fired in ("1", "2") for fired, _, _ in rounds), \
        "no commit fell inside the reads of the bases: the test no longer bites"
    for fired, level, states in rounds:
        before = 3 * int(level)
        allowed = [before] if fired == "None" else [before, before + 3]
        found = eval(states)
        assert len(found) == 1 and found[0] in allowed, \
            f"x = x0 * 2**{found} after a commit at read {fired}; only 2**{allowed} may come out"


# A cache made in WAL mode on a workstation and copied to a network file system (FUSE counts as
# one): WAL's shared-memory index works only among the processes of one host, so the file goes
# back to the rollback journal when the exclusive lock for that can be had, and is not used at all
# by this process otherwise.
WAL_HOLDER = textwrap.dedent("""
    import sqlite3, sys
    db = sqlite3.connect(sys.argv[1], isolation_level=None)
    db.execute("BEGIN")
    db.execute("SELECT COUNT(*) FROM cgbasis").fetchone()  # a read in WAL mode: a shared lock
    print("holding", flush=True)
    sys.stdin.read()
    db.execute("COMMIT")
""")


def header_mode_bytes(db):
    with open(db, "rb") as f:
        return tuple(f.read(20)[18:20])


@pytest.mark.parametrize("held", [False, True], ids=["lock granted", "lock held elsewhere"])
def test_a_wal_cache_on_a_network_file_system_leaves_wal_or_is_not_used(cache_dir, fuse_dir,
                                                                        monkeypatch, tmp_path,
                                                                        held):
    original = zelqua.canonical_basis(WARM_SPEC)  # from a cache of its own
    made = tmp_path / "workstation" / "cgbasis.db"
    write_db(made, original)
    with sqlite3.connect(made) as db:
        assert db.execute("PRAGMA journal_mode=WAL").fetchone() == ("wal",)
    db.close()
    assert header_mode_bytes(made) == (2, 2)
    remote = fuse_dir / "cache" / "cgbasis.db"
    remote.parent.mkdir()
    shutil.copyfile(made, remote)
    miss = canonical_spec(2, 2)
    expected_miss = zelqua.canonical_basis(miss).tobytes()
    holder = None
    if held:
        holder = subprocess.Popen([sys.executable, "-c", WAL_HOLDER, str(remote)],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        assert holder.stdout.readline() == "holding\n"
    monkeypatch.setenv("ZELQUA_CACHE_PATH", str(remote.parent))
    before = zelqua.cache_info()
    try:
        got = [zelqua.canonical_basis(WARM_SPEC).tobytes(), zelqua.canonical_basis(miss).tobytes()]
        got.append(zelqua.canonical_basis(miss).tobytes())
    finally:
        if holder is not None:
            release(holder)
    after = zelqua.cache_info()
    assert got == [original.tobytes(), expected_miss, expected_miss]
    if not held:
        assert header_mode_bytes(remote) == (1, 1), "the file stayed in WAL mode"
        assert not os.path.exists(str(remote) + "-shm")
        assert len(rows(remote)) == 2
    else:
        assert header_mode_bytes(remote) == (2, 2)
        assert list(rows(remote)) == [WARM_KEY.tobytes()], "a WAL file on a network file system " \
                                                           "was written"
        assert after["stores_skipped"] - before["stores_skipped"] >= 2
        assert after["reads_skipped"] - before["reads_skipped"] >= 3
