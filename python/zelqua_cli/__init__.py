"""The zelqua command: precompute, pack, merge, verify and inspect caches of canonical bases.

Run as ``zelqua`` or ``python3 -m zelqua_cli``; ``zelqua --help`` lists the subcommands.
"""

from __future__ import annotations

from collections.abc import Sequence


def main(argv: Sequence[str] | None = None) -> int:
    """Runs the command line `argv` (default: the process's) and returns the exit status."""
    from zelqua_cli._commands import main as run

    return run(argv)


__all__ = ["main"]
