// Which committed state of which file the connection sees: the file's identity at its path and
// the change counter in its header.
//
// Soundness. Kept bases are served only while the file at the path is still the one the
// connection has open (same device and inode) and its change counter is the one they were read
// or stored at.
// - The counter is read through SQLite's own handle (a second descriptor would drop the
//   process's locks on the file when closed), and only in rollback-journal mode: in WAL mode
//   commits do not move the counter in the file, so it proves nothing and nothing is served.
// - Without a lock the value may be read while another connection commits. That is sound for
//   comparing: a commit writes page 1, which holds the counter, before any other page and
//   before its commit point, and the counter never returns to an earlier value except when a
//   failed transaction is rolled back to that very state.
// - A value recorded as the state of kept rows is read only under SQLite's read lock (inside
//   the statement that read the row) or write lock (inside the write transaction, whose commit
//   then moves it on by exactly one).
// - A file deleted or renamed over changes the identity at the path; the connection is then
//   opened again and the kept bases go with the old one.
#pragma once

#include <sys/types.h>

#include <cstdint>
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

/// The change counter of the database file; nothing when the file is not in rollback-journal
/// mode or cannot be read.
std::optional<std::uint32_t> change_counter(sqlite3_file *handle) noexcept;

} // namespace zelqua::cache_detail
