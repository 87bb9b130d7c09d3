"""Scripts run as a user would meet a read-only or network file system: in a private mount
namespace (unshare -m), with directories bind-mounted read-only, or through a FUSE mount. Root
ignores file permissions, so only a mount makes a directory truly read-only for these tests."""
import os
import shlex
import shutil
import subprocess
import sys
import textwrap

import pytest


def _can_unshare():
    if shutil.which("unshare") is None or shutil.which("mount") is None:
        return False
    probe = subprocess.run(["unshare", "-m", "sh", "-c", "mount --make-rprivate / 2>/dev/null; "
                            "mount -t tmpfs none /mnt 2>/dev/null || mount --bind / /mnt"],
                           capture_output=True)
    return probe.returncode == 0


CAN_UNSHARE = _can_unshare()
needs_unshare = pytest.mark.skipif(not CAN_UNSHARE,
                                   reason="no private mount namespace (unshare -m) here")


def run_here(script, **env):
    """Runs the Python `script` as it is, with `env` added to the environment: the reference the
    mounted runs are compared with. Returns stdout; fails the test on a non-zero exit."""
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(script)], capture_output=True,
                          text=True, timeout=300, env={**os.environ, **env})
    assert proc.returncode == 0, f"stdout:\n{proc.stdout}\nstderr:\n{proc.stderr}"
    return proc.stdout


def run_read_only(script, read_only, env, timeout=300):
    """Runs the Python `script` in a private mount namespace where each directory of `read_only`
    is bind-mounted over itself read-only. Returns stdout; fails the test on a non-zero exit."""
    mounts = " && ".join(f"mount --bind {shlex.quote(str(d))} {shlex.quote(str(d))} && "
                         f"mount -o remount,bind,ro {shlex.quote(str(d))}" for d in read_only)
    command = f"mount --make-rprivate / && {mounts} && exec {shlex.quote(sys.executable)} -c " \
              f"{shlex.quote(textwrap.dedent(script))}"
    proc = subprocess.run(["unshare", "-m", "sh", "-c", command], capture_output=True, text=True,
                          timeout=timeout, env={**os.environ, **env})
    assert proc.returncode == 0, f"stdout:\n{proc.stdout}\nstderr:\n{proc.stderr}"
    return proc.stdout


def _can_fuse():
    if not CAN_UNSHARE or shutil.which("bindfs") is None or not os.path.exists("/dev/fuse"):
        return False
    import tempfile
    with tempfile.TemporaryDirectory() as d:
        src, mnt = os.path.join(d, "src"), os.path.join(d, "mnt")
        os.mkdir(src)
        os.mkdir(mnt)
        probe = subprocess.run(["unshare", "-m", "sh", "-c",
                                f"mount --make-rprivate / && bindfs {src} {mnt} && "
                                f"fusermount -u {mnt}"], capture_output=True)
        return probe.returncode == 0


CAN_FUSE = _can_fuse()
needs_fuse = pytest.mark.skipif(not CAN_FUSE, reason="no FUSE mount (bindfs, /dev/fuse and "
                                                     "unshare -m) here")


def run_on_fuse(script, source, mountpoint, env, timeout=300):
    """Runs the Python `script` in a private mount namespace where `source` is mounted at
    `mountpoint` through bindfs, a FUSE file system (which the cache counts as a network file
    system). The mount goes when the script ends."""
    command = (f"mount --make-rprivate / && bindfs {shlex.quote(str(source))} "
               f"{shlex.quote(str(mountpoint))} && {{ {shlex.quote(sys.executable)} -c "
               f"{shlex.quote(textwrap.dedent(script))}; rc=$?; "
               f"fusermount -u {shlex.quote(str(mountpoint))}; exit $rc; }}")
    proc = subprocess.run(["unshare", "-m", "sh", "-c", command], capture_output=True, text=True,
                          timeout=timeout, env={**os.environ, **env})
    assert proc.returncode == 0, f"stdout:\n{proc.stdout}\nstderr:\n{proc.stderr}"
    return proc.stdout
