// The process's one cache connection: opened for the path of the moment, reused while the path
// and the file at it stay the same, and opened again as on first use otherwise.
#include "builders/cache/connection.hpp"

#include <sqlite3.h>

#include <memory>
#include <system_error>
#include <utility>

#include "builders/cache/cache.hpp"
#include "builders/cache/paths.hpp"

namespace zelqua {
namespace cache_detail {
namespace {

constexpr int kBusyTimeoutMs = 5000;
constexpr int kOpenFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;

constexpr const char *kCreateTable = "CREATE TABLE IF NOT EXISTS cgbasis (\n"
                                     "            spins BLOB PRIMARY KEY,\n"
                                     "            data BLOB NOT NULL\n"
                                     "        )";

std::string os_message(int err) { return std::system_category().message(err); }

struct DbCloser {
    void operator()(sqlite3 *db) const noexcept { sqlite3_close_v2(db); }
};

/// A newly opened connection with its table, not yet in the slot.
struct Opened {
    std::unique_ptr<sqlite3, DbCloser> db;
    std::string file;
    FileIdentity id;
};

/// Opens the database at `path` as on first use: directory, file, table. Nothing is kept.
Result<Opened> open_database(const std::string &path) {
    if (const std::string dir = parent_dir(path); !dir.empty()) {
        if (const int err = create_directories(dir); err != 0)
            return fail(cache_error("Failed to create cache directory", os_message(err)));
    }
    Opened opened;
    for (int attempt = 0; attempt < 3; ++attempt) {
        sqlite3 *raw = nullptr;
        int rc = sqlite3_open_v2(sqlite_file_name(path).c_str(), &raw, kOpenFlags, nullptr);
        opened.db.reset(raw);
        if (rc == SQLITE_OK) rc = sqlite3_busy_timeout(raw, kBusyTimeoutMs);
        if (rc != SQLITE_OK) return fail(sqlite_failure("Failed to open database", raw, rc));
        rc = sqlite3_exec(raw, kCreateTable, nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) return fail(sqlite_failure("Failed to create table", raw, rc));

        const char *name = sqlite3_db_filename(raw, "main");
        opened.file = name != nullptr ? name : "";
        const std::optional<FileIdentity> id = identity_at_opening(raw, opened.file);
        opened.id = id.value_or(FileIdentity{});
        if (id) break;
    }
    return opened;
}

} // namespace

ConnectionSlot &connection_slot() {
    static ConnectionSlot *const DB_CONNECTION = new ConnectionSlot();
    return *DB_CONNECTION;
}

} // namespace cache_detail

using cache_detail::ConnectionSlot;

Result<ConnectionGuard> get_connection() {
    using namespace cache_detail;
    ConnectionSlot &slot = connection_slot();
    if (slot.owner.load(std::memory_order_relaxed) == std::this_thread::get_id())
        return fail(cache_error("Failed to acquire lock",
                                "already held by this thread (a call made while one of its cache "
                                "operations was running, for example from a signal handler)"));
    std::unique_lock<std::mutex> lock(slot.mutex);
    slot.owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
    // Cleared on every failure below; a guard handed out clears it when it goes.
    struct Disown {
        ConnectionSlot &slot;
        std::unique_lock<std::mutex> &lock;
        ~Disown() {
            if (lock.owns_lock()) slot.owner.store(std::thread::id(), std::memory_order_relaxed);
        }
    } disown{slot, lock};

    std::string path = get_db_path();
    if (slot.db != nullptr && same_path(slot.path, path) && still_in_place(slot.file, slot.id)) {
        // Every holder ends its transaction on every exit path; should a rollback itself have
        // failed, the next holder still starts from autocommit.
        if (!sqlite3_get_autocommit(slot.db))
            sqlite3_exec(slot.db, "ROLLBACK", nullptr, nullptr, nullptr);
        return ConnectionGuard(std::move(lock), &slot, slot.db);
    }

    // A new path, or the file was deleted or replaced (for example with its directory): open as
    // on first use. Every failure leaves the slot untouched; the lock is released on return.
    ZQ_ASSIGN_OR_RETURN(Opened opened, open_database(path));

    // No-throw from here on, so the slot is never left half-updated. Kept bases belong to the
    // file they were read from, so they go with its connection.
    close_connection(slot.db, slot.statements);
    slot.layer.forget();
    slot.db = opened.db.release();
    slot.path = std::move(path);
    slot.file = std::move(opened.file);
    slot.id = opened.id;
    slot.handle = file_handle(slot.db);
    return ConnectionGuard(std::move(lock), &slot, slot.db);
}

ConnectionGuard::~ConnectionGuard() {
    if (lock_.owns_lock()) slot_->owner.store(std::thread::id(), std::memory_order_relaxed);
}

} // namespace zelqua
