// Freshness: whether the database file is still in the committed state that a token names. It
// knows files and the kernel, never SQLite: the store hands it what it reads through SQLite (the
// data version, the journal mode in the header, where SQLite maps the WAL index).
//
// Soundness. Kept bases and symbols are served only while all of these say the state is the one
// they were read or stored at:
// - Data version (PRAGMA data_version, read by the store under a fresh read lock): SQLite moves
//   it whenever another connection, in this process or another, has committed since, in either
//   journal mode; in rollback mode it also moves when the header bytes that SQLite compares to
//   keep its page cache (24 to 39: change counter, page count, free list) differ, which is what a
//   file copied over the live one in place looks like. Our own commits leave it as it is.
// - A version recorded as the state of kept rows is read under the read lock of the statement
//   that read the row, or inside the write transaction (BEGIN IMMEDIATE) of our own store, so no
//   other commit falls between the row and its version.
// - Identity (device and inode at the path, looked at on every full look): a file deleted or
//   renamed over is another file; the connection is opened again and what was kept goes with it.
// - Header mode: a WAL-mode file whose header no longer says WAL was overwritten in place
//   (copied over, truncated). Its connection's view (WAL index, cached pages) is of the old
//   file, so it is opened again; a data version cannot see that, as nothing committed.
// A change that none of these see, a file written in place outside SQLite with the same header
// bytes, is not seen by SQLite's own connections either.
//
// Between full looks, in WAL mode on a local file system, a FileWatch (below) vouches for all of
// them at the cost of one system call.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct inotify_event;

namespace zelqua {

/// The token of a committed state of the cache database as this process's connection sees it.
/// `opening` changes whenever the connection is opened anew (another path, the file deleted or
/// replaced, a stale view dropped); `data` whenever another connection commits to the file, in
/// any journal mode. This process's own stores leave it as it is. Two equal versions therefore
/// mean the same committed rows, apart from what this process stored in between.
struct CacheVersion {
    std::uint64_t opening = 0;
    std::int64_t data = 0;
    friend bool operator==(const CacheVersion &, const CacheVersion &) = default;
};

namespace cache_detail {

/// Device and inode of a file, when they could be read.
struct FileIdentity {
    bool known = false;
    dev_t dev = 0;
    ino_t ino = 0;
};

/// The identity of the file at `file` now (unknown when it cannot be looked at).
FileIdentity identity_at(const std::string &file) noexcept;

/// Whether the file at `file` is still the one with identity `id`. Only a file that is gone or
/// another file counts as moved; when the path cannot be looked at for any other reason, or the
/// identity is unknown, the open connection stays in use.
bool still_in_place(const std::string &file, const FileIdentity &id) noexcept;

/// The value of the first field of SQLite's WAL index header (its format version) that this
/// watch knows. The header's layout (two copies of 48 bytes, 32-bit fields in native order, the
/// writer storing the second copy before the first) is the one SQLite documents for the WAL
/// index and keeps across its versions, so processes of different versions share it. An index
/// with another version is never vouched for: every access then takes the full look.
inline constexpr std::uint32_t kWalIndexVersion = 3007000;

/// A look at the file that takes no lock, runs no statement and walks no path, so that an
/// access of a warm process costs one system call that finds nothing to read: SQLite's WAL index
/// header, read where SQLite maps it, and a kernel watch on the file, its directory and the
/// directories above.
///
/// Armed with the data version read after the look was taken, the watch answers for that version
/// while the header is as it was and no watch event has come in:
/// - Every commit in WAL mode, by any connection, rewrites the WAL index header (its change
///   counter, frame count, salts), both copies, before it returns. The header is read as SQLite
///   reads it, the first copy, a barrier, then the second; copies that differ count as a change.
///   Nobody takes the file out of WAL mode while the connection holds its shared lock on it.
/// - The kernel queues an event before the system call that causes it returns: a write to the
///   file or its truncation (copied over in place), a change of its links (deleted, or another
///   file renamed over it) or attributes, its own move, and a directory on its path renamed or
///   deleted. Checkpoints write the file too; they cost a full look, as does any event that
///   cannot be read or an overflowing queue.
/// - The path as named (ZELQUA_CACHE_PATH) may lead to the file through symbolic links: a link
///   replaced (`ln -sfn`, a new link renamed over the old) makes an event in the directory that
///   holds it, which is watched for entries of that name. Every directory met on the way is
///   watched as the file's own are.
/// - A mount makes no inotify event: /proc/self/mountinfo, waited on in the same system call as
///   the watch (one epoll instance), reports any change of this process's mounts (POLLPRI), after
///   which the full look compares what the path leads to now.
/// The watch is set up before the first look of a connection, and each look drains it first:
/// what happens after the look is seen. Without a watch (no instance left, a network file
/// system) every access takes the full look. A forked child never uses its parent's watch (its
/// event queue is the parent's): its state is made afresh.
class FileWatch {
  public:
    FileWatch() = default;
    FileWatch(const FileWatch &) = delete;
    FileWatch &operator=(const FileWatch &) = delete;
    ~FileWatch() { close(); }

