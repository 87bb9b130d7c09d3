"""The module object: docstring, registration order, class-object properties, exports."""
import os
import shutil
import subprocess
import sys
import weakref

import pytest

import zelqua

MODULE_DOC = """\
Zelqua: SU(2) X-symbols for Tensor Networks

A library for computing SU(2) X-symbols (recoupling coefficients) for
arbitrary tensor network contractions using left-associative fusion trees.

Features
--------
- Compute X-symbols for arbitrary tensor network contractions
- Compute R-symbols for tensor edge permutations
- Automatic caching of computed basis data using SQLite
- Thread-safe database connection management
- Real-valued Condon-Shortley convention for CG coefficients

Configuration
-------------
Set the ZELQUA_CACHE_PATH environment variable to specify the cache
directory. All cache databases will be stored in this directory:
- cgbasis.db (canonical basis cache)
Default directory: .zelqua/

Examples
--------
>>> import zelqua
>>> # Create spins
>>> j_half = zelqua.Spin(1)  # j=1/2
>>> j1 = zelqua.Spin(2)      # j=1
>>>
>>> # Create edges
>>> edges_a = [
...     zelqua.Edge.incoming(j_half),
...     zelqua.Edge.incoming(j_half),
...     zelqua.Edge.outgoing(j1)
... ]
>>> spec_a = zelqua.CGSpec.from_edges(edges_a)
>>> spec_b = zelqua.CGSpec.from_edges([
...     zelqua.Edge.incoming(j1),
...     zelqua.Edge.outgoing(j_half),
...     zelqua.Edge.outgoing(j_half)
... ])
>>>
>>> # Compute X-symbol
>>> contraction = zelqua.Contraction([2], [0])
>>> x_array, spec_c = zelqua.compute_xsymbol(spec_a, spec_b, contraction)"""

ALL = ["Direction", "Spin", "Edge", "CGSpec", "Contraction",
       "compute_xsymbol", "compute_rsymbol", "canonical_basis", "fs_phase_for_spin",
       "compute_conjugate"]

CLASS_NAMES = ["Direction", "Spin", "Edge", "CGSpec", "Contraction"]


def sample(name):
    """One instance of each class."""
    return {
        "Direction": lambda: zelqua.Direction.incoming(),
        "Spin": lambda: zelqua.Spin(1),
        "Edge": lambda: zelqua.Edge.outgoing(zelqua.Spin(2)),
        "CGSpec": lambda: zelqua.CGSpec.from_edges([zelqua.Edge.incoming(zelqua.Spin(1))] * 2),
        "Contraction": lambda: zelqua.Contraction([0], [1]),
    }[name]()


def test_module_docstring():
    assert zelqua.__doc__ == MODULE_DOC
    assert len(zelqua.__doc__.split("\n")) == 43
    assert not zelqua.__doc__.endswith("\n")


def test_all_lists_classes_then_functions_in_registration_order():
    assert zelqua.__all__ == ALL
    assert type(zelqua.__all__) is list
    for name in ALL:
        assert getattr(zelqua, name) is not None


def test_star_import_gives_exactly_the_public_names():
    namespace = {}
    exec("from zelqua import *", namespace)
    namespace.pop("__builtins__")
    assert sorted(namespace) == sorted(ALL)


@pytest.mark.parametrize("name", CLASS_NAMES)
def test_class_object_identity(name):
    cls = getattr(zelqua, name)
    assert cls.__module__ == "builtins"
    assert cls.__name__ == name
    assert cls.__qualname__ == name
    assert repr(cls) == f"<class 'builtins.{name}'>"
    assert cls.__bases__ == (object,)
    assert type(cls) is type


@pytest.mark.parametrize("name", CLASS_NAMES)
def test_class_cannot_be_subclassed(name):
    cls = getattr(zelqua, name)
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


@pytest.mark.parametrize("name", CLASS_NAMES)
def test_instances_have_no_dict_and_no_weakrefs(name):
    obj = sample(name)
    assert not hasattr(obj, "__dict__")
    with pytest.raises(AttributeError):
        obj.extra = 1
    with pytest.raises(TypeError):
        weakref.ref(obj)


@pytest.mark.parametrize("name, attr", [
    ("Spin", "value"), ("Direction", "sign"), ("Edge", "j"), ("Edge", "dir"),
    ("Edge", "is_incoming"), ("Contraction", "axes_a"), ("Contraction", "axes_b"),
    ("CGSpec", "edges"), ("CGSpec", "num_external"),
])
def test_members_cannot_be_assigned_or_deleted(name, attr):
    obj = sample(name)
    before = repr(obj)
    with pytest.raises(AttributeError):
        setattr(obj, attr, 0)
    with pytest.raises(AttributeError):
        delattr(obj, attr)
    assert repr(obj) == before


