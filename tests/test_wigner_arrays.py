"""Wigner symbols and clebsch_gordan with array arguments: each element bit-equal to the scalar
call, broadcasting, the kinds of arguments accepted, the errors, and the interpreter lock."""
import fractions
import os
import random
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import zelqua
from symbols_support import admissible_3j, admissible_6j, admissible_9j


def admissible_cg(rng, top):
    j1, j2, j3, m1, m2, m3 = admissible_3j(rng, top)
    return (j1, m1, j2, m2, j3, -m3)


def anything(rng, arity, spins, top):
    """Arguments that mostly fail a selection rule or name no state (exact zeros)."""
    return tuple(rng.randint(0, top) if i < spins else rng.randint(-top, top)
                 for i in range(arity))


# name: (function, arity, leading spin arguments (cg: every other one), admissible generator)
FUNCTIONS = {
    "wigner_3j": (zelqua.wigner_3j, 6, 3, admissible_3j),
    "wigner_6j": (zelqua.wigner_6j, 6, 6, admissible_6j),
    "wigner_9j": (zelqua.wigner_9j, 9, 9, admissible_9j),
    "clebsch_gordan": (zelqua.clebsch_gordan, 6, None, admissible_cg),
}


def seeded_table(name, count, seed):
    fn, arity, spins, gen = FUNCTIONS[name]
    rng = random.Random(seed)
    top = 16 if name == "wigner_9j" else 60
    rows = [gen(rng, top) for _ in range(count)]
    if spins is not None:
        rows += [anything(rng, arity, spins, 12) for _ in range(count // 4)]
    else:
        rows += [tuple(abs(v) if i % 2 == 0 else v for i, v in enumerate(anything(rng, 6, 0, 12)))
                 for _ in range(count // 4)]
    return fn, np.array(rows, dtype=np.int64)


def bits(values):
    return np.asarray(values, dtype=np.float64).view(np.uint64)


@pytest.mark.parametrize("name", sorted(FUNCTIONS))
@pytest.mark.parametrize("dtype", ["int8", "int16", "int32", "int64", ">i4", "uint8", "uint64"])
def test_each_element_is_the_scalar_calls_bits(name, dtype):
    fn, table = seeded_table(name, 300, seed=hash((name, dtype)) % 1000)
    if np.dtype(dtype).kind == "u":
        table = table[(table >= 0).all(axis=1)]   # unsigned arrays hold no negative m
    want = [fn(*map(int, row)) for row in table]
    columns = [table[:, i].astype(dtype) for i in range(table.shape[1])]
    got = fn(*columns)
    assert got.dtype == np.float64 and got.shape == (len(table),)
    np.testing.assert_array_equal(bits(got), bits(want))
    # Non-contiguous views and a Fortran-ordered 2-d layout give the same elements.
    strided = fn(*[np.repeat(c, 2)[::2] for c in columns])
    np.testing.assert_array_equal(bits(strided), bits(want))
    square = len(table) // 10 * 10
    grid = [np.asfortranarray(c[:square].reshape(10, -1)) for c in columns]
    np.testing.assert_array_equal(bits(fn(*grid)), bits(want[:square]).reshape(10, -1))


@pytest.mark.parametrize("name", sorted(FUNCTIONS))
def test_broadcasting_matches_numpy_and_the_scalar_calls(name):
    fn, table = seeded_table(name, 24, seed=7)
    arity = table.shape[1]
    # Argument 0 varies along axis 0, argument 1 along axis 1, the rest are scalars or 0-d.
    a0 = table[:6, 0].reshape(6, 1)
    a1 = table[:4, 1].reshape(1, 4)
    rest = [int(table[0, i]) if i % 2 else np.array(table[0, i]) for i in range(2, arity)]
    got = fn(a0, a1, *rest)
    assert got.shape == np.broadcast_shapes(a0.shape, a1.shape) == (6, 4)
    for i in range(6):
        for k in range(4):
            want = fn(int(a0[i, 0]), int(a1[0, k]), *map(int, rest))
            assert bits(got[i, k]) == bits(want)


@pytest.mark.parametrize("shapes, result", [
    ([(), ()], ()),                 # 0-d arrays: a 0-d array
    ([(0,), ()], (0,)),             # empty
    ([(3, 0), (1,)], (3, 0)),
    ([(2, 1, 3), (4, 1)], (2, 4, 3)),
    ([(1,), (5,)], (5,)),
])
def test_result_shapes(shapes, result):
    args = [np.full(s, 2, dtype=np.int32) for s in shapes] + [2] * 4
    out = zelqua.wigner_6j(*args)
    assert isinstance(out, np.ndarray) and out.dtype == np.float64 and out.shape == result
    assert (out == 1 / 6).all()


def test_lists_and_tuples_are_arrays_and_scalars_give_a_float():
    assert zelqua.wigner_6j([2, 4], (2, 2), 2, 2, 2, 2).tolist() == [
        zelqua.wigner_6j(2, 2, 2, 2, 2, 2), zelqua.wigner_6j(4, 2, 2, 2, 2, 2)]
    assert zelqua.wigner_6j([], 2, 2, 2, 2, 2).shape == (0,)   # [] is float64 to NumPy
    for args in [(2, 2, 2, 2, 2, 2), (np.int64(2), np.uint8(2), np.int16(2), 2, True * 2, 2)]:
        out = zelqua.wigner_6j(*args)
        assert type(out) is float and out == 1 / 6
    # Python ints beyond 64 bits inside a list are checked one by one.
    with pytest.raises(ValueError, match=r"argument 'tj2' at index \(1,\): 3\d+ is beyond the 32-bit"):
        zelqua.wigner_6j(2, [2, 3 * 2**70], 2, 2, 2, 2)


HINT = "spins are given doubled, as integers"


@pytest.mark.parametrize("name", sorted(FUNCTIONS))
@pytest.mark.parametrize("bad, error, pattern", [
    (0.5, TypeError, HINT),
    (1.0, TypeError, HINT),
    (fractions.Fraction(1, 2), TypeError, HINT),
    (np.array([1.0, 2.0]), TypeError, "got dtype float64; " + HINT),
    ([0.5, 1.5], TypeError, "got dtype float64; " + HINT),
    (np.array([True]), TypeError, "expected an integer array, got dtype bool"),
    (np.array(["2"]), TypeError, "expected an integer array"),
    ("2", TypeError, "expected an int, got str"),
    (2**31, ValueError, "2147483648 is beyond the 32-bit range of doubled spins"),
    (2**80, ValueError, "beyond the 32-bit range"),
    (np.array([2, 2**32], dtype=np.uint64), ValueError,
     r"at index \(1,\): 4294967296 is beyond the 32-bit range"),
    (np.array([2**63 + 5], dtype=np.uint64), ValueError, "9223372036854775813 is beyond"),
    (np.array([[2, 2], [2, -2]]), ValueError, r"Invalid spin value: -2 \(argument '\w+' at index \(1, 1\)\)"),
    (np.array([2, 4, -6], dtype=np.int32), ValueError,
     r"Invalid spin value: -6 \(argument '\w+' at index \(2,\)\)"),
    (-2, ValueError, r"^Invalid spin value: -2$"),
    (-(2**40), ValueError, r"^Invalid spin value: -1099511627776$"),
])
def test_errors_name_the_argument_and_say_what_to_pass(name, bad, error, pattern):
    fn, arity, _, _ = FUNCTIONS[name]
    args = [2, 0, 2, 0, 2, 0] if name == "clebsch_gordan" else [2] * arity
    args[0] = bad                                   # a spin in every function
    with pytest.raises(error, match=pattern):
        fn(*args)


def test_magnetic_numbers_beyond_32_bits_are_value_errors_too():
    with pytest.raises(ValueError, match="32-bit range of doubled magnetic numbers"):
        zelqua.wigner_3j(2, 2, 2, np.array([2**31]), 0, 0)
    with pytest.raises(TypeError, match=r"argument 'm1': .*magnetic numbers are given doubled"):
        zelqua.clebsch_gordan(1, 0.5, 1, -1, 0, 0)


def test_shapes_that_do_not_broadcast_are_a_value_error():
    with pytest.raises(ValueError, match=r"wigner_9j\(\): shapes do not broadcast together: "
                                         r"argument 'tj1' has shape \(2,\), argument 'tj4' has shape \(3,\)"):
        zelqua.wigner_9j([2, 2], 2, 2, [2, 2, 2], 2, 2, 2, 2, 2)
    with pytest.raises(ValueError, match="do not broadcast"):
        zelqua.clebsch_gordan(np.zeros((2, 3), int), 0, np.zeros((3, 2), int), 0, 0, 0)


def test_the_first_element_beyond_the_work_budget_is_reported():
    big = 400_000
    with pytest.raises(ValueError, match=r"exceeds its work budget \(element \(2,\)\)"):
        column = np.array([2, 2, big, big])
        zelqua.wigner_6j(*[column] * 6)
    with pytest.raises(ValueError, match=r"j1=9000, j2=9000, j=9000 \(doubled\) \(element \(1, 0\)\)"):
        zelqua.clebsch_gordan([[2], [9000]], 0, 9000, 0, 9000, 0)


def test_distinct_symbols_evaluated_by_worker_threads_match_a_fresh_process():
    # Enough distinct symbols that the call hands them to its worker threads; the reference is
    # the scalar calls of another process, whose memo holds none of them.
    rng = random.Random(2026)
    table = np.array(sorted({admissible_6j(rng, 40) for _ in range(30000)}), dtype=np.int32)
    script = textwrap.dedent("""
        import sys, numpy as np, zelqua
        t = np.load(sys.argv[1])
        np.save(sys.argv[2], np.array([zelqua.wigner_6j(*map(int, r)) for r in t]))
    """)
    import tempfile
    with tempfile.TemporaryDirectory() as tmp:
        np.save(os.path.join(tmp, "t.npy"), table)
        subprocess.run([sys.executable, "-c", script, os.path.join(tmp, "t.npy"),
                        os.path.join(tmp, "v.npy")], check=True)
        want = np.load(os.path.join(tmp, "v.npy"))
    got = zelqua.wigner_6j(*table.T)
    np.testing.assert_array_equal(bits(got), bits(want))


def test_another_thread_runs_while_an_array_is_evaluated():
    # Symbols of doubled spin 3000 take milliseconds each; a thread that only counts must get
    # the interpreter for most of the call.
    spins = np.arange(3000, 3000 + 2 * 400, 2)
    ticks, stop = [0], threading.Event()

    def count():
        while not stop.is_set():
            ticks[0] += 1

    counter = threading.Thread(target=count)
    counter.start()
    try:
        time.sleep(0.05)
        before = ticks[0]
        start = time.monotonic()
        out = zelqua.wigner_6j(spins, 3000, 3000, 3000, 3000, 3000)
        elapsed = time.monotonic() - start
        during = ticks[0] - before
    finally:
        stop.set()
        counter.join()
    assert np.isfinite(out).all() and elapsed > 0.05
    # Held for the whole call, the lock would have let the counter run for a few switch
    # intervals at most.
    assert during > 1000, (during, elapsed)


def test_numpy_stays_unimported_for_scalar_calls():
    script = textwrap.dedent("""
        import sys
        import zelqua
        v = [zelqua.wigner_3j(1, 1, 0, 1, -1, 0), zelqua.wigner_6j(2, 2, 2, 2, 2, 2),
             zelqua.wigner_9j(2, 2, 0, 2, 2, 0, 0, 0, 0), zelqua.clebsch_gordan(1, 1, 1, -1, 0, 0)]
        assert "numpy" not in sys.modules, "imported"
        try:
            zelqua.wigner_6j(0.5, 2, 2, 2, 2, 2)
        except TypeError as e:
            assert "doubled" in str(e)
        assert "numpy" not in sys.modules, "imported by an error"
        assert zelqua.wigner_6j([2], 2, 2, 2, 2, 2).tolist() == [1 / 6]
        assert "numpy" in sys.modules
        print("ok")
    """)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
    assert out.stdout.strip() == "ok", out.stderr


FORK_CHILD = textwrap.dedent("""
    import os, sys, threading, warnings
    import numpy as np, zelqua
    warnings.simplefilter("ignore", DeprecationWarning)   # fork() with threads running
    done = threading.Event()
    def evaluate():
        k = np.arange(2, 2 + 2 * 40000, 2) % 120
        while not done.is_set():
            zelqua.wigner_6j(k, k, 2, k, k, 2)
            zelqua.clebsch_gordan(k, 0, k, 0, 2, 0)
    worker = threading.Thread(target=evaluate)
    worker.start()
    statuses = []
    for i in range(40):
        pid = os.fork()
        if pid == 0:
            # The child takes every lock an evaluation takes: none may be held for ever.
            k = np.arange(0, 200, 2)
            zelqua.wigner_6j(k, k, 2, k, k, 2)
            zelqua.clebsch_gordan(k, 0, k, 0, 2, 0)
            os._exit(0 if zelqua.wigner_6j(2, 2, 2, 2, 2, 2) == 1 / 6 else 1)
        statuses.append(os.waitpid(pid, 0)[1])
    done.set()
    worker.join()
    print(statuses)
""")


# GCC 12's AddressSanitizer takes no lock of its allocator around fork(): a child forked while
# another thread of the parent is inside that allocator (starting a thread, say) waits for ever
# on the copied lock, whatever the program does. glibc's allocator is fork-safe.
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizer's allocator is not fork-safe")
def test_forking_while_another_thread_evaluates_an_array_leaves_the_child_working():
    out = subprocess.run([sys.executable, "-c", FORK_CHILD], capture_output=True, text=True,
                         timeout=300)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == str([0] * 40)
