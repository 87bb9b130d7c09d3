"""Reference counts in the binding layer are only touched by its owning-reference type."""
import pathlib
import re

BINDINGS = pathlib.Path(__file__).resolve().parent.parent / "src" / "bindings"
RAW = re.compile(r"\bPy_(X?DECREF|X?INCREF|CLEAR|SETREF|XSETREF)\s*\(")


def test_no_bare_reference_counting_outside_pyref():
    offenders = []
    for path in sorted(BINDINGS.glob("*.[ch]pp")):
        if path.name == "pyref.hpp":
            continue
        for number, line in enumerate(path.read_text().splitlines(), 1):
            if RAW.search(line):
                offenders.append(f"{path.name}:{number}: {line.strip()}")
    assert offenders == []


SOURCES = BINDINGS.parent
THREAD_LOCAL = re.compile(r"\b(thread_local|__thread)\b")


def test_every_thread_local_uses_the_initial_exec_model():
    # A module's dynamic TLS is allocated on a thread's first touch, and glibc aborts the process
    # when that fails; initial-exec variables live in the block reserved at load time.
    offenders = []
    for path in sorted(SOURCES.rglob("*.[ch]pp")):
        for number, line in enumerate(path.read_text().splitlines(), 1):
            code = line.split("//", 1)[0]
            if THREAD_LOCAL.search(code) and 'tls_model("initial-exec")' not in code:
                offenders.append(f"{path.relative_to(SOURCES)}:{number}: {line.strip()}")
    assert offenders == []