    /// Takes the look, before the checks and the data version it is to be armed with. `named`
    /// is the path as the user names it (empty: only `file` is watched).
    void look(const std::string &file, const volatile unsigned char *wal_index,
              const std::string &named = {}) noexcept;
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
    /// Whether an entry event names a symbolic link of the path in the directory watched.
    bool names_link(const inotify_event *event) const noexcept;
    bool set_up(const std::string &file, const std::string &named) noexcept;
    /// Watches every directory met while following `named` to its file, and the entries of
    /// the symbolic links met on the way.
    bool watch_named_path(const std::string &named);
    /// Whether the mount table changed since the last poll (which resets it); true when unknown.
    bool mounts_changed() noexcept;
    void drop() noexcept; ///< closes the instance

    int fd_ = -1;        ///< the inotify instance, or -1
    int mounts_fd_ = -1; ///< /proc/self/mountinfo, or -1
    int ready_fd_ = -1;  ///< epoll instance over the two above, or -1
    std::string file_;   ///< the file watched
    std::string named_;  ///< the path as named when the watch was set up
    /// The symbolic links on the named path: the watch of the directory holding each, its name.
    std::vector<std::pair<int, std::string>> links_;
    const volatile unsigned char *wal_index_ = nullptr;
    Header header_{};
    bool given_up_ = false; ///< no watch could be set up for this connection's file
    bool looked_ = false;   ///< a look was taken and not yet armed
    bool armed_ = false;
    std::int64_t version_ = 0;
};

/// The freshness of one connection's view of its file: the answer to "is the file still in the
/// state of the token read at the last look?", from what the store read through SQLite, the
/// file's identity and the watch.
class Freshness {
  public:
    /// A connection newly opened on `file`, whose identity was `id` at the opening, for the
    /// path `named` as the user names it (which may lead to `file` through symbolic links; a
    /// relative one is taken from the working directory of now).
    void opened(std::string file, FileIdentity id, std::string named = {}) noexcept;
    /// Forgets the file and gives the watch up (the connection is let go).
    void close() noexcept;

    /// The fast path: the data version of the last look while the watch vouches that nothing has
    /// changed since; nothing otherwise, and the caller takes the full look.
    std::optional<std::int64_t> vouched() noexcept { return watch_.unchanged(); }

    /// The full look, taken before the data version is read: whether the file at its path is
    /// still the one opened, and not overwritten in place. `wal` says the connection runs in WAL
    /// mode (with `wal_index` mapped when known, on a local file system), `header_mode` is the
    /// journal mode the header says now. The watch takes its look here (or is disarmed).
    enum class Look : std::uint8_t {
        InPlace,     ///< the same file, as it was
        Moved,       ///< another file at the path, or none
        Overwritten, ///< the same file, overwritten in place: the connection's view is stale
    };
    Look in_place(bool wal, bool local, const volatile unsigned char *wal_index,
                  std::optional<int> header_mode) noexcept;
    /// The data version read after the full look: the watch vouches for it from now on.
    void read(std::int64_t data_version) noexcept { watch_.arm(data_version); }

    const std::string &file() const noexcept { return file_; }
    const FileIdentity &identity() const noexcept { return id_; }

  private:
    std::string file_;    ///< SQLite's absolute name of the open file
    FileIdentity id_;     ///< its identity at the opening
    std::string named_;   ///< the path as named, absolute (empty: not known)
    FileIdentity dir_id_; ///< the identity of the named path's directory at the opening
    FileWatch watch_;
};

} // namespace cache_detail
} // namespace zelqua
