"""Every example in the docstrings of the module and its members runs and prints what it shows."""
import doctest
import inspect

import pytest

import zelqua


def docstrings():
    """(name, text) of the module and of every member that documents itself with examples."""
    found = [("zelqua", zelqua.__doc__)]
    for name in sorted(vars(zelqua)):
        obj = getattr(zelqua, name)
        if name.startswith("__") or inspect.ismodule(obj):
            continue
        found.append((name, obj.__doc__))
        if inspect.isclass(obj):
            for member, value in sorted(vars(obj).items()):
                doc = getattr(value, "__doc__", None)
                if not isinstance(value, type) and isinstance(doc, str):
                    found.append((f"{name}.{member}", doc))
    return [(name, doc) for name, doc in found if doc and ">>>" in doc]


DOCSTRINGS = docstrings()


def test_examples_are_found():
    names = {name for name, _ in DOCSTRINGS}
    assert {"zelqua", "CGSpec", "canonical_basis", "compute_xsymbol", "Spin"} <= names


@pytest.mark.parametrize("name, text", DOCSTRINGS, ids=[name for name, _ in DOCSTRINGS])
def test_docstring_examples_run(name, text, cache_dir):
    test = doctest.DocTestParser().get_doctest(text, {}, name, None, 0)
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    failures = []
    runner.run(test, out=failures.append)
    assert runner.failures == 0, "".join(failures)
