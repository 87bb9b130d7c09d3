"""Faults from outside, in real processes: Ctrl-C during long calls, running out of memory at
each step of a basis request, and an interrupted NumPy import. After each, the process must keep
serving and the cache must hold only complete rows."""
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

# Shared by the child scripts: specs, the rows of a cache, an orthonormality check.
PRELUDE = textwrap.dedent("""
    import hashlib, io, os, sqlite3, sys, time
    import numpy as np
    import zelqua
    from zelqua import CGSpec, Contraction, Edge, Spin

    def spec(spins):  # canonical directions: the basis returned is the row stored
        edges = [Edge.incoming(Spin(j)) for j in spins[:-1]] + [Edge.outgoing(Spin(spins[-1]))]
        return CGSpec.from_edges(edges)

    def key(spins):
        return b"".join(int(j).to_bytes(4, "little", signed=True) for j in spins)

    def digest(array):
        return hashlib.sha256(np.ascontiguousarray(array).tobytes()).hexdigest()

    def rows():
        path = os.path.join(os.environ["ZELQUA_CACHE_PATH"], "cgbasis.db")
        if not os.path.exists(path):
            return {}
        with sqlite3.connect(path) as db:
            return {bytes(k): np.load(io.BytesIO(bytes(v)))
                    for k, v in db.execute("SELECT spins, data FROM cgbasis")}

    def check_orthonormal(basis):
        flat = basis.reshape(-1, basis.shape[-1])
        assert np.allclose(flat.T @ flat, np.eye(flat.shape[1]), atol=1e-12)
""")


def run_child(script, cache, *args, timeout=300, **env):
    """Runs PRELUDE + script in a fresh interpreter with its own cache directory."""
    return subprocess.Popen(
        [sys.executable, "-c", PRELUDE + textwrap.dedent(script), *args],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        env={**os.environ, "ZELQUA_CACHE_PATH": str(cache), **env})


def finish(proc, timeout=300):
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate()
        pytest.fail(f"child timed out\nstdout:\n{out}\nstderr:\n{err}")
    assert proc.returncode == 0, f"exit {proc.returncode}\nstdout:\n{out}\nstderr:\n{err}"
    return out


# ------------------------------------------------------------------------------------------
# Ctrl-C

# Each case: the long call, its basis key if it builds one (that row must not appear), a small
# call of the same kind that must work afterwards, and when to send SIGINT (well inside the
# call: uninterrupted, the enumeration takes about 0.4 s and the others seconds).
INTERRUPT_CASES = {
    # cold build of a 285 MiB basis (603 configurations)
    "basis_build": ("zelqua.canonical_basis(spec([2] * 10))", [2] * 10,
                    "check_orthonormal(zelqua.canonical_basis(spec([2] * 6)))", 0.3),
    # R-symbol of 10 spin-1 edges, cold cache
    "rsymbol": ("zelqua.compute_rsymbol(spec([2] * 10), [1, 0] + list(range(2, 10)))", None,
                "r, _ = zelqua.compute_rsymbol(spec([2] * 5), [1, 0, 2, 3, 4]); "
                "assert np.allclose(r @ r.T, np.eye(len(r)))", 0.3),
    # X-symbol whose C has 10 spin-1 edges
    "xsymbol": ("zelqua.compute_xsymbol(spec([2] * 6), spec([2] * 6), Contraction([5], [0]))",
                None, "x, _ = zelqua.compute_xsymbol(spec([1, 1, 2]), spec([2, 1, 1]), "
                      "Contraction([2], [0])); assert x.shape == (1, 1, 2)", 0.3),
    # Wigner arrays, evaluated without the interpreter lock: many symbols of milliseconds each,
    # and a few 9j symbols of a few hundred milliseconds each (stopped inside one)
    "wigner_6j_array": ("zelqua.wigner_6j(np.arange(3000, 4600, 2), 3000, 3000, 3000, 3000, 3000)",
                        None, "assert zelqua.wigner_6j([2], 2, 2, 2, 2, 2).tolist() == [1 / 6]",
                        0.3),
    "wigner_9j_array": ("zelqua.wigner_9j(np.arange(1000, 1032, 4), 1200, 1400, 1600, 1800, 2000, "
                        "1000, 1000, 2000)", None,
                        "assert zelqua.wigner_9j([2], 2, 0, 2, 2, 0, 0, 0, 0).tolist() == [1 / 3]",
                        0.3),
    # OM enumeration over 50000 edges until the configuration limit refuses it
    "from_edges": ("CGSpec.from_edges([Edge.incoming(Spin(0))] * 50000 + "
                   "[Edge.incoming(Spin(2))] * 12)", None,
                   "assert spec([0] * 1000 + [2] * 4).om_dimension() == 3", 0.1),
}

