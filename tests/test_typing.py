"""The type stubs: mypy --strict and pyright accept a typed program over the whole interface and
flag wrong calls, and the stubs list exactly what the module holds."""
import ast
import inspect
import json
import operator
import os
import pathlib
import re
import shutil
import subprocess
import sys

import pytest

import zelqua

HERE = pathlib.Path(__file__).resolve().parent
SOURCE_STUB = HERE.parent / "stubs" / "zelqua" / "__init__.pyi"
OK, BAD = HERE / "typing" / "ok.py", HERE / "typing" / "bad.py"


def installed_stub():
    """The stubs installed beside the imported module, if it is an installed copy."""
    path = pathlib.Path(zelqua.__file__).resolve().parent / "zelqua" / "__init__.pyi"
    return path if path.is_file() else None


@pytest.fixture(scope="module")
def checker_env(tmp_path_factory):
    """Where the checkers find the stubs: the installed stub package when the module under test
    is an installed one, else the source tree's stubs, placed first on the search path (which
    also hides a stale copy that may be installed elsewhere)."""
    root = tmp_path_factory.mktemp("typing")
    stub = installed_stub()
    # The checkers load no extension: keep a sanitizer runtime the suite may preload away from them.
    env = {k: v for k, v in os.environ.items()
           if k not in ("MYPYPATH", "LD_PRELOAD", "PYTHONMALLOC", "ASAN_OPTIONS", "UBSAN_OPTIONS")}
    typings = root / "typings"
    typings.mkdir()
    if stub is None:
        shutil.copyfile(SOURCE_STUB, typings / "zelqua.pyi")
        env["MYPYPATH"] = str(typings)
        stub = SOURCE_STUB
    (root / "pyrightconfig.json").write_text(json.dumps({
        "typeCheckingMode": "strict", "pythonVersion": "3.11", "stubPath": str(typings)}))
    return {"root": root, "env": env, "stub": stub}


def marked_lines(path):
    return {n for n, line in enumerate(path.read_text().splitlines(), 1) if line.endswith("# error")}


def mypy(env, path):
    """(exit code, {line: message}) of mypy --strict on one file."""
    pytest.importorskip("mypy")  # the test extra installs it; a bare environment skips
    proc = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-error-summary", "--show-error-codes",
         "--cache-dir", str(env["root"] / "mypy-cache"), str(path)],
        env=env["env"], capture_output=True, text=True, timeout=600)
    errors = {}
    for line in proc.stdout.splitlines():
        m = re.match(r".*?:(\d+): error: (.*)", line)
        if m:
            errors.setdefault(int(m.group(1)), m.group(2))
    assert proc.returncode in (0, 1), proc.stdout + proc.stderr
    return proc.returncode, errors, proc.stdout


def pyright(env, path):
    """{line: message} of the errors pyright (strict) reports for one file."""
    pytest.importorskip("pyright")
    proc = subprocess.run(
        [sys.executable, "-m", "pyright", "--outputjson", "--pythonpath", sys.executable,
         "-p", str(env["root"] / "pyrightconfig.json"), str(path)],
        env=env["env"], capture_output=True, text=True, timeout=600)
    report = json.loads(proc.stdout)
    errors = {}
    for d in report["generalDiagnostics"]:
        if d["severity"] == "error":
            errors.setdefault(d["range"]["start"]["line"] + 1, d["message"])
    return errors


def test_mypy_strict_accepts_the_typed_program(checker_env):
    code, errors, out = mypy(checker_env, OK)
    assert (code, errors) == (0, {}), out


def test_mypy_flags_each_wrong_call(checker_env):
    code, errors, out = mypy(checker_env, BAD)
    assert code == 1
    assert set(errors) == marked_lines(BAD), out
    assert "import-not-found" not in out and "import-untyped" not in out


def test_mypy_strict_accepts_the_command(checker_env):
    import zelqua_cli

    # A copy of its own: checked where it is installed (inside a virtual environment in the
    # working tree, say), mypy would take site-packages for a source root and trip over the
    # modules beside the package.
    package = checker_env["root"] / "checked" / "zelqua_cli"
    shutil.copytree(pathlib.Path(zelqua_cli.__file__).parent, package,
                    ignore=shutil.ignore_patterns("__pycache__"))
    code, errors, out = mypy(checker_env, package)
    assert code == 0, out


def test_pyright_accepts_the_typed_program(checker_env):
    assert pyright(checker_env, OK) == {}


