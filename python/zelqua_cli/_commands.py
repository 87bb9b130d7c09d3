"""The zelqua command: info, precompute, pack, merge and verify of cache databases."""

from __future__ import annotations

import argparse
import hashlib
import json
import os
import random
import sqlite3
import sys
import tempfile
import time
from collections.abc import Sequence
from concurrent.futures import as_completed
from dataclasses import dataclass, field
from typing import Any, TypeVar

from zelqua_cli._build import build_rows
from zelqua_cli._executors import executor_kind, open_executor
from zelqua_cli._progress import Progress
from zelqua_cli._rows import (
    RowError, basis_elements, check_row, decode_key, describe_key, encode_key, read_spec_file)
from zelqua_cli._store import (
    CREATE_TABLE, DB_NAME, CommandError, sqlite_uri, db_path_of, default_db_path, has_row,
    integrity_problems, open_read_only, open_writable, pack_paths, refuse_pack, rows,
    stored_data, transaction)

# precompute commits what its workers sent back after this many rows, bytes or seconds.
BATCH_ROWS = 1000
BATCH_BYTES = 64 << 20
BATCH_SECONDS = 10.0
INSERT = "INSERT OR IGNORE INTO cgbasis (spins, data) VALUES (?, ?)"
# A task builds about 1/TASKS_PER_WORKER of a worker's share of the entries, and at most
# TASK_ELEMENTS entries (256 MiB) unless one basis alone is larger: every task opens a cache of
# its own, which costs more than building most bases, and sends its rows back at once.
TASKS_PER_WORKER = 4
TASK_ELEMENTS = 1 << 25
# verify rebuilds the rows in groups of at most this many entries (64 MiB).
VERIFY_ELEMENTS = 1 << 23


def say(text: str) -> None:
    print(text, flush=True)


def warn(text: str) -> None:
    print(text, file=sys.stderr, flush=True)


def _zelqua() -> Any:
    import zelqua
    return zelqua


# ------------------------------------------------------------------------------------- info


def file_bytes(path: str) -> int:
    try:
        return os.stat(path).st_size
    except OSError:
        return 0


def cmd_info(args: argparse.Namespace) -> int:
    path = db_path_of(args.path)
    info: dict[str, Any] = {"path": os.path.abspath(path), "exists": os.path.isfile(path)}
    if info["exists"]:
        db = open_read_only(path)
        try:
            info["rows"] = db.execute("SELECT count(*) FROM cgbasis").fetchone()[0]
            info["journal_mode"] = db.execute("PRAGMA journal_mode").fetchone()[0]
        finally:
            db.close()
    elif args.path is not None:
        raise CommandError(f"{args.path}: no cache database there")
    else:
        info["rows"], info["journal_mode"] = 0, None
    sizes = {"db": file_bytes(path), "wal": file_bytes(path + "-wal"),
             "shm": file_bytes(path + "-shm")}
    info["bytes"] = {**sizes, "total": sum(sizes.values())}
    info["packs"] = [{"path": p, "exists": os.path.isfile(p)} for p in pack_paths()]
    info["memory_limit"] = _zelqua().cache_info()["memory_limit"]
    info["memory_limit_setting"] = os.environ.get("ZELQUA_MEMORY_LIMIT")
    if args.json:
        say(json.dumps(info, indent=2))
        return 0
    say(f"database:     {info['path']}" + ("" if info["exists"] else " (not created yet)"))
    say(f"rows:         {info['rows']}")
    b = info["bytes"]
    say(f"bytes:        {b['total']} on disk (file {b['db']}, -wal {b['wal']}, -shm {b['shm']})")
    say(f"journal mode: {info['journal_mode'] or '-'}")
    if info["packs"]:
        for i, pack in enumerate(info["packs"]):
            say(f"{'packs:' if i == 0 else '':14}{pack['path']}"
                + ("" if pack["exists"] else " (missing)"))
    else:
        say("packs:        none (ZELQUA_CACHE_PACKS names none)")
    setting = info["memory_limit_setting"]
    say(f"memory:       {info['memory_limit']} bytes "
        + (f"(ZELQUA_MEMORY_LIMIT={setting})" if setting is not None
           else "(ZELQUA_MEMORY_LIMIT unset: the default)"))
    return 0


