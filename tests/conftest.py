import os
import shutil
import subprocess
import sys
import textwrap

import pytest


@pytest.fixture
def cache_dir(monkeypatch, tmp_path):
    """A fresh, empty cache directory for the duration of one test."""
    path = tmp_path / "cache"
    monkeypatch.setenv("ZELQUA_CACHE_PATH", str(path))
    return path


# The command's package is installed with the wheel; in a development tree it is the folder
# python/, made importable here and in every process a test starts.
try:
    import zelqua_cli  # noqa: F401
except ImportError:
    import os
    import pathlib
    import sys

    _CLI_SOURCE = str(pathlib.Path(__file__).resolve().parent.parent / "python")
    sys.path.append(_CLI_SOURCE)
    os.environ["PYTHONPATH"] = os.pathsep.join(
        p for p in (os.environ.get("PYTHONPATH"), _CLI_SOURCE) if p)


def _unmount(mountpoint):
    for command in (["fusermount3", "-u", "-z"], ["fusermount", "-u", "-z"], ["umount", "-l"]):
        if shutil.which(command[0]) and subprocess.run(
                command + [str(mountpoint)], capture_output=True).returncode == 0:
            return


@pytest.fixture
def fuse_dir(tmp_path):
    """A directory on a FUSE file system (bindfs over a private directory), which the cache
    counts as a network file system. Skips where FUSE or bindfs is not available."""
    if shutil.which("bindfs") is None:
        pytest.skip("bindfs is not installed")
    if not os.path.exists("/dev/fuse"):
        pytest.skip("no /dev/fuse")
    backing, mountpoint = tmp_path / "fuse-backing", tmp_path / "fuse"
    backing.mkdir()
    mountpoint.mkdir()
    proc = subprocess.run(["bindfs", "--no-allow-other", str(backing), str(mountpoint)],
                          capture_output=True, text=True)
    if proc.returncode != 0:
        pytest.skip(f"bindfs cannot mount here: {proc.stderr.strip()}")
    try:
        yield mountpoint
    finally:
        _unmount(mountpoint)


def _can_unshare():
    if shutil.which("unshare") is None or os.geteuid() != 0:
        return "unshare -m needs the unshare command and root"
    proc = subprocess.run(["unshare", "-m", "--propagation", "private", "true"],
                          capture_output=True, text=True)
    return None if proc.returncode == 0 else f"unshare -m fails here: {proc.stderr.strip()}"


@pytest.fixture
def run_unshared():
    """Runs a Python script in a private mount namespace (`unshare -m`), as root, with this
    interpreter and import path; returns the CompletedProcess. Skips where that cannot be made."""
    reason = _can_unshare()
    if reason is not None:
        pytest.skip(reason)

    def run(script, *args, timeout=300, env=None, cwd=None):
        full_env = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path), **(env or {})}
        return subprocess.run(["unshare", "-m", "--propagation", "private", sys.executable,
                               "-c", textwrap.dedent(script), *map(str, args)],
                              env=full_env, cwd=cwd, capture_output=True, text=True,
                              timeout=timeout)

    return run
