"""A forked child starts the cache afresh: its own locks, connection and memory, its own figures,
whatever another thread of the parent was doing at the fork."""
import os
import subprocess
import sys
import textwrap

PRELUDE = textwrap.dedent("""
    import os, signal, sys, threading, time
    import zelqua
    from zelqua import CGSpec, Edge, Spin

    def spec(*spins):
        edges = [Edge.incoming(Spin(j)) for j in spins[:-1]] + [Edge.outgoing(Spin(spins[-1]))]
        return CGSpec.from_edges(edges)

    def in_child(body, limit=20):
        # The child dies of SIGALRM rather than hang; the parent reports its exit.
        pid = os.fork()
        if pid == 0:
            signal.signal(signal.SIGALRM, signal.SIG_DFL)
            signal.alarm(limit)
            try:
                body()
                code = 0
            except BaseException as e:
                print(repr(e), file=sys.stderr)
                code = 1
            os._exit(code)
        _, status = os.waitpid(pid, 0)
        return status
""")


def run(script, cache, timeout=300):
    proc = subprocess.run([sys.executable, "-c", PRELUDE + textwrap.dedent(script)],
                          capture_output=True, text=True, timeout=timeout,
                          env={**os.environ, "ZELQUA_CACHE_PATH": str(cache)})
    assert proc.returncode == 0, f"stdout:\n{proc.stdout}\nstderr:\n{proc.stderr}"
    return proc.stdout


def test_a_fork_while_another_thread_waits_with_the_connection_lock_never_hangs(tmp_path):
    # The main thread reads a large basis; its SIGALRM handler sleeps at a poll of that read, so
    # a second thread's call waits for the connection lock and, once it has it, for the
    # interpreter lock, which the main thread takes back and forks with. The child must not
    # wait for a lock whose holder it does not have.
    out = run("""
        big, small = spec(*[2] * 8, 2), spec(1, 1, 2)
        zelqua.canonical_basis(big)
        zelqua.canonical_basis(small)
        signal.signal(signal.SIGALRM, lambda *_: time.sleep(0.1))
        stop = threading.Event()

        def caller():
            while not stop.is_set():
                zelqua.canonical_basis(small)

        thread = threading.Thread(target=caller)
        thread.start()
        # A long switch interval keeps the waiting thread from taking the interpreter lock
        # between the main call's return and the fork, so that every round meets the race.
        sys.setswitchinterval(1.0)
        failed = 0
        try:
            for _ in range(4):
                zelqua.clear_memory()          # the large basis is read from the file again
                signal.setitimer(signal.ITIMER_REAL, 0.02)
                zelqua.canonical_basis(big); pid = os.fork()  # nothing in between
                if pid == 0:
                    signal.signal(signal.SIGALRM, signal.SIG_DFL)
                    signal.alarm(5)
                    zelqua.canonical_basis(small)
                    os._exit(0)
                failed += os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) != 0
        finally:
            stop.set()
            thread.join()
        print(failed)
    """, tmp_path / "cache")
    assert out.split() == ["0"]


COUNTS = ["memory_used", "basis_entries", "symbol_entries", "basis_hits", "basis_misses",
          "symbol_hits", "symbol_misses", "rows_stored", "stores_skipped", "reads_skipped"]


def test_cache_info_in_a_forked_child_describes_the_child(tmp_path):
    out = run(f"""
        a, b = spec(1, 1, 2), spec(2, 1, 1)
        for _ in range(2):
            zelqua.compute_xsymbol(a, b, zelqua.Contraction([2], [0]))
        parent = zelqua.cache_info()
        assert all(parent[k] > 0 for k in ("memory_used", "basis_entries", "symbol_entries",
                                           "symbol_hits", "rows_stored")), parent

        def child():
            fresh = zelqua.cache_info()
            assert [fresh[k] for k in {COUNTS!r}] == [0] * {len(COUNTS)}, fresh
            assert fresh["path"] == parent["path"]
            zelqua.compute_xsymbol(a, b, zelqua.Contraction([2], [0]))
            zelqua.compute_xsymbol(a, b, zelqua.Contraction([2], [0]))
            worked = zelqua.cache_info()
            assert worked["symbol_misses"] == 1 and worked["symbol_hits"] == 1, worked
            assert worked["basis_misses"] == 3 and worked["rows_stored"] == 0, worked

        print(os.waitstatus_to_exitcode(in_child(child)))
        after = zelqua.cache_info()
        assert after == parent, (after, parent)   # the child's work is not the parent's
    """, tmp_path / "cache")
    assert out.split() == ["0"]