INTERRUPT_CHILD = """
    call, spins, follow_up, _ = {case!r}
    print("go", flush=True)
    try:
        exec(call)
    except KeyboardInterrupt:
        print("interrupted", time.monotonic(), flush=True)
    else:
        print("completed", flush=True)
        sys.exit(3)
    stored = rows()
    if spins is not None:
        assert key(spins) not in stored, "the interrupted basis was stored"
    for k, array in stored.items():  # every row that exists is complete
        assert array.shape[:-1] == tuple(j + 1 for j in np.frombuffer(k, "<i4")), k
    # The same process keeps serving: a fresh basis, the same one from the cache, the call's kind.
    first = zelqua.canonical_basis(spec([2, 2, 2, 2]))
    check_orthonormal(first)
    assert digest(zelqua.canonical_basis(spec([2, 2, 2, 2]))) == digest(first)
    exec(follow_up)
    print("ok", flush=True)
"""


@pytest.mark.parametrize("case", sorted(INTERRUPT_CASES))
def test_ctrl_c_stops_a_long_call_and_the_process_keeps_serving(tmp_path, case):
    proc = run_child(INTERRUPT_CHILD.format(case=INTERRUPT_CASES[case]), tmp_path / "cache")
    assert proc.stdout.readline() == "go\n"
    time.sleep(INTERRUPT_CASES[case][3])
    sent = time.monotonic()
    proc.send_signal(signal.SIGINT)
    out = finish(proc, timeout=120)
    lines = out.split()
    assert "interrupted" in lines, out
    latency = float(lines[lines.index("interrupted") + 1]) - sent
    assert latency < 1.0, f"KeyboardInterrupt came {latency:.3f} s after SIGINT"
    assert lines[-1] == "ok"


# A Ctrl-C that arrives while a basis is being stored. SIGUSR1 stands for Ctrl-C: it is sent from
# a SIGALRM handler (1 ms timer), which runs whenever the call asks the host about signals, once
# the store has reached the moment under test:
# - "before the commit": this process's connection holds the write lock, which a second
#   connection cannot take, and the row is not yet visible to others;
# - "while its pages are written": the same, and the write-ahead log holds less than half of the
#   blob, so SQLite is inside the statement that writes it;
# - "in the checkpoint": the row is committed, and the database file holds less than half of it,
#   so the checkpoint that copies it there is under way.
# Before the commit, the store rolls back; after it, the row stays. Either way the call raises
# KeyboardInterrupt, and the file stays sound.
STORE_INTERRUPT_CHILD = """
    import signal
    spins, moment = eval(sys.argv[1]), sys.argv[2]
    db_path = os.path.join(os.environ["ZELQUA_CACHE_PATH"], "cgbasis.db")
    zelqua.canonical_basis(spec([1, 1, 2]))  # the file exists
    probe = sqlite3.connect(db_path, timeout=0, isolation_level=None)
    k = key(spins)
    half_blob = 16 << 20  # the 9-edge blob is 36.5 MB

    def size(path):
        return os.stat(path).st_size if os.path.exists(path) else 0

    def committed():
        return probe.execute("SELECT 1 FROM cgbasis WHERE spins = ?", (k,)).fetchone() is not None

    def storing():
        try:
            probe.execute("BEGIN IMMEDIATE")
        except sqlite3.OperationalError:  # the write lock is held: by the store under way
            return not committed()
        probe.execute("ROLLBACK")
        return False

    def reached():
        if moment == "before the commit":
            return storing()
        if moment == "while its pages are written":
            return size(db_path + "-wal") < half_blob and storing()
        return size(db_path) < half_blob and committed()

    seen, sent, inside = [], [], []
    def on_alarm(signum, frame):
        if inside or sent:  # the next alarm, while this handler runs; or already sent
            return
        inside.append(True)
        try:
            if reached():
                sent.append(True)
                os.kill(os.getpid(), signal.SIGUSR1)
        finally:
            inside.clear()
    def on_interrupt(signum, frame):
        seen.append(True)
        raise KeyboardInterrupt
    signal.signal(signal.SIGALRM, on_alarm)
    signal.signal(signal.SIGUSR1, on_interrupt)
    stored_before = zelqua.cache_info()["rows_stored"]
    signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)
    try:
        zelqua.canonical_basis(spec(spins))
        outcome = "completed"
    except KeyboardInterrupt:
        outcome = "interrupted"
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0, 0)
    print(outcome, bool(seen), k in rows(),
          zelqua.cache_info()["rows_stored"] - stored_before, flush=True)
    assert probe.execute("PRAGMA integrity_check").fetchall() == [("ok",)]
    # The next request stores it, or reads it back.
    check_orthonormal(zelqua.canonical_basis(spec(spins)))
    assert k in rows()
"""


