"""ZELQUA_RECORD: the specs whose canonical bases a process reads or builds, appended once per
process as JSON lines, for the command's precompute."""
import fcntl
import json
import os
import subprocess
import sys
import textwrap

import pytest

# A small job: bases read for mixed directions, an X-symbol (three bases), an R-symbol (two),
# each asked for twice. The specs it needs, by spins in canonical directions:
JOB = """
import zelqua
from zelqua import CGSpec, Contraction, Edge, Spin
def spec(*edges):
    return CGSpec.from_edges([Edge.incoming(Spin(j)) if d == "in" else Edge.outgoing(Spin(j))
                              for j, d in edges])
a = spec((1, "in"), (1, "out"), (2, "in"))
b = spec((2, "in"), (1, "out"), (1, "out"))
four = spec((2, "out"), (2, "in"), (2, "in"), (2, "in"))
for _ in range(2):
    zelqua.canonical_basis(a)
    zelqua.compute_xsymbol(a, b, Contraction([2], [0]))
    zelqua.compute_rsymbol(four, [1, 0, 2, 3])
    zelqua.clear_memory()
"""
JOB_LINES = {
    '{"edges": [[1, "in"], [1, "in"], [2, "out"]]}',
    '{"edges": [[2, "in"], [1, "in"], [1, "out"]]}',
    '{"edges": [[1, "in"], [1, "in"], [1, "in"], [1, "out"]]}',  # the X-symbol's C
    '{"edges": [[2, "in"], [2, "in"], [2, "in"], [2, "out"]]}',  # four and its permutation
}


def run(code, cwd, check=True, **env):
    full = {k: v for k, v in os.environ.items() if not k.startswith("ZELQUA_")}
    full.update(ZELQUA_CACHE_PATH=str(cwd / "cache"), **env)
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], cwd=cwd, env=full,
                          capture_output=True, text=True, timeout=300)
    if check:
        assert proc.returncode == 0, proc.stderr
    return proc


def test_a_job_records_each_spec_once_with_canonical_directions(tmp_path):
    run(JOB, tmp_path, ZELQUA_RECORD="job.jsonl")
    lines = (tmp_path / "job.jsonl").read_text().splitlines()
    assert sorted(lines) == sorted(JOB_LINES)
    # A second process appends its own lines, once each, also when every basis is a hit.
    run(JOB, tmp_path, ZELQUA_RECORD="job.jsonl")
    lines = (tmp_path / "job.jsonl").read_text().splitlines()
    assert sorted(lines) == sorted(list(JOB_LINES) * 2)


def test_nothing_is_recorded_without_the_variable(tmp_path):
    run(JOB, tmp_path, ZELQUA_RECORD="")
    assert os.listdir(tmp_path) == ["cache"]


def test_processes_sharing_the_file_write_whole_lines(tmp_path):
    # Many specs in each of four processes at once: every line whole, each spec once a process.
    code = """
    import zelqua
    from zelqua import CGSpec, Edge, Spin
    for j in range(0, 60):
        zelqua.canonical_basis(CGSpec.from_edges([Edge.incoming(Spin(j)), Edge.outgoing(Spin(j))]))
    """
    full = {k: v for k, v in os.environ.items() if not k.startswith("ZELQUA_")}
    procs = [subprocess.Popen([sys.executable, "-c", textwrap.dedent(code)], cwd=tmp_path,
                              env=dict(full, ZELQUA_CACHE_PATH=str(tmp_path / f"c{i}"),
                                       ZELQUA_RECORD="shared.jsonl"))
             for i in range(4)]
    assert [p.wait(timeout=300) for p in procs] == [0] * 4
    lines = (tmp_path / "shared.jsonl").read_text().splitlines()
    expected = [json.dumps({"edges": [[j, "in"], [j, "out"]]}) for j in range(60)]
    assert sorted(lines) == sorted(expected * 4)


def test_a_forked_child_records_on_its_own(tmp_path):
    code = """
    import os, zelqua
    from zelqua import CGSpec, Edge, Spin
    def basis(j):
        zelqua.canonical_basis(CGSpec.from_edges([Edge.incoming(Spin(j)), Edge.outgoing(Spin(j))]))
    basis(1)
    pid = os.fork()
    if pid == 0:
        basis(1)   # seen by the parent, not yet by the child
        basis(2)
        os._exit(0)
    assert os.waitpid(pid, 0)[1] == 0
    basis(1)       # still seen by the parent
    basis(3)
    """
    run(code, tmp_path, ZELQUA_RECORD="fork.jsonl")
    spins = [json.loads(line)["edges"][0][0]
             for line in (tmp_path / "fork.jsonl").read_text().splitlines()]
    assert sorted(spins) == [1, 1, 2, 3]


@pytest.mark.parametrize("target", ["missing-dir/rec.jsonl", "."])
def test_a_record_file_that_cannot_be_opened_fails_the_call_naming_it(tmp_path, target):
    code = """
    import os, zelqua
    from zelqua import CGSpec, Edge, Spin
    spec = CGSpec.from_edges([Edge.incoming(Spin(1)), Edge.outgoing(Spin(1))])
    for attempt in range(2):   # every call, until the file can be opened
        try:
            zelqua.canonical_basis(spec)
            print("no error")
        except RuntimeError as e:
            print(e)
    os.environ["ZELQUA_RECORD"] = "fine.jsonl"
    print(zelqua.canonical_basis(spec).shape)
    """
    out = run(code, tmp_path, ZELQUA_RECORD=target).stdout.splitlines()
    prefix = f"Cache error: Failed to open the record file named by ZELQUA_RECORD: {target}: "
    assert out[0].startswith(prefix) and out[1] == out[0], out
    assert out[2] == "(2, 2, 1)"
    assert (tmp_path / "fine.jsonl").read_text() == '{"edges": [[1, "in"], [1, "out"]]}\n'


COUNT_FAILURES = """
import sys, zelqua
from zelqua import CGSpec, Edge, Spin
for j in map(int, sys.argv[1:]):
    zelqua.canonical_basis(CGSpec.from_edges([Edge.incoming(Spin(j)), Edge.outgoing(Spin(j))]))
print(zelqua.cache_info()["records_failed"])
"""


def count_failures(tmp_path, record, *spins):
    full = {k: v for k, v in os.environ.items() if not k.startswith("ZELQUA_")}
    proc = subprocess.run([sys.executable, "-c", COUNT_FAILURES, *map(str, spins)],
                          env=dict(full, ZELQUA_CACHE_PATH=str(tmp_path / "cache"),
                                   ZELQUA_RECORD=str(record)),
                          capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    return int(proc.stdout)


def test_a_failed_write_is_counted_and_never_fails_a_call(tmp_path):
    # /dev/full opens, and every write to it fails with ENOSPC. The line of a failed write is
    # tried again when its spec comes back.
    assert count_failures(tmp_path, "/dev/full", 1, 2, 1) == 3
    # A lock that another process keeps past the wait costs the line, not the call.
    record = tmp_path / "held.jsonl"
    with open(record, "a") as holder:
        fcntl.flock(holder, fcntl.LOCK_EX)
        assert count_failures(tmp_path, record, 1) == 1
    assert record.read_text() == ""
