// The store's one connection: opened for the path of the moment, reused while the path
// and the file at it stay the same, and opened again as on first use otherwise.
//
// Commits. On a local file system the file is put in WAL mode with synchronous=NORMAL: a commit
// appends to the -wal file without waiting for the disk, and is visible to every other
// connection when it returns. kill -9 at any moment leaves a file that the next opener recovers;
// a crash of the machine may lose the latest commits, never the file. Network file systems
// cannot share the WAL index between hosts, so there the file keeps the rollback journal with
// full sync.
//
// Contention. A lock that cannot be had within kBusyBound costs the call its use of the cache,
// never its result: a read becomes a miss, a store is skipped. Meanwhile the wait polls for
// cancellation at the cadence of the other polls.
#include "builders/cache/store/connection.hpp"

#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>
#include <utility>

#include "builders/cache/store/paths.hpp"
#include "builders/cache/store/stoppable_vfs.hpp"
#include "error/blocking.hpp"
#include "error/cancel.hpp"
#include "error/process_state.hpp"

namespace zelqua {
namespace cache_detail {
namespace {

constexpr auto kBusyBound = std::chrono::milliseconds(5000);
constexpr auto kBusyPoll = std::chrono::milliseconds(2);
constexpr int kOpenFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;

constexpr const char *kCreateTable = "CREATE TABLE IF NOT EXISTS cgbasis (\n"
                                     "            spins BLOB PRIMARY KEY,\n"
                                     "            data BLOB NOT NULL\n"
                                     "        )";

/// Never destroyed: no destructor may close the connection (or touch the mutex) while other code
/// still runs during process exit. A forked child makes its own.
PerProcess<StoreState> store;

std::string os_message(int err) { return std::system_category().message(err); }

/// SQLite's busy handler: waits in steps of kBusyPoll, asking the host whether to stop at each,
/// for at most kBusyBound from the first try.
int busy_wait(void *arg, int count) noexcept {
    ConnectionSlot &slot = *static_cast<ConnectionSlot *>(arg);
    if (slot.no_wait) return 0;
    const auto now = std::chrono::steady_clock::now();
    if (count == 0) slot.busy_since = now;
    if (now - slot.busy_since >= kBusyBound) return 0;
    if (cancel_requested()) {
        slot.cancel_pending = true;
        return 0;
    }
    std::this_thread::sleep_for(kBusyPoll);
    return 1;
}

/// File systems shared between hosts (by statfs magic), where WAL's shared-memory index does
/// not work: NFS, SMB/CIFS, Lustre, GPFS, Ceph, AFS, 9p, GlusterFS and others over FUSE, BeeGFS,
/// OrangeFS, GFS2, OCFS2, Panasas.
bool on_network_file_system(const std::string &file) {
    struct statfs fs;
    if (::statfs(file.c_str(), &fs) != 0) return true; // unknown: keep the safe default
    switch (static_cast<unsigned long>(fs.f_type)) {
    case 0x6969UL:     // NFS
    case 0x517BUL:     // SMB
    case 0xFE534D42UL: // SMB2
    case 0xFF534D42UL: // CIFS
    case 0x0BD00BD0UL: // Lustre
    case 0x47504653UL: // GPFS
    case 0x00C36400UL: // Ceph
    case 0x5346414FUL: // AFS
    case 0x6B414653UL: // kAFS
    case 0x01021997UL: // 9p
    case 0x65735546UL: // FUSE
    case 0x19830326UL: // BeeGFS
    case 0x20030528UL: // OrangeFS
    case 0x01161970UL: // GFS2
    case 0x7461636FUL: // OCFS2
    case 0xAAD7AAEAUL: // Panasas
    case 0x73757245UL: // Coda
    case 0x564CUL:     // NCP
        return true;
    default:
        return false;
    }
}

/// Whether the file at `path` is the one with identity `id`.
bool same_file(const std::string &path, const FileIdentity &id) {
    struct stat st;
    return id.known && ::stat(path.c_str(), &st) == 0 && st.st_dev == id.dev && st.st_ino == id.ino;
}

/// Lets the slot's connection go, with all that belongs to it: its statements, SQLite's mapping
/// of the WAL index and the watch. Closed, it goes without writing (no checkpoint on close, the
/// WAL kept).
void let_connection_go(ConnectionSlot &slot) noexcept {
    slot.freshness.close();
    slot.quiet.reset();
    slot.wal_index = nullptr;
    slot.handle = nullptr;
    close_connection(slot.db, slot.statements);
    slot.statements = {};
    slot.db = nullptr;
}

/// In a forked child, at its first access: lets go of the connections of the states it was forked
/// with, where that is safe (see StoreState). A state whose mutex was held at the fork, or whose
/// connection was inside a transaction or a statement (another thread's, caught by the fork), is
/// left as it is.
void let_parents_go(StoreState *parent) noexcept {
    for (; parent != nullptr; parent = parent->parent) {
        ConnectionSlot &old = parent->DB_CONNECTION;
        if (!old.mutex.try_lock()) return; // never unlocked: nobody in this process uses it
        if (old.db == nullptr) continue;
        bool busy = !sqlite3_get_autocommit(old.db);
        for (sqlite3_stmt *stmt = sqlite3_next_stmt(old.db, nullptr); stmt != nullptr && !busy;
             stmt = sqlite3_next_stmt(old.db, stmt))
            busy = sqlite3_stmt_busy(stmt) != 0;
        if (busy) return;
        old.freshness.close();
        // Statements prepared outside the kept ones would keep it open as a zombie.
        while (sqlite3_stmt *stmt = sqlite3_next_stmt(old.db, nullptr)) {
            for (sqlite3_stmt *&kept : old.statements)
                if (kept == stmt) kept = nullptr;
            sqlite3_finalize(stmt);
        }
        close_connection(old.db, old.statements);
        old.db = nullptr;
    }
}

bool exists(const std::string &path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

/// Removes a -wal and -shm file left beside the file SQLite has just opened on `db` (no
/// statement run yet, so SQLite has not looked at them) by a database that was deleted, renamed
/// over or overwritten in place (a deleted cache directory, a file copied over the cache): SQLite
/// would otherwise take them for this file's and apply another database's pages to it. A
/// database that owns such files says WAL in its header, written before either file is made, so
/// looking for the files first and at the header second never takes a live pair for a stale one.
/// The header is read through SQLite's own handle: closing a descriptor of our own would drop
/// every lock this process holds on the file, other connections' included.
void remove_stale_wal_files(sqlite3 *db, const std::string &file) {
    const std::string wal = file + "-wal", shm = file + "-shm";
    if (!exists(wal) && !exists(shm)) return;
    if (header_mode(file_handle(db)) == 2) return;
    ::unlink(wal.c_str());
    ::unlink(shm.c_str());
}

/// Puts a file on a local file system into WAL mode, once per file: never waits for the lock
/// (another process switches it, or a later opening does), and never next to a -wal or -shm file
/// of a rollback-mode database, which can only be left over from a deleted database of the same
/// name (a deleted cache directory) and must not be taken for this file's.
void use_wal_if_local(ConnectionSlot &slot, sqlite3 *db, const std::string &file, bool local) {
    if (!local) return;
    sqlite3_file *const handle = file_handle(db);
    if (header_mode(handle) == 1 && !exists(file + "-wal") && !exists(file + "-shm")) {
        slot.no_wait = true;
        sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
        slot.no_wait = false;
    }
}

/// Whether an operating-system error says this process may not write (or read) there.
bool denied(int err) { return err == EROFS || err == EACCES || err == EPERM; }

/// Whether `rc` from opening or first reading a file says it cannot be used by this process at
/// all: read-only in a way that leaves nothing to read (no table, a WAL index that cannot be
/// opened), or not openable for want of permission or a writable file system.
bool unreadable(sqlite3 *db, int rc, const std::string &path) {
    if ((rc & 0xFF) == SQLITE_READONLY || (rc & 0xFF) == SQLITE_PERM) return true;
    if ((rc & 0xFF) != SQLITE_CANTOPEN) return false;
    // Opened read-only, yet not readable (a WAL-mode file whose -shm is missing).
    if (db != nullptr && (denied(sqlite3_system_errno(db)) || sqlite3_db_readonly(db, "main") == 1))
        return true;
    // A file that does not exist in a directory that cannot be written.
    const std::string dir = parent_dir(path);
    return !exists(path) && ::access(dir.empty() ? "." : dir.c_str(), W_OK) != 0 && denied(errno);
}

/// Takes a WAL-mode file on a network file system back to the rollback journal, before anything
/// else touches it: WAL's shared-memory index only works among the processes of one host, so
/// hosts sharing the file through the network could corrupt it. In exclusive locking mode SQLite
/// keeps the index of the WAL in its own memory and never makes a -shm file; the switch needs
/// the exclusive lock, which is not waited for. False when the file stays in WAL mode (another
/// process holds a lock on it): this process must then not use it.
bool leave_wal(ConnectionSlot &slot, sqlite3 *db) {
    slot.no_wait = true;
    std::string mode;
    int rc = sqlite3_exec(db, "PRAGMA main.locking_mode=EXCLUSIVE", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK)
        rc = sqlite3_exec(
            db, "PRAGMA main.journal_mode=DELETE",
            [](void *arg, int n, char **values, char **) {
                if (n == 1 && values[0] != nullptr) *static_cast<std::string *>(arg) = values[0];
                return 0;
            },
            &mode, nullptr);
    const bool left = rc == SQLITE_OK && mode == "delete";
    // Back to normal locking; the exclusive lock goes with the next read.
    sqlite3_exec(db, "PRAGMA main.locking_mode=NORMAL", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "SELECT 1 FROM main.sqlite_master LIMIT 1", nullptr, nullptr, nullptr);
    slot.no_wait = false;
    return left;
}

struct DbCloser {
    void operator()(sqlite3 *db) const noexcept { sqlite3_close_v2(db); }
};

/// A newly opened connection, not yet in the slot.
struct Opened {
    std::unique_ptr<sqlite3, DbCloser> db;
    std::string file;
    FileIdentity id;
    bool table_ready = false;
    bool local = false;
    /// A WAL-mode file on a network file system that could not be taken out of WAL: not used.
    bool refused = false;
};

/// Opens the database at `path` as on first use: directory, file, table (the table only when
/// its lock can be had; otherwise a later access creates it). Nothing is kept. Nothing (no
/// error) when the cache cannot be used by this process at all: its directory cannot be
/// created, or its file neither written nor read (a file that can be read but not written opens
/// read-only, as SQLite does by itself: its stores are skipped).
Result<std::optional<Opened>> open_database(ConnectionSlot &slot, const std::string &path) {
    if (const std::string dir = parent_dir(path); !dir.empty()) {
        if (const int err = create_directories(dir); err != 0) {
            if (denied(err)) return std::optional<Opened>();
            return fail(cache_error("Failed to create cache directory", os_message(err)));
        }
    }
    Opened opened;
    for (int attempt = 0; attempt < 3; ++attempt) {
        sqlite3 *raw = nullptr;
        int rc = sqlite3_open_v2(sqlite_file_name(path).c_str(), &raw, kOpenFlags, stoppable_vfs());
        opened.db.reset(raw);
        if (rc == SQLITE_OK) {
            const char *name = sqlite3_db_filename(raw, "main");
            if (name != nullptr && *name != '\0') remove_stale_wal_files(raw, name);
        }
        if (rc == SQLITE_OK) rc = sqlite3_busy_handler(raw, busy_wait, &slot);
        if (rc == SQLITE_OK) {
            const char *name = sqlite3_db_filename(raw, "main");
            if (name != nullptr && *name != '\0' && on_network_file_system(name) &&
                header_mode(file_handle(raw)) == 2 && !leave_wal(slot, raw)) {
                opened.refused = true;
                opened.db.reset();
                return opened;
            }
        }
        // Closing a connection (when the file moved or was overwritten) must neither delete a
        // -wal or -shm file by name, which may by then belong to the file that replaced it, nor
        // copy its WAL into a file that is no longer the one it was written for. The frames
        // stay in their -wal file, where the next opener of that file finds them.
        int persist = 1;
        if (rc == SQLITE_OK)
            rc = sqlite3_file_control(raw, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
        if (rc == SQLITE_OK)
            rc = sqlite3_db_config(raw, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        if (rc != SQLITE_OK) {
            if (unreadable(raw, rc, path)) return std::optional<Opened>();
            return fail(sqlite_failure("Failed to open database", raw, rc));
        }
        rc = sqlite3_exec(raw, kCreateTable, nullptr, nullptr, nullptr);
        opened.table_ready = rc == SQLITE_OK;
        if (rc != SQLITE_OK && !contended(slot, rc)) {
            if (unreadable(raw, rc, path)) return std::optional<Opened>();
            return fail(sqlite_failure("Failed to create table", raw, rc));
        }

        const char *name = sqlite3_db_filename(raw, "main");
        opened.file = name != nullptr ? name : "";
        opened.id = identity_at(opened.file);
        // A file swapped in between opening and looking at the path would give the connection
        // an identity that is not its own; a second look through SQLite's handle catches that.
        int moved = 0;
        if (sqlite3_file_control(raw, "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK ||
            !moved)
            break;
        opened.id = {};
    }
    opened.local = !opened.file.empty() && !on_network_file_system(opened.file);
    if (opened.table_ready && !sqlite3_db_readonly(opened.db.get(), "main"))
        use_wal_if_local(slot, opened.db.get(), opened.file, opened.local);
    return std::optional<Opened>(std::move(opened));
}

/// Where SQLite keeps the WAL index of `db` mapped (its first region, whose start is the WAL
/// index header), or null. Only for a read-write connection whose pager has the WAL open, as
/// after a read in WAL mode: the mapping then lasts until the connection is closed, since this
/// connection never leaves WAL mode.
const volatile unsigned char *wal_index_of(sqlite3 *db, sqlite3_file *handle) noexcept {
    if (handle == nullptr || handle->pMethods == nullptr || handle->pMethods->iVersion < 2 ||
        handle->pMethods->xShmMap == nullptr || sqlite3_db_readonly(db, "main") != 0)
        return nullptr;
    // The pager's own mode: WAL only when it has the WAL open (after a read in WAL mode).
    bool wal = false;
    if (sqlite3_exec(
            db, "PRAGMA main.journal_mode",
            [](void *arg, int n, char **values, char **) {
                *static_cast<bool *>(arg) =
                    n == 1 && values[0] != nullptr && std::strcmp(values[0], "wal") == 0;
                return 0;
            },
            &wal, nullptr) != SQLITE_OK ||
        !wal)
        return nullptr;
    // Region 0 at SQLite's region size; with the region mapped already, this maps nothing.
    constexpr int kRegionBytes = 32768;
    volatile void *region = nullptr;
    if (handle->pMethods->xShmMap(handle, 0, kRegionBytes, 0, &region) != SQLITE_OK) return nullptr;
    return static_cast<const volatile unsigned char *>(region);
}

} // namespace

bool contended(ConnectionSlot &slot, int rc) {
    if ((rc & 0xFF) != SQLITE_BUSY) return false;
    if (slot.cancel_pending) {
        slot.cancel_pending = false;
        throw Cancelled();
    }
    return true;
}

Result<bool> create_table(ConnectionSlot &slot) {
    if (slot.table_ready) return true;
    if (std::exchange(slot.waited_out, false)) return false;
    const int rc = sqlite3_exec(slot.db, kCreateTable, nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) {
        slot.table_ready = true;
        use_wal_if_local(slot, slot.db, slot.freshness.file(), slot.local);
        return true;
    }
    if (contended(slot, rc)) return false;
    return fail(sqlite_failure("Failed to create table", slot.db, rc));
}

TableState recreate_table_if_gone(ConnectionSlot &slot) {
    bool found = false;
    const int rc = sqlite3_exec(
        slot.db, "SELECT 1 FROM main.sqlite_master WHERE type = 'table' AND name = 'cgbasis'",
        [](void *arg, int, char **, char **) {
            *static_cast<bool *>(arg) = true;
            return 0;
        },
        &found, nullptr);
    if (rc != SQLITE_OK) return contended(slot, rc) ? TableState::Busy : TableState::Present;
    if (found) return TableState::Present;
    slot.table_ready = false;
    const Result<bool> created = create_table(slot);
    if (!created) return TableState::Present; // the statement's own failure is reported
    return *created ? TableState::Recreated : TableState::Busy;
}

Result<std::optional<std::int64_t>> data_version(ConnectionSlot &slot, std::string_view context) {
    StatementUse use(slot, Sql::DataVersion);
    int rc = use.prepare();
    if (rc == SQLITE_OK) rc = sqlite3_step(use.get());
    if (rc == SQLITE_ROW) return std::optional<std::int64_t>(sqlite3_column_int64(use.get(), 0));
    if (contended(slot, rc)) return std::optional<std::int64_t>();
    return fail(use.get() != nullptr ? use.failure(context, rc)
                                     : sqlite_failure(context, slot.db, rc));
}

Result<std::optional<CacheVersion>> version_now(ConnectionSlot &slot, std::string_view context) {
    ZQ_ASSIGN_OR_RETURN(std::optional<std::int64_t> data, data_version(slot, context));
    if (!data) return std::optional<CacheVersion>();
    return std::optional<CacheVersion>(CacheVersion{slot.opening, *data});
}

bool file_in_place(ConnectionSlot &slot, const std::string &path) {
    slot.quiet.reset();
    if (slot.db == nullptr || slot.reopen || !same_path(slot.path, path)) return false;
    if ((slot.quiet = slot.freshness.vouched())) return true;
    // On a network file system the file must stay out of WAL mode: put in WAL by another
    // program, it is opened again (and taken back, or not used).
    if (!slot.local && header_mode(slot.handle) == 2) {
        slot.reopen = true;
        return false;
    }
    const std::optional<int> mode = slot.wal ? header_mode(slot.handle) : std::nullopt;
    switch (slot.freshness.in_place(slot.wal, slot.local, slot.wal_index, mode)) {
    case Freshness::Look::InPlace:
        return true;
    case Freshness::Look::Overwritten:
        slot.reopen = true;
        return false;
    case Freshness::Look::Moved:
        return false;
    }
    return false;
}

Result<std::optional<CacheVersion>> version_at_access(ConnectionSlot &slot,
                                                      std::string_view context) {
    if (slot.quiet) return std::optional<CacheVersion>(CacheVersion{slot.opening, *slot.quiet});
    ZQ_ASSIGN_OR_RETURN(std::optional<std::int64_t> data, data_version(slot, context));
    if (!data) return std::optional<CacheVersion>();
    if (slot.wal_index == nullptr && slot.local && slot.wal) {
        // Optional work: never waits for a lock; the next access takes its look.
        slot.no_wait = true;
        slot.wal_index = wal_index_of(slot.db, slot.handle);
        slot.no_wait = false;
    } else {
        slot.freshness.read(*data);
    }
    return std::optional<CacheVersion>(CacheVersion{slot.opening, *data});
}

void match_sync_to_mode(ConnectionSlot &slot) noexcept {
    const bool wal = header_mode(slot.handle) == 2;
    if (wal == slot.wal) return;
    if (sqlite3_exec(slot.db, wal ? "PRAGMA synchronous=NORMAL" : "PRAGMA synchronous=FULL",
                     nullptr, nullptr, nullptr) == SQLITE_OK)
        slot.wal = wal;
}

StoreState &store_state() { return store.get(); }

bool held_by_this_thread() noexcept {
    return store_state().DB_CONNECTION.owner.load(std::memory_order_relaxed) ==
           std::this_thread::get_id();
}

Result<ConnectionGuard> get_connection() {
    StoreState &state = store_state();
    ConnectionSlot &slot = state.DB_CONNECTION;
    if (slot.owner.load(std::memory_order_relaxed) == std::this_thread::get_id())
        return fail(cache_error("Failed to acquire lock",
                                "already held by this thread (a call made while one of its cache "
                                "operations was running, for example from a signal handler)"));
    std::unique_lock<std::mutex> lock(slot.mutex, std::defer_lock);
    lock_blocking(lock);
    slot.owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
    // Cleared on every failure below; a guard handed out clears it when it goes.
    struct Disown {
        ConnectionSlot &slot;
        std::unique_lock<std::mutex> &lock;
        ~Disown() {
            if (lock.owns_lock()) slot.owner.store(std::thread::id(), std::memory_order_relaxed);
        }
    } disown{slot, lock};

    if (state.parent != nullptr) let_parents_go(std::exchange(state.parent, nullptr));
    slot.waited_out = false;
    const CacheVariables variables = cache_variables();
    slot.packs_variable = variables.packs;
    std::string path = db_path_from(variables.path);
    if (slot.unusable && same_path(*slot.unusable, path))
        return ConnectionGuard(std::move(lock), &slot, false);
    slot.unusable.reset();
    if (file_in_place(slot, path)) {
        // Every holder ends its transaction on every exit path; should a rollback itself have
        // failed, the next holder still starts from autocommit.
        if (!sqlite3_get_autocommit(slot.db))
            sqlite3_exec(slot.db, "ROLLBACK", nullptr, nullptr, nullptr);
        return ConnectionGuard(std::move(lock), &slot);
    }

    // A stale view of the file at the path, or another spelling of the path to the same file:
    // the old connection goes first, since its locks on that file would stand in the way of
    // the new one (SQLite's locks are shared by the connections of a process).
    if (slot.db != nullptr && (slot.reopen || same_file(path, slot.freshness.identity())))
        let_connection_go(slot);

    // A new path, or the file was deleted or replaced (for example with its directory): open as
    // on first use. Every failure leaves the slot as it is now; the lock is released on return.
    auto result = open_database(slot, path);
    if (!result) {
        slot.reopen = false; // the view stays as it was; the caller reports its own failure
        return fail(std::move(result.error()));
    }
    if (!*result) {
        // Not used by this process while it is the path; the slot keeps what it had.
        slot.reopen = false;
        slot.unusable = std::move(path);
        return ConnectionGuard(std::move(lock), &slot, false);
    }
    Opened opened = std::move(**result);
    if (opened.refused) {
        // Nothing of this file is used: every access tries again, and meanwhile reads and
        // stores are skipped and counted.
        let_connection_go(slot);
        slot.path = std::move(path);
        slot.reopen = false;
        return ConnectionGuard(std::move(lock), &slot);
    }

    // No-throw from here on, so the slot is never left half-updated. What the memory part kept
    // belongs to the file it was read from: the new opening's versions never match it.
    let_connection_go(slot);
    slot.db = opened.db.release();
    slot.path = std::move(path);
    slot.freshness.opened(std::move(opened.file), opened.id, slot.path);
    slot.handle = file_handle(slot.db);
    slot.opening = state.openings.fetch_add(1, std::memory_order_relaxed) + 1;
    slot.table_ready = opened.table_ready;
    slot.local = opened.local;
    slot.waited_out = !opened.table_ready;
    slot.reopen = false;
    slot.wal = false;
    match_sync_to_mode(slot);
    return ConnectionGuard(std::move(lock), &slot);
}

ConnectionGuard::~ConnectionGuard() {
    if (lock_.owns_lock()) slot_->owner.store(std::thread::id(), std::memory_order_relaxed);
}

} // namespace cache_detail
} // namespace zelqua