@pytest.mark.parametrize("spins, moment, stored", [
    ([2] * 7, "before the commit", False),
    ([2] * 9, "before the commit", False),
    ([2] * 9, "while its pages are written", False),
    ([2] * 9, "in the checkpoint", True),
], ids=["bound whole", "written in pieces", "inside SQLite's write", "after the commit"])
def test_an_interrupt_during_a_store_rolls_back_before_the_commit(tmp_path, spins, moment,
                                                                   stored):
    proc = run_child(STORE_INTERRUPT_CHILD, tmp_path / "cache", repr(spins), moment)
    assert finish(proc, timeout=120).split() == [
        "interrupted", "True", str(stored), str(int(stored))]


THREAD_CHILD = """
    import threading
    outcome, done = [], threading.Event()
    def work():
        for _ in range(5):
            try:  # refused by the configuration limit after the whole enumeration
                CGSpec.from_edges([Edge.incoming(Spin(0))] * 50000 +
                                  [Edge.incoming(Spin(2))] * 12)
            except ValueError:
                outcome.append("refused")
        done.set()
    worker = threading.Thread(target=work)
    print("go", flush=True)
    try:  # (an event, not join: an interrupted join may give up on a thread still running)
        worker.start()
        done.wait()
    except KeyboardInterrupt:
        done.wait()
        print("main interrupted", *outcome, flush=True)
"""


def test_ctrl_c_leaves_a_call_on_another_thread_alone(tmp_path):
    """Only the main thread handles signals: a worker's call runs to its own end, and the
    interrupt reaches the main thread."""
    proc = run_child(THREAD_CHILD, tmp_path / "cache")
    assert proc.stdout.readline() == "go\n"
    time.sleep(0.3)
    proc.send_signal(signal.SIGINT)
    assert finish(proc, timeout=120).split() == ["main", "interrupted"] + ["refused"] * 5


REENTRANT_CHILD = """
    import signal
    small = spec([1, 1, 2])
    expected = zelqua.canonical_basis(small)
    expected_r = digest(zelqua.compute_rsymbol(small, [1, 0, 2])[0])
    inner = []
    def handler(signum, frame):  # runs at the outer call's cancellation polls
        skipped = zelqua.cache_info()["reads_skipped"]
        same = (digest(zelqua.canonical_basis(small)) == digest(expected) and
                digest(zelqua.compute_rsymbol(small, [1, 0, 2])[0]) == expected_r)
        inner.append((same, zelqua.cache_info()["reads_skipped"] > skipped))
    signal.signal(signal.SIGALRM, handler)
    big = [2] * 9  # a 36 MiB blob: encoded and written in pieces, polling inside the cache lock
    for attempt in range(5):
        with sqlite3.connect(os.path.join(os.environ["ZELQUA_CACHE_PATH"], "cgbasis.db")) as db:
            db.execute("DELETE FROM cgbasis WHERE spins = ?", (key(big),))
        stored_before = zelqua.cache_info()["rows_stored"]
        signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)
        try:
            basis = zelqua.canonical_basis(spec(big))
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0, 0)
        # The outer call stored its row; the inner calls stored nothing.
        assert zelqua.cache_info()["rows_stored"] == stored_before + 1
        if any(skipped for _, skipped in inner):
            break
    check_orthonormal(basis)
    assert digest(rows()[key(big)]) == digest(basis)
    assert set(rows()) == {key([1, 1, 2]), key(big)}
    print(all(same for same, _ in inner), any(skipped for _, skipped in inner),
          any(not skipped for _, skipped in inner), flush=True)
"""