def test_pyright_flags_each_wrong_call(checker_env):
    errors = pyright(checker_env, BAD)
    assert set(errors) == marked_lines(BAD), errors


def test_the_typed_program_runs(cache_dir):
    subprocess.run([sys.executable, str(OK)], check=True, timeout=120)


# -------------------------------------------------------------------------- stubs cannot drift

def stub_tree(path):
    return ast.parse(path.read_text())


def decorators(node):
    return {d.id for d in node.decorator_list if isinstance(d, ast.Name)}


def parameters(node):
    args = node.args
    names = [a.arg for a in args.posonlyargs + args.args + args.kwonlyargs]
    return [n for n in names if n not in ("self", "cls")]


SAMPLES = {
    "Spin": zelqua.Spin(1),
    "Direction": zelqua.Direction.incoming(),
    "Edge": zelqua.Edge.incoming(zelqua.Spin(1)),
    "CGSpec": zelqua.CGSpec.from_edges([]),
    "Contraction": zelqua.Contraction([], []),
}
ORDERING = {"__lt__": operator.lt, "__le__": operator.le, "__gt__": operator.gt,
            "__ge__": operator.ge}


def runtime_members(cls):
    """The members a stub must declare: everything in the class's own namespace, except the
    bookkeeping entries and the ordering slots that only answer NotImplemented."""
    names = set(vars(cls)) - {"__doc__", "__module__"}
    sample = SAMPLES[cls.__name__]
    for name, op in ORDERING.items():
        try:
            op(sample, sample)
        except TypeError:
            names.discard(name)
    return names


def test_stub_module_names_are_the_public_names(checker_env):
    tree = stub_tree(checker_env["stub"])
    defined = {n.name for n in tree.body if isinstance(n, (ast.ClassDef, ast.FunctionDef))}
    public = {n for n in dir(zelqua) if not n.startswith("_")}
    assert defined == public
    all_node = next(n for n in tree.body if isinstance(n, ast.Assign)
                    and n.targets[0].id == "__all__")
    assert ast.literal_eval(all_node.value) == zelqua.__all__


def test_stub_classes_match_the_real_classes(checker_env):
    tree = stub_tree(checker_env["stub"])
    for node in (n for n in tree.body if isinstance(n, ast.ClassDef)):
        cls = getattr(zelqua, node.name)
        members = {f.name: f for f in node.body if isinstance(f, ast.FunctionDef)}
        assert set(members) == runtime_members(cls), node.name
        assert "final" in decorators(node), node.name
        for name, func in members.items():
            real = vars(cls)[name]
            kind = decorators(func)
            where = f"{node.name}.{name}"
            if "property" in kind:
                assert inspect.isdatadescriptor(real) and not callable(real), where
                continue
            assert isinstance(real, staticmethod) == ("staticmethod" in kind), where
            if name == "__new__":
                assert parameters(func) == list(inspect.signature(cls).parameters), where
            elif not name.startswith("__"):
                real_params = list(inspect.signature(getattr(cls, name)).parameters)
                if not isinstance(real, staticmethod):
                    real_params = real_params[1:]  # self
                assert parameters(func) == real_params, where


def test_stub_functions_match_the_real_functions(checker_env):
    tree = stub_tree(checker_env["stub"])
    for func in (n for n in tree.body if isinstance(n, ast.FunctionDef)):
        real = getattr(zelqua, func.name)
        assert parameters(func) == list(inspect.signature(real).parameters), func.name


def test_pyright_verifytypes_scores_the_installed_package_complete():
    """The installed stubs form a typed package (py.typed): every exported symbol has a known
    type. pyright finds site-packages through the `python` on PATH."""
    pytest.importorskip("pyright")
    if installed_stub() is None:
        pytest.skip("the module under test is not an installed copy")
    assert (installed_stub().parent / "py.typed").is_file()
    env = {k: v for k, v in os.environ.items()
           if k not in ("LD_PRELOAD", "PYTHONMALLOC", "ASAN_OPTIONS", "UBSAN_OPTIONS")}
    env["PATH"] = os.path.dirname(sys.executable) + os.pathsep + env.get("PATH", "")
    proc = subprocess.run(
        [sys.executable, "-m", "pyright", "--outputjson", "--ignoreexternal",
         "--verifytypes", "zelqua"], env=env, capture_output=True, text=True, timeout=600)
    report = json.loads(proc.stdout)["typeCompleteness"]
    assert report["completenessScore"] == 1.0, proc.stdout[-2000:]
    assert report["exportedSymbolCounts"]["withUnknownType"] == 0
