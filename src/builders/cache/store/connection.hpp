// The store's connection: the slot that holds it (DB_CONNECTION), the guard through which it is
// used, and the store's process-wide state. The store is the only code that calls SQLite.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "builders/cache/freshness/freshness.hpp"
#include "builders/cache/store/packs.hpp"
#include "builders/cache/store/statements.hpp"
#include "error/error.hpp"

struct sqlite3;
struct sqlite3_file;

namespace zelqua::cache_detail {

/// The one connection of the process to the writable cache, the file it is open on and its
/// prepared statements. Every member but `mutex` and `owner` is guarded by `mutex`.
struct ConnectionSlot : StatementHolder {
    std::mutex mutex;
    /// The thread holding `mutex`, if any. Long cache operations poll for cancellation, and
    /// the host's hook may run code (a Python signal handler) that calls into the cache again
    /// on the same thread: that call must not wait for itself forever.
    std::atomic<std::thread::id> owner{};
    std::string path; ///< as resolved when opened; compared as a path
    /// A path whose cache this process cannot use at all (see get_connection); reset when the
    /// path changes.
    std::optional<std::string> unusable;
    /// ZELQUA_CACHE_PACKS as read by the access under way (null: unset).
    const char *packs_variable = nullptr;
    sqlite3_file *handle = nullptr; ///< SQLite's own handle on the open file
    std::uint64_t opening = 0;      ///< which opening of the process this connection is
    bool table_ready = false;       ///< the table was created (or found) on this connection
    bool local = false;             ///< the file is on a local file system
    bool wal = false;               ///< synchronous level set for WAL mode (else left at full)
    bool reopen = false;            ///< the next access opens anew: the connection's view is stale
    bool no_wait = false;           ///< busy waits give up at once (optional work at opening)
    bool cancel_pending = false;    ///< a busy wait ended because the host asked to stop
    bool waited_out = false;        ///< this access already waited the bound out for the table
    std::chrono::steady_clock::time_point busy_since{}; ///< start of the current busy wait
    /// SQLite's mapping of the WAL index, once known for this connection; lasts as long as it.
    const volatile unsigned char *wal_index = nullptr;
    Freshness freshness; ///< the file's identity and watch
    /// The data version that the watch vouched for at the start of this access, if it did.
    std::optional<std::int64_t> quiet;
    /// The blob of the store in progress; its pages are reused by the next store unless large.
    std::vector<std::uint8_t> blob;
};

/// What the store did since the process started (atomics: read without the lock).
struct Counters {
    std::atomic<std::uint64_t> rows_stored{0};
    std::atomic<std::uint64_t> stores_skipped{0};
    std::atomic<std::uint64_t> reads_skipped{0};
    std::atomic<std::uint64_t> pack_hits{0};
};

/// The store's process-wide state, made afresh in a forked child at its first use.
///
/// Locking: `DB_CONNECTION.mutex` guards DB_CONNECTION (but its `owner`), `packs` and `parent`; it
/// is taken with lock_blocking (a thread holding the interpreter lock waits with it released) and
/// held for one whole query or store, during which the buffer pool's mutex (arrays decoded or
/// freed) and the memory part's (its lookups and admissions) may be taken: both are leaves.
/// `counters` and `openings` are atomics.
///
/// Fork: the child's state starts with a fresh mutex, no connection and counters at zero. The
/// parent's is left as it was, never freed: its mutex may be held by a thread the child does not
/// have, and its slot half-updated. Only when its mutex was free at the fork is its connection
/// closed in the child, at the child's first access: SQLite keeps one record of locks per file
/// for all connections of a process, and the parent's connection would make it claim locks the
/// child does not hold. Closing then writes nothing (no checkpoint on close, the WAL kept).
struct StoreState {
    explicit StoreState(StoreState *forked_from) noexcept : parent(forked_from) {}
    StoreState(const StoreState &) = delete;
    StoreState &operator=(const StoreState &) = delete;

    ConnectionSlot DB_CONNECTION;
    PackSet packs; ///< the read-only packs, consulted before DB_CONNECTION's file
    Counters counters;
    std::atomic<std::uint64_t> openings{0};
    /// In a forked child until its first access: the state this process was forked with.
    StoreState *parent = nullptr;
};

/// This process's store state.
StoreState &store_state();

/// Exclusive access to the process's one cache connection; destruction releases the lock.
/// Holders leave the connection as they found it (no open transaction, statements reset) on
/// every exit path, exceptions included, so nothing is ever poisoned.
class ConnectionGuard {
  public:
    ConnectionGuard(std::unique_lock<std::mutex> lock, ConnectionSlot *slot,
                    bool usable = true) noexcept
        : lock_(std::move(lock)), slot_(slot), usable_(usable) {}
    ConnectionGuard(ConnectionGuard &&) noexcept = default;
    ~ConnectionGuard();
    ConnectionGuard &operator=(ConnectionGuard &&) = delete;
    ConnectionGuard(const ConnectionGuard &) = delete;
    ConnectionGuard &operator=(const ConnectionGuard &) = delete;

    /// False when the cache of the path cannot be used by this process at all: reads find
    /// nothing and stores are skipped. The slot's connection, if any, is for another path.
    bool usable() const noexcept { return usable_; }
    sqlite3 *db() const noexcept { return slot_->db; }
    ConnectionSlot &slot() const noexcept { return *slot_; }

  private:
    std::unique_lock<std::mutex> lock_;
    ConnectionSlot *slot_;
    bool usable_;
};

/// Whether the calling thread holds the connection's lock (a call from a signal handler run at a
/// cancellation poll of one of its cache operations).
bool held_by_this_thread() noexcept;

/// Opens (or reuses) the connection for the current path; CacheError on failure. The file at
/// the path is checked at every call: when it is gone or another file, the cache is opened
/// again as on first use (directory, file, table). A cache whose directory cannot be created,
/// or whose file can be neither written nor read, for want of permission or of a writable file
/// system, is no failure: the guard is then not usable() and the path is not tried again while
/// it stays the path. A file that can be read but not written is opened read-only.
/// A usable guard without a connection (db() null) means the file is there but not to be used
/// by this process now (a WAL-mode file on a network file system that could not be taken out of
/// WAL): the caller skips its read or store.
Result<ConnectionGuard> get_connection();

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
/// access (every check before the data version): freshness answers when nothing has changed,
/// otherwise it takes the full look for the data version that version_at_access() reads next.
/// A file overwritten in place marks the connection to be opened again.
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

} // namespace zelqua::cache_detail

namespace zelqua {
using cache_detail::ConnectionGuard;
using cache_detail::get_connection;
} // namespace zelqua