# ------------------------------------------------------------------------------- precompute


def cmd_precompute(args: argparse.Namespace) -> int:
    zelqua = _zelqua()
    specs: dict[bytes, tuple[int, tuple[int, ...], int]] = {}
    bad = []
    try:
        for spec in read_spec_file(args.specfile):
            key = encode_key(spec.spins)
            if key in specs:
                continue
            try:
                specs[key] = (spec.line, spec.spins, basis_elements(zelqua, spec.spins))
            except ValueError as e:
                bad.append(f"{args.specfile}:{spec.line}: {e}")
    except OSError as e:
        raise CommandError(f"{args.specfile}: {e.strerror or e}") from None
    except ValueError as e:
        raise CommandError(str(e)) from None
    if bad:
        for message in bad:
            warn(message)
        raise CommandError(f"{len(bad)} spec(s) of {args.specfile} have no basis; "
                           "nothing was built")
    path = os.path.join(args.into, DB_NAME) if args.into is not None else default_db_path()
    refuse_pack(path)
    db = open_writable(path)
    try:
        todo = [(elements, line, spins) for key, (line, spins, elements) in specs.items()
                if not has_row(db, key)]
        present = len(specs) - len(todo)
        built, stored = 0, 0
        failed: list[Failure] = []
        if todo:
            todo.sort(key=lambda t: (-t[0], t[1]))
            built, stored, failed = _build_into(db, todo, args)
    finally:
        db.close()
    say(f"precompute: {len(specs)} distinct specs in {args.specfile}, {present} already in "
        f"{os.path.abspath(path)}, {built} built, {stored} rows stored")
    for line, spins, error in failed:
        warn(f"{args.specfile}:{line}: spins {list(spins)}: {error}")
    return 1 if failed else 0


Item = TypeVar("Item", bound=tuple[Any, ...])


def chunks(items: Sequence[Item], target: int) -> list[list[Item]]:
    """The items, each (entries, ...), in the order given, in groups of at most `target`
    entries, or of one item that alone has more."""
    out: list[list[Item]] = [[]]
    cost = 0
    for item in items:
        if out[-1] and cost + item[0] > target:
            out.append([])
            cost = 0
        out[-1].append(item)
        cost += item[0]
    return out


# A spec precompute could not build: its line, its spins, why.
Failure = tuple[int, tuple[int, ...], str]


class Inserter:
    """Rows sent back, inserted into the cache a batch per transaction."""

    def __init__(self, db: sqlite3.Connection) -> None:
        self.db = db
        self.pending: list[tuple[bytes, bytes]] = []
        self.bytes = 0
        self.since = time.monotonic()
        self.stored = 0

    def add(self, key: bytes, data: bytes) -> None:
        self.pending.append((key, data))
        self.bytes += len(data)
        if (len(self.pending) >= BATCH_ROWS or self.bytes >= BATCH_BYTES
                or time.monotonic() - self.since >= BATCH_SECONDS):
            self.flush()

    def flush(self) -> None:
        if self.pending:
            before = self.db.total_changes
            with transaction(self.db):
                self.db.executemany(INSERT, self.pending)
            self.stored += self.db.total_changes - before
            self.pending.clear()
        self.bytes, self.since = 0, time.monotonic()


