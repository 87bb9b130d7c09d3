"""Progress of long work on standard error: a bar redrawn in place on a terminal, otherwise a
plain line at every tenth of the work once it has taken a second."""

from __future__ import annotations

import sys
import time
from typing import TextIO

# Work done within this many seconds is not reported line by line.
QUIET_SECONDS = 1.0


class Progress:
    def __init__(self, label: str, total: int, stream: TextIO | None = None) -> None:
        self.label, self.total, self.done = label, total, 0
        self.stream = stream if stream is not None else sys.stderr
        self.tty = self.stream.isatty()
        self.started = time.monotonic()
        self.drawn = 0.0
        self.next_tenth = 1

    def advance(self, n: int = 1) -> None:
        self.done += n
        if self.tty:
            now = time.monotonic()
            if now - self.drawn >= 0.1 or self.done >= self.total:
                self.drawn = now
                self._bar()
        elif self.total and self.done * 10 >= self.next_tenth * self.total:
            while self.done * 10 >= self.next_tenth * self.total:
                self.next_tenth += 1
            if time.monotonic() - self.started < QUIET_SECONDS:
                return  # short work needs no report
            print(f"{self.label}: {self.done}/{self.total}", file=self.stream, flush=True)

    def _bar(self) -> None:
        width = 30
        filled = width * self.done // self.total if self.total else width
        elapsed = time.monotonic() - self.started
        self.stream.write(f"\r{self.label} [{'#' * filled}{' ' * (width - filled)}] "
                          f"{self.done}/{self.total} {elapsed:.0f}s")
        self.stream.flush()

    def close(self) -> None:
        if self.tty and self.total:
            self._bar()
            self.stream.write("\n")
            self.stream.flush()
