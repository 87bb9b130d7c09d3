"""Every Python example of docs/guide.md runs as it stands, each in a fresh process, working
directory and cache."""
import os
import pathlib
import re
import subprocess
import sys

import pytest

GUIDE = pathlib.Path(__file__).resolve().parent.parent / "docs" / "guide.md"
BLOCKS = re.findall(r"^```python\n(.*?)^```$", GUIDE.read_text(), flags=re.S | re.M)


def first_heading_before(block):
    text = GUIDE.read_text()
    headings = re.findall(r"^## (.+)$", text[:text.index(block)], flags=re.M)
    return headings[-1] if headings else "intro"


def test_the_guide_has_an_example_per_section():
    sections = re.findall(r"^## ", GUIDE.read_text(), flags=re.M)
    assert len(BLOCKS) == len(sections) == 13


@pytest.mark.parametrize("block", BLOCKS, ids=[first_heading_before(b) for b in BLOCKS])
def test_example_runs(block, tmp_path):
    env = dict(os.environ, ZELQUA_CACHE_PATH=str(tmp_path / "cache"))
    work = tmp_path / "work"
    work.mkdir()
    proc = subprocess.run([sys.executable, "-c", block], cwd=work, env=env, capture_output=True,
                          text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