def _build_into(db: sqlite3.Connection, todo: list[tuple[int, int, tuple[int, ...]]],
                args: argparse.Namespace) -> tuple[int, int, list[Failure]]:
    """Builds the specs, largest first, on the executor and inserts the rows sent back.
    (built, rows stored, failures)."""
    inserter = Inserter(db)
    built, failed = 0, []
    if args.workers is not None and args.executor != "processes":
        warn("--workers is ignored: under mpi and dask the executor's size decides")
    with open_executor(args.executor, args.workers, warn) as (pool, workers):
        # Largest first, so that the last tasks to finish are small ones.
        target = sum(t[0] for t in todo) // (workers * TASKS_PER_WORKER)
        futures = {pool.submit(build_rows, [spins for _, _, spins in chunk]): chunk
                   for chunk in chunks(todo, max(min(target, TASK_ELEMENTS), 1))}
        progress = Progress("precompute", len(todo))
        try:
            for future in as_completed(futures):
                chunk = futures[future]
                try:
                    results = future.result()
                except Exception as e:  # the task itself failed: each of its specs is named
                    results = [(b"", None, f"{type(e).__name__}: {e}")] * len(chunk)
                for (_, line, spins), (key, data, error) in zip(chunk, results):
                    if data is None:
                        failed.append((line, spins, str(error)))
                    else:
                        built += 1
                        inserter.add(key, data)
                progress.advance(len(chunk))
        except BaseException:
            for future in futures:
                future.cancel()
            raise
        finally:
            inserter.flush()  # what arrived is kept, also when interrupted
            progress.close()
    return built, inserter.stored, failed


# ------------------------------------------------------------------------ merge and pack


@dataclass
class Fold:
    """What folding sources into a database found."""
    rows: int = 0
    added: int = 0
    hostile: list[str] = field(default_factory=list)
    # key -> [(place, digest of its bytes)], for every key a source brings
    holders: dict[bytes, list[tuple[str, str]]] = field(default_factory=dict)
    conflicts: list[bytes] = field(default_factory=list)

    def problems(self) -> list[str]:
        out = list(self.hostile)
        for key in self.conflicts:
            groups: dict[str, list[str]] = {}
            for place, digest in self.holders[key]:
                groups.setdefault(digest, []).append(place)
            out.append(f"{describe_key(key)} differs between places: "
                       + "; ".join(f"bytes {d} in {', '.join(p)}" for d, p in groups.items()))
        return out


def _digest(data: object) -> str:
    raw = data if isinstance(data, bytes) else repr(data).encode()
    return hashlib.sha256(raw).hexdigest()[:12]


def fold(db: sqlite3.Connection, label: str, sources: Sequence[tuple[str, sqlite3.Connection]],
         zelqua: Any, progress: Progress | None = None) -> Fold:
    """Inserts every row of the sources missing from `db`, inside the caller's transaction.
    Each row is checked as zelqua checks a row it reads; a key whose bytes differ between `db`
    and a source, or between two sources, is a conflict. The caller rolls back when the result
    has problems."""
    result = Fold()
    conflicted: set[bytes] = set()
    for place, source in sources:
        for key, data in rows(source):
            result.rows += 1
            if progress is not None:
                progress.advance()
            try:
                check_row(zelqua, key, data)
            except RowError as e:
                result.hostile.append(f"{place}: {describe_key(key)} refused: {e}")
                continue
            assert isinstance(key, bytes)
            present = stored_data(db, key)
            holders = result.holders.get(key)
            if holders is None:
                holders = result.holders[key] = (
                    [] if present is None else [(label, _digest(present))])
            holders.append((place, _digest(data)))
            if present is None:
                db.execute(INSERT, (key, data))
                result.added += 1
            elif present != data and key not in conflicted:
                conflicted.add(key)
                result.conflicts.append(key)
    return result


def _open_sources(paths: Sequence[str]) -> list[tuple[str, sqlite3.Connection]]:
    opened: list[tuple[str, sqlite3.Connection]] = []
    try:
        for path in paths:
            opened.append((os.path.abspath(path), open_read_only(path)))
    except BaseException:
        for _, db in opened:
            db.close()
        raise
    return opened


