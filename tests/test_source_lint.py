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
