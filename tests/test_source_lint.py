"""Reference counts in the binding layer are only touched by its owning-reference type."""
import pathlib
import re

import pytest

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


# ---- Structure: include cycles, the storage's one-way parts, process-wide state

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def _sources():
    return sorted(p for p in SOURCES.rglob("*") if p.suffix in (".hpp", ".cpp"))


def _unit(path):
    """A unit is a header with its source file: the path without its suffix."""
    return str(path.relative_to(SOURCES).with_suffix(""))


def _includes():
    """Unit -> the units it includes (the project's own headers only)."""
    graph = {}
    for path in _sources():
        edges = graph.setdefault(_unit(path), set())
        for name in INCLUDE.findall(path.read_text()):
            if (SOURCES / name).exists():
                edges.add(str(pathlib.PurePosixPath(name).with_suffix("")))
    for edges in graph.values():
        edges.difference_update({u for u in edges if u not in graph})
    return graph


def _reachable(graph, start):
    seen, todo = set(), [start]
    while todo:
        for nxt in graph.get(todo.pop(), ()):
            if nxt not in seen:
                seen.add(nxt)
                todo.append(nxt)
    return seen


def test_no_include_cycle_among_units():
    graph = _includes()
    cycles = sorted(u for u in graph if any(u in _reachable(graph, v) for v in graph[u] - {u}))
    assert cycles == []


@pytest.mark.parametrize("kernel", ["builders/xsymbol/xsymbol", "builders/rsymbol/rsymbol",
                                    "builders/recoupling/recoupling"])
def test_symbol_kernels_include_nothing_of_the_cache(kernel):
    graph = _includes()
    assert kernel in graph
    assert sorted(u for u in _reachable(graph, kernel) if u.startswith("builders/cache/")) == []


def test_the_cache_includes_no_builder_and_its_parts_depend_one_way():
    graph = _includes()
    below = {"store": {"freshness"}, "memory": {"freshness"}, "freshness": set()}
    offenders = []
    for unit, edges in graph.items():
        if not unit.startswith("builders/cache/"):
            continue
        part = unit.split("/")[2] if unit.count("/") > 2 else None
        for inc in edges:
            if inc.startswith("builders/") and not inc.startswith("builders/cache/"):
                offenders.append(f"{unit} -> {inc}")
            elif inc.startswith("builders/cache/") and part is not None:
                other = inc.split("/")[2] if inc.count("/") > 2 else "cache"
                if other != part and other not in below[part]:
                    offenders.append(f"{unit} -> {inc}")
    assert offenders == []


def _code(text):
    """The text without comments, string and character literals, and preprocessor lines."""
    out, i, n = [], 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            i = text.find("\n", i)
            i = n if i < 0 else i
        elif text.startswith("/*", i):
            i = text.find("*/", i + 2) + 2
        elif c == '"' or c == "'":
            if c == '"' and i > 0 and text[i - 1] == "R":  # raw string R"(...)"
                end = text.find(")" + text[i + 1:text.find("(", i)] + '"', i)
                i = end + 1 + len(text[i + 1:text.find("(", i)]) + 1
            else:
                j = i + 1
                while j < n and text[j] != c:
                    j += 2 if text[j] == "\\" else 1
                i = j + 1
            out.append('""')
        elif c == "#" and (not out or "".join(out[-1:]).endswith("\n")):
            while True:
                j = text.find("\n", i)
                j = n if j < 0 else j
                if text[j - 1] != "\\":
                    break
                i = j + 1
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


# Tables that CPython reads through non-const pointers and that nothing writes.
PYTHON_TABLES = re.compile(r"\b(PyType_Slot|PyType_Spec|PyMethodDef|PyGetSetDef|PyMemberDef|"
                           r"PyModuleDef|PyModuleDef_Slot|PyNumberMethods|PySequenceMethods)\b")
STATE_TYPE = re.compile(r"\b\w+State\b")
SKIP_STATEMENT = re.compile(r"^\s*(__extension__\s+)?(using|typedef|template|friend|static_assert|return|namespace|"
                            r"enum|struct|class|union|goto|break|continue|case|default)\b")