def _count(sources: Sequence[tuple[str, sqlite3.Connection]]) -> int:
    return sum(db.execute("SELECT count(*) FROM cgbasis").fetchone()[0] for _, db in sources)


class Refused(Exception):
    """Rolls a fold back: it found hostile rows or conflicts."""


def fold_all_or_nothing(db: sqlite3.Connection, label: str,
                        sources: Sequence[tuple[str, sqlite3.Connection]], zelqua: Any,
                        progress: Progress, refused: str,
                        checked_first: Fold | None = None) -> Fold:
    """fold() in one transaction, committed only when no row was refused and no key differs
    (the rows of `checked_first`, already in `db`, count too). Otherwise rolls back, names each
    problem and raises CommandError starting with `refused`."""
    try:
        try:
            with transaction(db):
                result = fold(db, label, sources, zelqua, progress)
                if checked_first is not None:
                    result.hostile[:0] = checked_first.hostile
                if result.hostile or result.conflicts:
                    raise Refused
        except Refused:
            for line in result.problems():
                warn(line)
            raise CommandError(f"{refused}: {len(result.hostile)} row(s) refused, "
                               f"{len(result.conflicts)} key(s) differ") from None
    finally:
        progress.close()
    return result


def merge_dest_path(dest: str) -> str:
    """The database a merge writes: a cache directory's cgbasis.db, or that file itself. Any
    other file would be no cache zelqua writes to: a pack, or something else."""
    if os.path.isdir(dest):
        return os.path.join(dest, DB_NAME)
    if os.path.basename(dest) == DB_NAME:
        return dest
    if os.path.exists(dest):
        raise CommandError(f"{dest} is not a writable cache (a directory, or its {DB_NAME}): "
                           "a pack is never written; combine packs with zelqua pack NEW "
                           "--from OLD --from ...")
    return os.path.join(dest, DB_NAME)


def cmd_merge(args: argparse.Namespace) -> int:
    zelqua = _zelqua()
    path = merge_dest_path(args.dest)
    refuse_pack(path)
    sources = _open_sources([db_path_of(s) for s in args.sources])
    try:
        db = open_writable(path)
        try:
            result = fold_all_or_nothing(db, os.path.abspath(path), sources, zelqua,
                                         Progress("merge", _count(sources)),
                                         f"nothing merged into {os.path.abspath(path)}")
        finally:
            db.close()
    finally:
        for _, source in sources:
            source.close()
    say(f"merge: {result.rows} rows from {len(sources)} source(s), {result.added} added to "
        f"{os.path.abspath(path)}, {result.rows - result.added} already there")
    return 0


def has_vacuum_into() -> bool:
    return sqlite3.sqlite_version_info >= (3, 27, 0)


def _schema(db: sqlite3.Connection) -> list[tuple[Any, ...]]:
    return db.execute("SELECT type, name, tbl_name, sql FROM sqlite_master "
                      "ORDER BY type, name").fetchall()


def _plain_schema() -> list[tuple[Any, ...]]:
    """The schema of a cache zelqua created: its one table and that table's key index."""
    db = sqlite3.connect(":memory:")
    try:
        db.execute(CREATE_TABLE)
        return _schema(db)
    finally:
        db.close()


