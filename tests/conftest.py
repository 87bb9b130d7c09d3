import pytest


@pytest.fixture
def cache_dir(monkeypatch, tmp_path):
    """A fresh, empty cache directory for the duration of one test."""
    path = tmp_path / "cache"
    monkeypatch.setenv("ZELQUA_CACHE_PATH", str(path))
    return path
