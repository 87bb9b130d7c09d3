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