def test_a_call_from_a_signal_handler_during_a_cache_operation_computes_its_result(tmp_path):
    """A Python signal handler runs at the cancellation polls, some of them inside the cache's
    lock. A call from it made there neither reads nor stores (its own thread holds the lock): it
    computes, returns the right result and counts a skipped read. Calls outside the lock use the
    cache as usual, and the outer call completes and stores its row."""
    proc = run_child(REENTRANT_CHILD, tmp_path / "cache")
    assert finish(proc, timeout=120).split() == ["True", "True", "True"]


# ------------------------------------------------------------------------------------------
# Out of memory

# The address-space limit is set a chosen amount above the process's current size, so that
# the first allocation that does not fit lands in a chosen step of the request. With NumPy and
# the cache connection already loaded, and large blocks always mapped on their own (fixed mmap
# threshold), a request for a basis of S bytes runs out of memory in the build below about S,
# in the NPY encoding from there to 2 S, and in the store (SQLite's out of memory, a cache
# error) from 2 S to about 3 S. For a cached row, SQLite's read fails below S and the decoding
# below 2 S. Three-edge bases of spins (j, j, 2j) hold two S arrays when their coefficients
# start entering the memo table, whose growth fails just above 2 S. After every failure the
# process serves a cached basis, a fresh one, and the failed request itself, bit-identical to
# a reference from an unlimited process.
MEMORY_CHILD = """
    import resource
    mode = sys.argv[1]
    plan = eval(sys.argv[2])  # [(spins, extra address space in bytes)]
    references = eval(sys.argv[3])  # {tuple(spins): digest}
    root = os.environ["ZELQUA_CACHE_PATH"]

    def vm_size():
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("VmSize:"):
                    return int(line.split()[1]) * 1024

    tiny = spec([1, 1])
    failures = 0
    for attempt, (spins, extra) in enumerate(plan):
        big = spec(spins)
        if mode == "cold":  # a cache of its own, so the request builds, encodes and stores
            os.environ["ZELQUA_CACHE_PATH"] = os.path.join(root, str(attempt))
        zelqua.canonical_basis(tiny)  # opens the connection, stores a small row
        if mode == "warm":
            zelqua.canonical_basis(big)  # the row to decode
            # A commit by another connection: the request must then read the row through SQL
            # and decode it, instead of being served from memory.
            # (A write that changes nothing commits no page, so it would not count.)
            with sqlite3.connect(os.path.join(root, "cgbasis.db")) as other:
                other.execute("CREATE TABLE IF NOT EXISTS other_program (n)")
                other.execute("INSERT INTO other_program VALUES (?)", (attempt,))
            other.close()
        resource.setrlimit(resource.RLIMIT_AS, (vm_size() + extra, resource.RLIM_INFINITY))
        try:
            zelqua.canonical_basis(big)
        except MemoryError:
            failures += 1
        except RuntimeError as e:  # SQLite's own out of memory, in the store or the read
            assert str(e).startswith("Cache error: ") and str(e).endswith("out of memory"), e
            failures += 1
        finally:
            resource.setrlimit(resource.RLIMIT_AS,
                               (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        check_orthonormal(zelqua.canonical_basis(tiny))
        check_orthonormal(zelqua.canonical_basis(spec([2 * attempt + 1, 2 * attempt + 1, 2])))
        assert digest(zelqua.canonical_basis(big)) == references[tuple(spins)], (spins, extra)
        stored = rows()
        assert digest(stored[key(spins)]) == references[tuple(spins)], (spins, extra)
    print(failures, len(plan), flush=True)
"""

