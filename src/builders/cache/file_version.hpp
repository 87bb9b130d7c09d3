// Which committed state of which file the connection sees: the file's identity at its path, the
// journal mode in its header, and SQLite's data version.
//
// Soundness. Kept bases are served only while all three say the state is the one they were
// read or stored at.
// - Data version (PRAGMA data_version, read under a fresh read lock): SQLite moves it whenever
//   another connection, in this process or another, has committed since, in either journal
//   mode; in rollback mode it also moves when the header bytes that SQLite compares to keep its
//   page cache (24 to 39: change counter, page count, free list) differ, which is what a file
//   copied over the live one in place looks like. Our own commits leave it as it is.
// - A version recorded as the state of kept rows is read under the read lock of the statement
//   that read the row, or inside the write transaction (BEGIN IMMEDIATE) of our own store, so no
//   other commit falls between the row and its version.
// - Identity (device and inode at the path, looked at on every access): a file deleted or
//   renamed over is another file; the connection is opened again and the kept bases go with it.
// - Header mode: a WAL-mode file whose header no longer says WAL was overwritten in place
//   (copied over, truncated). Its connection's view (WAL index, cached pages) is of the old
//   file, so it is opened again; a data version cannot see that, as nothing committed.
// A change that none of these see, a file written in place outside SQLite with the same header
// bytes, is not seen by SQLite's own connections either.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

struct sqlite3;
struct sqlite3_file;

namespace zelqua::cache_detail {

/// Device and inode of a file, when they could be read.
struct FileIdentity {
    bool known = false;
    dev_t dev = 0;
    ino_t ino = 0;
};

/// The identity of the file SQLite has open on `db` under the name `file`, read right after
/// opening (unknown when the name cannot be looked at); nothing when the file at that name is
/// no longer the one SQLite opened, so that the caller opens again.
std::optional<FileIdentity> identity_at_opening(sqlite3 *db, const std::string &file);

/// Whether the file at `file` is still the one with identity `id`. Only a file that is gone or
/// another file counts as moved; when the path cannot be looked at for any other reason, or the
/// identity is unknown, the open connection stays in use.
bool still_in_place(const std::string &file, const FileIdentity &id) noexcept;

/// SQLite's own handle on the main database file of `db`, or null.
sqlite3_file *file_handle(sqlite3 *db) noexcept;

/// The journal mode recorded in the file's header, read through SQLite's own handle (a second
/// descriptor would drop the process's locks on the file when closed): 1 for the rollback
/// journal, 2 for WAL; nothing when unreadable (an empty file).
std::optional<int> header_mode(sqlite3_file *handle) noexcept;

} // namespace zelqua::cache_detail
