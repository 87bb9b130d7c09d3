"""The executors precompute runs on: a local process pool, MPI or Dask. mpi4py and
dask.distributed are imported only when asked for, by name, so that neither is needed to use or
to type-check the rest."""

from __future__ import annotations

import importlib
import multiprocessing
import os
import sys
from collections.abc import Callable, Iterator
from concurrent.futures import Executor, ProcessPoolExecutor
from contextlib import contextmanager

from zelqua_cli._store import CommandError

DASK_PREFIX = "dask://"


def executor_kind(text: str) -> str:
    """The --executor value as given, checked: processes, mpi, or dask://HOST:PORT."""
    if text in ("processes", "mpi"):
        return text
    if text.startswith(DASK_PREFIX) and len(text) > len(DASK_PREFIX):
        return text
    raise ValueError("expected processes, mpi or dask://HOST:PORT")


def local_workers() -> int:
    return len(os.sched_getaffinity(0))


@contextmanager
def open_executor(kind: str, workers: int | None,
                  note: Callable[[str], None]) -> Iterator[tuple[Executor, int]]:
    """The executor, and how many tasks it runs at once."""
    if kind == "processes":
        n = workers or local_workers()
        note(f"{n} local worker process{'es' if n != 1 else ''}")
        # spawn: a fresh interpreter per worker, never a copy of this process's state.
        with ProcessPoolExecutor(max_workers=n,
                                 mp_context=multiprocessing.get_context("spawn")) as pool:
            yield pool, n
    elif kind == "mpi":
        with _mpi_executor(note) as opened:
            yield opened
    else:
        with _dask_executor(kind[len(DASK_PREFIX):], note) as opened:
            yield opened


@contextmanager
def _mpi_executor(note: Callable[[str], None]) -> Iterator[tuple[Executor, int]]:
    try:
        MPI = importlib.import_module("mpi4py.MPI")
        MPIPoolExecutor = importlib.import_module("mpi4py.futures").MPIPoolExecutor
    except ImportError as e:
        raise CommandError(f"--executor mpi needs the package mpi4py, which cannot be imported "
                           f"({e}); install it built against the cluster's MPI: "
                           "pip install --no-binary=mpi4py mpi4py") from None
    size = MPI.COMM_WORLD.Get_size()
    # Started as `mpiexec python -m mpi4py.futures ...`, only rank 0 runs the command and the
    # others serve it; started without mpi4py.futures, every rank runs it, and rank 0 would
    # wait for ever for workers to spawn. mpi4py.futures keeps its shared pool in a private
    # attribute, which a later version may lack: the other ranks end the job in any case.
    plain = getattr(importlib.import_module("mpi4py.futures._core"), "SharedPool", 0) is None
    if size > 1 and (plain or MPI.COMM_WORLD.Get_rank() != 0):
        message = ("--executor mpi: every rank runs the command; start it as "
                   "mpiexec -n N python -m mpi4py.futures -m zelqua_cli precompute ...")
        if MPI.COMM_WORLD.Get_rank() != 0:
            if plain:
                # Every rank fails here alike, and rank 0 says why. An abort would end the job
                # before the message had been forwarded, often enough before it was written.
                raise SystemExit(1)
            note(f"zelqua precompute: {message}")
            sys.stderr.flush()
            MPI.COMM_WORLD.Abort(1)
        raise CommandError(message)
    if size < 2:
        raise CommandError("--executor mpi runs on the ranks that mpiexec starts: run "
                           "mpiexec -n N python -m mpi4py.futures -m zelqua_cli precompute ... "
                           "(N - 1 ranks build)")
    note(f"{size - 1} MPI worker rank{'s' if size != 2 else ''}")
    with MPIPoolExecutor() as pool:
        yield pool, size - 1


@contextmanager
def _dask_executor(address: str,
                   note: Callable[[str], None]) -> Iterator[tuple[Executor, int]]:
    try:
        Client = importlib.import_module("dask.distributed").Client
    except ImportError as e:
        raise CommandError(f"--executor dask://... needs the package distributed, which cannot "
                           f"be imported ({e}); install it with: pip install distributed") \
            from None
    try:
        client = Client(address, timeout=30)
    except (OSError, TimeoutError) as e:
        raise CommandError(f"no Dask scheduler answers at {address}: {e}") from None
    try:
        # Builds in one worker process take turns (the environment is the process's), so the
        # processes count, not their threads.
        workers = len(client.scheduler_info().get("workers", {}))
        note(f"{workers} Dask worker{'s' if workers != 1 else ''} at {address}")
        pool = client.get_executor()
        try:
            yield pool, max(workers, 1)
        finally:
            pool.shutdown(wait=True)
    finally:
        client.close()
