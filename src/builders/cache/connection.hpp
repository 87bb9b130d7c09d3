// The process's one cache connection: the slot that holds it, the file it is open on, its kept
// statements and the in-memory layer over it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "builders/cache/file_version.hpp"
#include "builders/cache/memory_layer.hpp"
#include "builders/cache/statements.hpp"

struct sqlite3;
struct sqlite3_file;

namespace zelqua::cache_detail {

/// The one connection of the process, the file it is open on, its prepared statements and
/// the in-memory layer over it.
struct ConnectionSlot {
    std::mutex mutex;
    /// The thread holding `mutex`, if any. Long cache operations poll for cancellation, and
    /// the host's hook may run code (a Python signal handler) that calls into the cache again
    /// on the same thread: that call must fail, not wait for itself forever.
    std::atomic<std::thread::id> owner{};
    std::string path;               ///< as resolved when opened; compared as a path
    std::string file;               ///< SQLite's absolute name of the open file
    FileIdentity id;                ///< identity of the open file
    sqlite3 *db = nullptr;          ///< null until the first successful open
    sqlite3_file *handle = nullptr; ///< SQLite's own handle on the open file
    std::uint64_t opening = 0;      ///< which opening of the process this connection is
    std::uint64_t forks = 0;        ///< forks_so_far() when it was opened
    bool table_ready = false;       ///< the table was created (or found) on this connection
    bool local = false;             ///< the file is on a local file system
    bool wal = false;               ///< synchronous level set for WAL mode (else left at full)
    bool reopen = false;            ///< the next access opens anew: the connection's view is stale
    bool no_wait = false;           ///< busy waits give up at once (optional work at opening)
    bool cancel_pending = false;    ///< a busy wait ended because the host asked to stop
    bool waited_out = false;        ///< this access already waited the bound out for the table
    std::chrono::steady_clock::time_point busy_since{}; ///< start of the current busy wait
    Statements statements{};
    /// SQLite's mapping of the WAL index, once known for this connection; lasts as long as it.
    const volatile unsigned char *wal_index = nullptr;
    FileWatch watch;
    /// The data version that the watch vouched for at the start of this access, if it did.
    std::optional<std::int64_t> quiet;
    MemoryLayer layer;
    /// The blob of the store in progress; its pages are reused by the next store unless large.
    std::vector<std::uint8_t> blob;
};

/// Whether `rc` reports contention: the lock could not be had within the bound of the busy
/// wait. When the wait ended because the host asked to stop, throws Cancelled instead (SQLite
/// has returned by then, so unwinding is safe).
bool contended(ConnectionSlot &slot, int rc);

/// Creates the table unless the connection has it: true when it is there, false when the lock
/// could not be had (contention; at once when this access already waited it out while
/// opening), or CacheError "Failed to create table: ...".
Result<bool> create_table(ConnectionSlot &slot);

/// What a statement that failed with SQLITE_ERROR meets: the table is there (the failure
/// stands), it was gone and is created again (the file was emptied or the table dropped from
/// outside), or it was gone and the lock for creating it could not be had.
enum class TableState : std::uint8_t { Present, Recreated, Busy };
TableState recreate_table_if_gone(ConnectionSlot &slot);

/// Whether the open connection is the one for `path` and the file at it, as at the start of an
/// access (every check before the data version): the watch answers when nothing has changed,
/// otherwise the identity and, in WAL mode, the header's mode are looked at, and the watch
/// takes its look for the data version that version_at_access() reads next. A file in WAL
/// mode whose header no longer says so marks the connection to be opened again.
bool file_in_place(ConnectionSlot &slot, const std::string &path);

/// The version of the file at the start of an access, after file_in_place(): the one the watch
/// vouched for, or version_now(), which then arms the watch.
Result<std::optional<CacheVersion>> version_at_access(ConnectionSlot &slot,
                                                      std::string_view context);

/// The data version of the file as of a read lock taken now (or, inside a transaction, as of
/// that transaction): it moves whenever another connection commits. Nothing under contention;
/// CacheError "`context`: ..." on other failures.
Result<std::optional<std::int64_t>> data_version(ConnectionSlot &slot, std::string_view context);

/// The version of the file now: data_version() with the connection's opening.
Result<std::optional<CacheVersion>> version_now(ConnectionSlot &slot, std::string_view context);

/// Sets the synchronous level for the journal mode the file is in now, before a write.
void match_sync_to_mode(ConnectionSlot &slot) noexcept;

/// Counters of the process, over all connections.
struct Counters {
    std::atomic<std::uint64_t> rows_stored{0};
    std::atomic<std::uint64_t> stores_skipped{0};
    std::atomic<std::uint64_t> reads_skipped{0};
};
Counters &counters() noexcept;

/// Created on first use and deliberately never destroyed: no destructor may close the
/// connection (or touch the mutex) while other code still runs during process exit.
ConnectionSlot &connection_slot();

} // namespace zelqua::cache_detail
