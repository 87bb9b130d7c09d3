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
// In WAL mode on a local file system, a FileWatch (below) vouches for all three between looks.
#pragma once

#include <sys/types.h>

#include <array>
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

/// The journal mode recorded in the file's header, read through SQLite's own handle (a second
/// descriptor would drop the process's locks on the file when closed): 1 for the rollback
/// journal, 2 for WAL; nothing when unreadable (an empty file).
std::optional<int> header_mode(sqlite3_file *handle) noexcept;

/// How many times the process forked, as seen from here: a child sees one more than its parent
/// saw when it forked. A connection and a watch made before a fork belong to the parent: SQLite's
/// locks are the parent's, and the watch's event queue is shared with it.
std::uint64_t forks_so_far() noexcept;

/// Where SQLite keeps the WAL index of `db` mapped (its first region, whose start is the WAL
/// index header), or null. Only for a read-write connection whose pager has the WAL open, as
/// after a read in WAL mode: the mapping then lasts until the connection is closed, since this
/// connection never leaves WAL mode.
const volatile unsigned char *wal_index_of(sqlite3 *db, sqlite3_file *handle) noexcept;

/// A look at the file that takes no lock, runs no statement and walks no path, so that an
/// access of a warm process costs one system call that finds nothing to read: SQLite's WAL index
/// header, read where SQLite maps it, and a kernel watch on the file, its directory and the
/// directories above.
///
/// Soundness. Armed with the data version read after the look was taken, the watch answers for
/// that version while the header is as it was and no watch event has come in:
/// - Every commit in WAL mode, by any connection, rewrites the WAL index header (its change
///   counter, frame count, salts), both copies, before it returns. The header is read as SQLite
///   reads it, the first copy, a barrier, then the second; copies that differ count as a change.
///   Nobody takes the file out of WAL mode while this connection holds its shared lock on it.
/// - The kernel queues an event before the system call that causes it returns: a write to the
///   file or its truncation (copied over in place), a change of its links (deleted, or another
///   file renamed over it) or attributes, its own move, and a directory on its path renamed or
///   deleted. Checkpoints write the file too; they cost a full look, as does any event that
///   cannot be read or an overflowing queue.
/// The watch is set up before the first look of a connection, and each look drains it first:
/// what happens after the look is seen. A child of fork() shares the parent's event queue, so it
/// never reads it and sets up its own. Without a watch (no instance left, a network file
/// system) every access takes the full look.
class FileWatch {
  public:
    FileWatch() = default;
    FileWatch(const FileWatch &) = delete;
    FileWatch &operator=(const FileWatch &) = delete;
    ~FileWatch() { close(); }

    /// Takes the look, before the checks and the data version it is to be armed with.
    void look(const std::string &file, const volatile unsigned char *wal_index) noexcept;
    /// Records the data version read after the look of this access; without one, disarms.
    void arm(std::int64_t data_version) noexcept;
    void disarm() noexcept { armed_ = looked_ = false; }
    /// Gives the kernel watch up, when the connection closes; the next connection tries anew.
    void close() noexcept;
    /// The armed data version when nothing has changed since the look; otherwise nothing.
    std::optional<std::int64_t> unchanged() noexcept;

  private:
    static constexpr std::size_t kHeaderBytes = 48;
    using Header = std::array<unsigned char, kHeaderBytes>;
    static std::optional<Header> header_of(const volatile unsigned char *wal_index) noexcept;

    /// What reading the queued events found.
    enum class Events : std::uint8_t { None, Changed, Lost };
    Events read_events() noexcept;
    bool set_up(const std::string &file) noexcept;
    void drop() noexcept; ///< closes the instance

    int fd_ = -1;             ///< the inotify instance, or -1
    std::string file_;        ///< the file watched
    std::uint64_t forks_ = 0; ///< forks of the process when the instance was made
    const volatile unsigned char *wal_index_ = nullptr;
    Header header_{};
    bool given_up_ = false; ///< no watch could be set up for this connection's file
    bool looked_ = false;   ///< a look was taken and not yet armed
    bool armed_ = false;
    std::int64_t version_ = 0;
};

} // namespace zelqua::cache_detail