def _fsync(path: str, directory: bool = False) -> None:
    # Only for files no connection of this process has open: a descriptor closed here would
    # drop SQLite's locks on them.
    fd = os.open(path, os.O_RDONLY | (os.O_DIRECTORY if directory else 0))
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def cmd_pack(args: argparse.Namespace) -> int:
    zelqua = _zelqua()
    out = os.path.abspath(args.outfile)
    if os.path.isdir(out):
        raise CommandError(f"{args.outfile} is a directory; a pack is one file")
    if os.path.exists(out + "-wal"):
        raise CommandError(f"{args.outfile} has a -wal beside it: it is a live cache in WAL "
                           "mode, which a pack must not replace; choose another name")
    sources = _open_sources([db_path_of(s) for s in (args.sources or [None])])
    try:
        try:
            fd, tmp = tempfile.mkstemp(dir=os.path.dirname(out),
                                       prefix="." + os.path.basename(out) + ".", suffix=".tmp")
        except OSError as e:
            raise CommandError(f"cannot write beside {out}: {e.strerror}") from None
        os.close(fd)
        try:
            rows_packed = _write_pack(tmp, sources, zelqua)
            _fsync(tmp)
            os.replace(tmp, out)
        except BaseException:
            for leftover in (tmp, tmp + "-journal"):
                try:
                    os.unlink(leftover)
                except FileNotFoundError:
                    pass
            raise
        _fsync(os.path.dirname(out), directory=True)
    finally:
        for _, source in sources:
            source.close()
    say(f"pack: {rows_packed} rows from {len(sources)} source(s) in {out} "
        f"({file_bytes(out)} bytes, rollback mode)")
    return 0


def _write_pack(tmp: str, sources: list[tuple[str, sqlite3.Connection]], zelqua: Any) -> int:
    """Fills the empty file `tmp` with the rows of the sources, checked, in rollback mode, and
    checks it. The number of rows."""
    progress = Progress("pack", _count(sources))
    rest = sources
    checked_first: Fold | None = None
    if has_vacuum_into():
        first_place, first = sources[0]
        first.execute("VACUUM INTO ?", (tmp,))
        db = sqlite3.connect(sqlite_uri(tmp, "rw"), uri=True, isolation_level=None)
        if _schema(db) == _plain_schema():
            # The copy holds the first source's rows as they were at one moment: check those.
            checked_first = Fold()
            for key, data in rows(db):
                checked_first.rows += 1
                progress.advance()
                try:
                    check_row(zelqua, key, data)
                except RowError as e:
                    checked_first.hostile.append(f"{first_place}: {describe_key(key)} "
                                                 f"refused: {e}")
            rest = sources[1:]
        else:
            # Tables or indexes of someone else's: the pack gets zelqua's table alone.
            db.close()
            os.truncate(tmp, 0)
    if checked_first is None:
        db = open_writable(tmp)
    try:
        fold_all_or_nothing(db, "the pack", rest, zelqua, progress, "no pack written",
                            checked_first)
        mode = db.execute("PRAGMA journal_mode = DELETE").fetchone()[0]
        if mode != "delete":
            raise CommandError(f"the pack stayed in journal mode {mode}")
        problems = integrity_problems(db)
        if problems:
            raise CommandError("the pack fails its integrity check: " + "; ".join(problems))
        return int(db.execute("SELECT count(*) FROM cgbasis").fetchone()[0])
    finally:
        db.close()


# ----------------------------------------------------------------------------------- verify


def cmd_verify(args: argparse.Namespace) -> int:
    zelqua = _zelqua()
    path = db_path_of(args.path)
    db = open_read_only(path)
    bad: list[str] = []
    try:
        try:
            problems = integrity_problems(db)
        except sqlite3.Error as e:
            problems = [str(e)]
        for problem in problems:
            warn(f"{os.path.abspath(path)}: integrity check: {problem}")
        keys = [k for (k,) in db.execute("SELECT spins FROM cgbasis")]
        total = len(keys)
        if args.sample is not None and args.sample < total:
            keys = random.sample(keys, args.sample)
        # Rows zelqua would refuse are named at once; the others are rebuilt in groups.
        sound: list[tuple[int, Any, tuple[int, ...]]] = []
        for key in keys:
            try:
                check_row(zelqua, key, stored_data(db, key))
                assert isinstance(key, bytes)
                spins = decode_key(key)
                sound.append((basis_elements(zelqua, spins), key, spins))
            except (RowError, ValueError) as e:
                bad.append(f"{describe_key(key)}: {e}")
        progress = Progress("verify", len(keys))
        progress.advance(len(keys) - len(sound))
        try:
            for group in chunks(sound, VERIFY_ELEMENTS):
                built = build_rows([spins for _, _, spins in group])
                for (_, key, _), (_, fresh, error) in zip(group, built):
                    if error is not None:
                        bad.append(f"{describe_key(key)}: {error}")
                    elif fresh != stored_data(db, key):
                        bad.append(f"{describe_key(key)}: its bytes differ from a fresh build")
                progress.advance(len(group))
        finally:
            progress.close()
    finally:
        db.close()
    for line in bad:
        warn(f"bad row: {line}")
    say(f"verify: {os.path.abspath(path)}: integrity {'ok' if not problems else 'FAILED'}, "
        f"{len(keys)} of {total} rows rebuilt, {len(bad)} bad")
    return 1 if problems or bad else 0