REFERENCE_CHILD = """
    for spins in eval(sys.argv[1]):
        print(repr(tuple(spins)), digest(zelqua.canonical_basis(spec(spins))))
"""

MiB = 2**20
SIX_SPIN_2 = [4] * 6
S_SIX_SPIN_2 = 5**6 * 65 * 8
MEMO_SPINS = [[j, j, 2 * j] for j in range(100, 122, 2)]


def memory_plans():
    s = S_SIX_SPIN_2
    return {
        "build_encode_store": ("cold", [(SIX_SPIN_2, int(f * s)) for f in
                                        (0.25, 0.75, 1.05, 1.25, 1.5, 1.75, 1.95, 2.05, 2.25,
                                         2.5, 3.0, 4.0)]),
        "decode": ("warm", [(SIX_SPIN_2, int(f * s)) for f in (0.25, 0.75, 1.25, 1.75, 2.5)]),
        # one spin list per attempt, so every attempt meets the memo table cold
        "memo_insert": ("cold", [(spins, 2 * (j + 1) ** 2 * (2 * j + 1) * 8 + offset)
                                 for (j, _, _), spins, offset in
                                 zip(MEMO_SPINS, MEMO_SPINS,
                                     range(-MiB // 4, MiB, MiB // 8))]),
    }


@pytest.fixture(scope="module")
def references(tmp_path_factory):
    """Digests of every basis the memory tests request, from an unlimited process."""
    spin_lists = [SIX_SPIN_2] + MEMO_SPINS
    out = finish(run_child(REFERENCE_CHILD, tmp_path_factory.mktemp("ref"), repr(spin_lists)))
    return dict(line.rsplit(" ", 1) for line in out.splitlines())


# AddressSanitizer reserves terabytes of address space for its shadow memory and then fails
# itself under any address-space limit, so these limits cannot be set in a sanitized process.
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")


@pytest.mark.skipif(UNDER_ASAN, reason="an address-space limit cannot be set under ASan")
@pytest.mark.parametrize("stage", ["build_encode_store", "decode", "memo_insert"])
def test_memory_errors_leave_the_process_serving(tmp_path, references, stage):
    mode, plan = memory_plans()[stage]
    refs = {eval(k): v for k, v in references.items()}
    proc = run_child(MEMORY_CHILD, tmp_path / "cache", mode, repr(plan), repr(refs),
                     MALLOC_MMAP_THRESHOLD_="131072", MALLOC_ARENA_MAX="1")
    failures, attempts = map(int, finish(proc).split())
    assert failures > 0, "no attempt ran out of memory: the limits no longer bite"


# A thread's first call touches the module's thread-local data, and its first C++ exception the
# runtime's per-thread exception data. Allocated lazily, either makes glibc abort the process
# (exit 127, "cannot allocate memory for thread-local data") when memory is short. Here the heap
# is filled up to an address-space limit, a little is given back, and a new thread makes its
# first calls: each must succeed or raise MemoryError. Starting the thread may fail by itself
# at the tightest limits; the thread is started raw, so that such a failure cannot hang.
FIRST_TOUCH_CHILD = """
    import _thread, resource
    extra = int(sys.argv[1])
    CHUNK = 64 * 1024

    def vm_size():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")

    small, big = spec([2, 2, 2]), spec([4] * 6)
    zelqua.canonical_basis(small)  # connection open, NumPy loaded, both in the main thread
    _thread.stack_size(256 * 1024)

    def first_calls(out, done):
        try:
            for name, call in (
                    ("spin", lambda: zelqua.Spin(2)),
                    ("basis", lambda: zelqua.canonical_basis(small)),
                    ("xsymbol", lambda: zelqua.compute_xsymbol(small, small, Contraction([2], [0]))),
                    ("big", lambda: zelqua.canonical_basis(big))):  # bad_alloc: an exception
                try:
                    call()
                    out.append(name + ":ok")
                except MemoryError:
                    out.append(name + ":MemoryError")
        finally:
            done.release()

    for slack in (0, 64 * 1024, 256 * 1024, 1024 * 1024, 4096 * 1024):
        out, ballast, done = [], [], _thread.allocate_lock()
        done.acquire()
        resource.setrlimit(resource.RLIMIT_AS, (vm_size() + extra, resource.RLIM_INFINITY))
        try:
            try:
                while True:
                    ballast.append(bytearray(CHUNK))
            except MemoryError:
                pass
            del ballast[len(ballast) - min(slack // CHUNK, len(ballast)):]
            try:
                _thread.start_new_thread(first_calls, (out, done))
                if not done.acquire(timeout=60):
                    out.append("thread:stuck")
            except (RuntimeError, MemoryError):
                out.append("thread:not-started")
        finally:
            ballast.clear()
            resource.setrlimit(resource.RLIMIT_AS,
                               (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        print(" ".join(out) or "thread:silent", flush=True)
    check_orthonormal(zelqua.canonical_basis(big))
"""


@pytest.mark.skipif(UNDER_ASAN, reason="an address-space limit cannot be set under ASan")
@pytest.mark.parametrize("extra_kib", [256, 1024, 4096, 16384])
def test_a_new_threads_first_calls_near_the_memory_limit_never_abort(tmp_path, extra_kib):
    proc = run_child(FIRST_TOUCH_CHILD, tmp_path / "cache", str(extra_kib * 1024))
    outcomes = [o for line in finish(proc, timeout=300).splitlines() for o in line.split()]
    allowed = {"thread:not-started"} | {f"{name}:{result}" for name in
                                        ("spin", "basis", "xsymbol", "big")
                                        for result in ("ok", "MemoryError")}
    assert set(outcomes) <= allowed, outcomes
    assert "big:MemoryError" in outcomes, "no thread ran out of memory: the limit no longer bites"


# ------------------------------------------------------------------------------------------
# The NumPy import

NUMPY_CHILD = """
    import sys
    sys.path.insert(0, sys.argv[1])  # the fake numpy package comes first
    for name in [m for m in sys.modules if m == "numpy" or m.startswith("numpy.")]:
        del sys.modules[name]
    half = zelqua.Spin(1)
    s = zelqua.CGSpec.from_edges([zelqua.Edge.incoming(half), zelqua.Edge.outgoing(half)])
    try:
        zelqua.canonical_basis(s)
    except BaseException as exc:
        print(type(exc).__name__, str(exc).splitlines()[0] if str(exc) else "")
"""

FAKE_NUMPY = {
    "KeyboardInterrupt": ("raise KeyboardInterrupt", "KeyboardInterrupt"),
    "MemoryError": ("raise MemoryError('numpy start-up')", "MemoryError numpy start-up"),
    "SystemExit": ("raise SystemExit(7)", "SystemExit 7"),
    "not found": ("raise ModuleNotFoundError(\"No module named 'numpy._core'\")",
                  "InternalFailure NumPy is required to return arrays but could not be imported: "
                  "No module named 'numpy._core'"),
    "broken extension": ("raise ImportError('libopenblas.so: cannot open shared object file')",
                         "InternalFailure NumPy is required to return arrays but could not be "
                         "imported: libopenblas.so: cannot open shared object file"),
    "no C API": ("", "InternalFailure NumPy is required to return arrays but could not be "
                     "imported"),
}


@pytest.mark.parametrize("case", sorted(FAKE_NUMPY))
def test_numpy_import_failures(tmp_path, case):
    """Only a NumPy that cannot be found or loaded is the internal failure; whatever else the
    import raises (an interrupt above all) reaches the caller as itself."""
    body, expected = FAKE_NUMPY[case]
    package = tmp_path / "fake" / "numpy"
    package.mkdir(parents=True)
    (package / "__init__.py").write_text(body + "\n")
    # The fake numpy is imported by zelqua only, never by the prelude, so start without it.
    script = NUMPY_CHILD
    proc = subprocess.run(
        [sys.executable, "-c", PRELUDE.replace("import numpy as np", "") + textwrap.dedent(script),
         str(tmp_path / "fake")],
        capture_output=True, text=True,
        env={**os.environ, "ZELQUA_CACHE_PATH": str(tmp_path / "cache")})
    assert proc.stdout.strip().startswith(expected), (proc.stdout, proc.stderr)