REGISTRATION = re.compile(r"\b(pthread_atfork|atexit|at_quick_exit)\s*\(")


def _statements(code):
    """(scope kinds, statement, header of the enclosing function or class) for each statement
    that ends in ';' at namespace, class or function scope. Braced initialisers stay part of
    their statement."""
    scopes, headers, text = [], [], []
    found = []
    for c in code:
        if c == "{":
            head = "".join(text).strip()
            if re.search(r"\bnamespace\b|\bextern\s*\"\"\s*$", head):
                kind = "namespace"
            elif re.search(r"\b(struct|class|union)\b[^()=]*$", head):
                kind = "class"
            elif re.search(r"\benum\b", head) or re.search(r"(=|\w|>|\])\s*$", head) and \
                    not re.search(r"\)\s*(const|noexcept|override|final|\s)*$", head) and \
                    not re.search(r"\b(else|do|try)\s*$", head):
                kind = "init"
            else:
                kind = "block"
            scopes.append(kind)
            headers.append(head)
            if kind == "init":
                text.append("{")
            else:
                text = []
        elif c == "}":
            kind = scopes.pop() if scopes else "namespace"
            headers.pop() if headers else None
            if kind == "init":
                text.append("}")
            else:
                text = []
        elif c == ";" and (not scopes or scopes[-1] != "init"):
            statement = " ".join("".join(text).split())
            text = []
            found.append((tuple(scopes), statement, " ".join(headers)))
        else:
            text.append(c)
    return found


def _mutable_static(scopes, statement):
    """Why the statement defines a process-wide object outside a state struct, or None."""
    if not statement or SKIP_STATEMENT.match(statement) or "init" in scopes:
        return None
    in_function = "block" in scopes
    in_class = scopes and scopes[-1] == "class"
    is_static = re.match(r"^(inline\s+|\[\[[^\]]*\]\]\s*)*static\b", statement)
    if (in_function or in_class) and not is_static:
        return None
    declarator = re.split(r"=|\{", statement, maxsplit=1)[0]
    if "(" in declarator or "operator" in declarator:
        return None  # a function
    declarator = re.sub(r"\[[^\]]*\]\s*$", "", declarator.strip())
    name = re.search(r"(\w+)\s*$", declarator)
    if not name:
        return None
    type_text = declarator[:name.start()]
    if not type_text.strip() or re.search(r"\b(constexpr|thread_local|__thread)\b", type_text):
        return None
    if PYTHON_TABLES.search(type_text) or STATE_TYPE.search(type_text):
        return None
    if "&" in type_text:
        return None  # a reference names an object defined elsewhere
    top_const = ("const" in type_text.rsplit("*", 1)[1].split() if "*" in type_text
                 else re.search(r"\bconst\b", type_text))
    if top_const and not re.search(r"=\s*new\b", statement):
        return None
    return statement


def _state_offenders():
    offenders = {}
    for path in _sources():
        rel = str(path.relative_to(SOURCES))
        code = _code(path.read_text())
        for scopes, statement, header in _statements(code):
            why = _mutable_static(scopes, statement)
            if why:
                offenders.setdefault(rel, []).append(why)
            if REGISTRATION.search(statement) and not STATE_TYPE.search(header):
                offenders.setdefault(rel, []).append(f"registration: {statement}")
    return offenders


def test_process_wide_state_lives_in_state_structs():
    # Every object of static storage duration is constant, thread-local, or a state struct
    # (a type named ...State, whose members carry their locking notes); a constant pointer to
    # an object made with `new` is process-wide state by another name. Registrations of
    # process-wide handlers (fork, exit) are made by a state struct's own code.
    assert _state_offenders() == {}


@pytest.mark.parametrize("statement, flagged", [
    ("std::atomic<int> count{0}", True),
    ("static Pool *const pool = new Pool()", True),
    ("static const char *names[] = {}", True),
    ("const int registered = 1", False),
    ("constexpr const char *kName = \"\"", False),
    ("PerProcess<StoreState> store", False),
    ("PyTypeObject *&slot = state.slot", False),
])
def test_the_state_lint_tells_state_from_constants(statement, flagged):
    assert bool(_mutable_static(("namespace",), statement)) is flagged