# ------------------------------------------------------------------------------------ main


def positive(text: str) -> int:
    value = int(text)
    if value < 1:
        raise ValueError("must be at least 1")
    return value


def parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(
        prog="zelqua",
        description="Fill, pack, merge, check and inspect zelqua's caches of canonical bases.")
    sub = p.add_subparsers(dest="command", required=True, metavar="COMMAND")

    s = sub.add_parser("info", help="the cache database, its rows and size, packs, memory")
    s.add_argument("path", nargs="?", metavar="DIR_OR_FILE",
                   help="a cache directory or database file (default: ZELQUA_CACHE_PATH)")
    s.add_argument("--json", action="store_true", help="print one JSON object")
    s.set_defaults(run=cmd_info)

    s = sub.add_parser("precompute", help="build the bases of a spec file into a cache")
    s.add_argument("specfile", metavar="SPECFILE",
                   help='one {"edges": [[2, "in"], ...]} per line, as ZELQUA_RECORD writes')
    s.add_argument("--into", metavar="DIR",
                   help="the cache directory to fill (default: ZELQUA_CACHE_PATH)")
    s.add_argument("--workers", type=positive, metavar="N",
                   help="local worker processes (default: the CPUs this process may use)")
    s.add_argument("--executor", type=executor_kind, default="processes",
                   metavar="processes|mpi|dask://HOST:PORT",
                   help="where the bases are built (default: processes)")
    s.set_defaults(run=cmd_precompute)

    s = sub.add_parser("pack", help="write a read-only pack of one or more caches")
    s.add_argument("outfile", metavar="OUTFILE")
    s.add_argument("--from", dest="sources", action="append", metavar="DIR_OR_FILE",
                   help="a cache or pack to include (repeatable; default: ZELQUA_CACHE_PATH)")
    s.set_defaults(run=cmd_pack)

    s = sub.add_parser("merge", help="fold caches and packs into a writable cache")
    s.add_argument("dest", metavar="DEST")
    s.add_argument("sources", nargs="+", metavar="SOURCE")
    s.set_defaults(run=cmd_merge)

    s = sub.add_parser("verify", help="check a cache by rebuilding its rows")
    s.add_argument("path", nargs="?", metavar="DIR_OR_FILE")
    s.add_argument("--sample", type=positive, metavar="N",
                   help="rebuild N rows chosen at random instead of all")
    s.set_defaults(run=cmd_verify)
    return p


def main(argv: Sequence[str] | None = None) -> int:
    args = parser().parse_args(argv)
    try:
        return int(args.run(args))
    except CommandError as e:
        warn(f"zelqua {args.command}: {e}")
        return 1
    except sqlite3.Error as e:  # a full disk, a file locked past the wait, a damaged file
        warn(f"zelqua {args.command}: SQLite: {e}")
        return 1
    except OSError as e:
        warn(f"zelqua {args.command}: {e}")
        return 1
    except KeyboardInterrupt:
        warn(f"zelqua {args.command}: interrupted")
        return 130
