"""Cache databases as the command opens them: paths, read-only and writable connections.

Every database file is opened through SQLite alone: closing any other descriptor of a file drops
every POSIX lock the process holds on it, SQLite's included. Paths reach SQLite as URIs with
every special character escaped, and values only as bound parameters.
"""

from __future__ import annotations

import os
import sqlite3
import urllib.parse
from collections.abc import Iterator
from contextlib import contextmanager

DB_NAME = "cgbasis.db"
# The statement zelqua creates its table with, byte for byte.
CREATE_TABLE = ("CREATE TABLE IF NOT EXISTS cgbasis (\n"
                "            spins BLOB PRIMARY KEY,\n"
                "            data BLOB NOT NULL\n"
                "        )")
# How long a writer waits for another process's lock, in seconds: zelqua's own processes hold
# it for one statement at a time.
BUSY_TIMEOUT = 60.0


class CommandError(Exception):
    """A failure the command reports in one line and exits with status 1."""


def default_db_path() -> str:
    """The database the library would use now, from ZELQUA_CACHE_PATH."""
    value = os.environ.get("ZELQUA_CACHE_PATH")
    if value is None:
        return os.path.join(".zelqua", DB_NAME)
    return os.path.join(value, DB_NAME) if value else DB_NAME


def db_path_of(dir_or_file: str | None) -> str:
    """The database of a cache directory, or the file itself; the default cache without one."""
    if dir_or_file is None:
        return default_db_path()
    if os.path.isdir(dir_or_file):
        return os.path.join(dir_or_file, DB_NAME)
    return dir_or_file


def pack_paths() -> list[str]:
    """The packs named by ZELQUA_CACHE_PACKS, in order: ':' separates, empty entries are
    ignored, relative paths are taken from the working directory."""
    value = os.environ.get("ZELQUA_CACHE_PACKS", "")
    return [os.path.abspath(p) for p in value.split(":") if p]


def sqlite_uri(path: str, mode: str) -> str:
    """The URI of a file for sqlite3.connect(..., uri=True), every special character escaped."""
    return "file:" + urllib.parse.quote(os.path.abspath(path)) + "?mode=" + mode


def open_read_only(path: str) -> sqlite3.Connection:
    """A read-only connection to an existing cache database holding the table cgbasis; it sees
    the rows still in a -wal beside it. CommandError naming the file otherwise."""
    if not os.path.exists(path):
        raise CommandError(f"{path}: no such file")
    if os.path.isdir(path):
        raise CommandError(f"{path}: a directory without {DB_NAME}")
    try:
        db = sqlite3.connect(sqlite_uri(path, "ro"), uri=True, timeout=BUSY_TIMEOUT,
                             isolation_level=None)
    except sqlite3.Error as e:
        raise CommandError(f"{path}: cannot be opened: {e}") from None
    try:
        found = db.execute("SELECT count(*) FROM sqlite_master WHERE type = 'table' "
                           "AND name = 'cgbasis'").fetchone()[0]
    except sqlite3.Error as e:
        db.close()
        raise CommandError(f"{path}: not a cache database: {e}") from None
    if not found:
        db.close()
        raise CommandError(f"{path}: not a cache database (no table cgbasis)")
    return db


def open_writable(path: str) -> sqlite3.Connection:
    """A connection to a writable cache database, created with its directory and table as zelqua
    creates them when missing. Transactions are explicit."""
    parent = os.path.dirname(path)
    try:
        if parent:
            os.makedirs(parent, exist_ok=True)
        db = sqlite3.connect(sqlite_uri(path, "rwc"), uri=True, timeout=BUSY_TIMEOUT,
                             isolation_level=None)
    except (OSError, sqlite3.Error) as e:
        raise CommandError(f"{path}: cannot be opened for writing: {e}") from None
    try:
        db.execute(CREATE_TABLE)
    except sqlite3.Error as e:
        db.close()
        raise CommandError(f"{path}: not a cache database: {e}") from None
    return db


def refuse_pack(path: str) -> None:
    """CommandError when `path` is one of the packs named by ZELQUA_CACHE_PACKS: a pack is
    shared read-only and is never written."""
    for pack in pack_paths():
        try:
            same = os.path.samefile(pack, path)
        except OSError:
            same = os.path.abspath(pack) == os.path.abspath(path)
        if same:
            raise CommandError(f"{path} is a pack named by ZELQUA_CACHE_PACKS: a pack is never "
                               "written; make a new one with zelqua pack")


@contextmanager
def transaction(db: sqlite3.Connection) -> Iterator[None]:
    """A write transaction that takes the write lock at once; rolled back on any exception."""
    db.execute("BEGIN IMMEDIATE")
    try:
        yield
    except BaseException:
        db.execute("ROLLBACK")
        raise
    db.execute("COMMIT")


def has_row(db: sqlite3.Connection, key: bytes) -> bool:
    return db.execute("SELECT 1 FROM cgbasis WHERE spins = ?", (key,)).fetchone() is not None


def stored_data(db: sqlite3.Connection, key: bytes) -> object:
    """The data of the row with this key, as stored (bytes, or another type), or None."""
    row = db.execute("SELECT data FROM cgbasis WHERE spins = ?", (key,)).fetchone()
    return None if row is None else row[0]


def rows(db: sqlite3.Connection) -> Iterator[tuple[object, object]]:
    """Every (spins, data) of the table, as stored, in key order."""
    yield from db.execute("SELECT spins, data FROM cgbasis ORDER BY spins")


def integrity_problems(db: sqlite3.Connection) -> list[str]:
    """What PRAGMA integrity_check reports; empty for a sound file."""
    found = [r[0] for r in db.execute("PRAGMA integrity_check")]
    return [] if found == ["ok"] else found