@pytest.mark.parametrize("name", ["Direction", "Edge", "CGSpec"])
def test_classes_without_constructor_refuse_instantiation(name):
    cls = getattr(zelqua, name)
    with pytest.raises(TypeError, match=rf"cannot create 'builtins\.{name}' instances"):
        cls()
    with pytest.raises(TypeError):
        cls(1)
    with pytest.raises(TypeError):
        cls.__new__(cls)


def test_classes_with_constructor_instantiate():
    assert isinstance(zelqua.Spin(1), zelqua.Spin)
    assert isinstance(zelqua.Contraction([], []), zelqua.Contraction)


@pytest.mark.parametrize("name", ["fs_phase_for_spin", "compute_conjugate"])
def test_functions_are_builtins_bound_to_the_module(name):
    f = getattr(zelqua, name)
    assert type(f).__name__ == "builtin_function_or_method"
    assert f.__module__ == "zelqua"
    assert f.__self__ is zelqua
    assert f.__name__ == name


def run_python(code):
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                            env=dict(os.environ), timeout=120)
    assert result.returncode == 0, result.stderr
    return result.stdout


def test_reload_keeps_class_objects():
    out = run_python(
        "import importlib, zelqua\n"
        "classes = [zelqua.Direction, zelqua.Spin, zelqua.Edge, zelqua.CGSpec, zelqua.Contraction]\n"
        "spin = zelqua.Spin(3)\n"
        "m = importlib.reload(zelqua)\n"
        "assert m is zelqua\n"
        "assert all(a is b for a, b in zip(classes, [zelqua.Direction, zelqua.Spin, zelqua.Edge, zelqua.CGSpec, zelqua.Contraction]))\n"
        "assert isinstance(spin, zelqua.Spin)\n"
        "assert zelqua.compute_conjugate.__self__ is zelqua\n"
        "assert zelqua.__all__ == %r\n"
        "assert zelqua.Spin(3) == spin\n"
        "print('ok')\n" % ALL)
    assert out == "ok\n"


def test_fresh_import_after_removal_shares_class_objects():
    out = run_python(
        "import sys, zelqua\n"
        "first = zelqua\n"
        "edge = first.Edge.incoming(first.Spin(1))\n"
        "del sys.modules['zelqua']\n"
        "import zelqua as second\n"
        "assert second is not first\n"
        "for name in ['Direction', 'Spin', 'Edge', 'CGSpec', 'Contraction']:\n"
        "    assert getattr(second, name) is getattr(first, name), name\n"
        "assert isinstance(edge, second.Edge)\n"
        "assert second.__all__ == first.__all__\n"
        "assert second.fs_phase_for_spin.__self__ is second\n"
        "print('ok')\n")
    assert out == "ok\n"


def test_import_works_without_numpy():
    # Importing and using the non-array members must not need NumPy.
    out = run_python(
        "import sys\n"
        "sys.modules['numpy'] = None\n"
        "import zelqua\n"
        "s = zelqua.CGSpec.from_edges([zelqua.Edge.incoming(zelqua.Spin(1))] * 2)\n"
        "print(zelqua.compute_conjugate(s)[0], zelqua.fs_phase_for_spin(zelqua.Spin(1)))\n")
    assert out == "-1.0 -1.0\n"


@pytest.mark.skipif(shutil.which("nm") is None, reason="nm not available")
def test_only_the_init_function_is_exported():
    result = subprocess.run(["nm", "-D", "--defined-only", zelqua.__file__],
                            capture_output=True, text=True, check=True)
    names = [line.split()[-1] for line in result.stdout.splitlines() if line.strip()]
    assert names == ["PyInit_zelqua"]


def test_version_is_the_package_version():
    import importlib.metadata
    import pathlib
    import tomllib

    pyproject = pathlib.Path(__file__).resolve().parent.parent / "pyproject.toml"
    declared = tomllib.loads(pyproject.read_text())["project"]["version"]
    assert zelqua.__version__ == declared
    assert "__version__" not in zelqua.__all__
    try:
        dist = importlib.metadata.distribution("zelqua")
    except importlib.metadata.PackageNotFoundError:
        return
    if any(pathlib.Path(dist.locate_file(f)).resolve() == pathlib.Path(zelqua.__file__).resolve()
           for f in dist.files or ()):
        assert dist.version == zelqua.__version__  # the installed copy's own metadata
