// The rows of the cache table: key bytes, one row read, one row written.
#include "builders/cache/store/rows.hpp"

#include <sqlite3.h>

#include <cerrno>
#include <memory>
#include <new>
#include <string_view>
#include <utility>

#include "builders/cache/store/blob_pieces.hpp"
#include "builders/cache/store/npy.hpp"
#include "builders/cache/store/stoppable_vfs.hpp"
#include "error/cancel.hpp"
#include "error/strcat.hpp"

namespace zelqua {

std::vector<std::uint8_t> serialize_spins(const std::vector<Spin> &spins) {
    std::vector<std::uint8_t> key;
    key.reserve(4 * spins.size());
    for (const Spin s : spins) {
        const auto v = static_cast<std::uint32_t>(s.twice());
        for (int shift = 0; shift < 32; shift += 8)
            key.push_back(static_cast<std::uint8_t>((v >> shift) & 0xFF));
    }
    return key;
}

namespace cache_detail {
namespace {

/// Whether `rc` reports a damaged page, which a connection whose view of a file overwritten in
/// place (schema and pages cached from the old file) meets as well as a truly damaged file.
bool damaged(int rc) { return (rc & 0xFF) == SQLITE_CORRUPT; }

/// Whether the failure `rc` costs only the store, never the result: the file or its journal
/// cannot be written (a read-only file, directory or file system, no permission), or the disk
/// or the quota is full. The next store tries again.
bool unwritable(sqlite3 *db, int rc) {
    switch (rc & 0xFF) {
    case SQLITE_READONLY:
    case SQLITE_FULL:
    case SQLITE_CANTOPEN:
    case SQLITE_PERM:
        return true;
    case SQLITE_IOERR: {
        const int err = sqlite3_system_errno(db);
        return err == ENOSPC || err == EDQUOT || err == EROFS || err == EACCES;
    }
    default:
        return false;
    }
}

/// A store given up: counted, nothing written.
RowStored skipped_under_contention() {
    store_state().counters.stores_skipped.fetch_add(1, std::memory_order_relaxed);
    return {};
}

} // namespace

void count_skipped_read() noexcept {
    store_state().counters.reads_skipped.fetch_add(1, std::memory_order_relaxed);
}

Result<std::optional<CacheVersion>> ReadSnapshot::begin(std::string_view context) {
    end();
    // Deferred: the read lock (in WAL mode, the snapshot) is taken by the first statement that
    // reads, the data version below, and held until end().
    const int rc = sqlite3_exec(slot_.db, "BEGIN", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        if (contended(slot_, rc)) return std::optional<CacheVersion>();
        return fail(sqlite_failure(context, slot_.db, rc));
    }
    open_ = true;
    auto version = version_now(slot_, context);
    if (!version || !*version) end();
    return version;
}

void ReadSnapshot::end() noexcept {
    if (!std::exchange(open_, false) || sqlite3_get_autocommit(slot_.db)) return;
    if (sqlite3_exec(slot_.db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
        sqlite3_exec(slot_.db, "ROLLBACK", nullptr, nullptr, nullptr);
}

Result<RowRead> read_row(ConnectionSlot &slot, std::span<const std::uint8_t> key, bool last,
                         Attempt &attempt, std::optional<CacheVersion> &read_at) {
    sqlite3 *db = slot.db;
    StatementUse use(slot, Sql::Select);
    int rc = use.prepare();
    if (rc == SQLITE_OK) rc = bind_blob(use.get(), 1, key);
    if (rc == SQLITE_OK) rc = sqlite3_step(use.get());
    if (rc == SQLITE_DONE) return RowRead{};
    if (rc != SQLITE_ROW) {
        if (contended(slot, rc)) return RowRead{Found::Busy, std::nullopt};
        ZelquaError error = use.get() != nullptr
                                ? use.failure("Query failed", rc)
                                : sqlite_failure("Failed to prepare query", db, rc);
        // Emptied from outside (table dropped, file truncated or replaced by an empty one):
        // created again, empty, so this is a miss.
        if ((rc & 0xFF) == SQLITE_ERROR) {
            const TableState state = recreate_table_if_gone(slot);
            if (state == TableState::Busy) return RowRead{Found::Busy, std::nullopt};
            if (state == TableState::Recreated) return RowRead{};
        }
        if (damaged(rc) && !last) attempt = Attempt::Stale;
        return fail(std::move(error));
    }
    ZQ_ASSIGN_OR_RETURN(NDArray array,
                        row_array(db, use.get(), "Query failed", "Failed to deserialize array"));
    // Still under the statement's read lock: the version of the state that holds this row.
    ZQ_ASSIGN_OR_RETURN(read_at, version_now(slot, "Query failed"));
    use.finish();
    return RowRead{Found::Row, std::move(array)};
}

Result<RowStored> store_row(ConnectionSlot &slot, std::span<const std::uint8_t> key,
                            const std::vector<std::uint8_t> &blob, bool last, Attempt &attempt) {
    // Set by a write that the host stopped: the failure SQLite then reports is that stop, not
    // the file's (nothing to count as skipped or damaged). Outlives the transaction, whose
    // rollback writes go through.
    bool stopped = false;
    const StopWritesOnCancel stop(stopped);
    const auto stop_if_told = [&] {
        if (stopped) throw Cancelled(); // the transaction rolls back on the way out
    };
    constexpr std::string_view kContext = "Failed to insert data";
    sqlite3 *db = slot.db;
    if (db == nullptr) return skipped_under_contention(); // a file not to be used
    // Every failure that only says the file cannot be written skips the store (counted as one
    // skipped under contention is); the connection's last error tells which it was.
    const auto skip_or = [&](ZelquaError error) -> Result<RowStored> {
        if (unwritable(db, sqlite3_extended_errcode(db))) return skipped_under_contention();
        return fail(std::move(error));
    };
    Result<bool> table = create_table(slot);
    if (!table) return skip_or(std::move(table.error()));
    if (!*table) return skipped_under_contention();
    match_sync_to_mode(slot);

    WriteTransaction transaction(slot);
    if (Status begun = transaction.begin(kContext); !begun) {
        if (contended(slot, transaction.last_rc())) return skipped_under_contention();
        return skip_or(std::move(begun.error()));
    }
    // Under the write lock nobody else commits before us, and our own commit leaves the version
    // as it is: the file is at this version, plus our row, until someone else commits.
    ZQ_ASSIGN_OR_RETURN(const std::optional<CacheVersion> before, version_now(slot, kContext));
    for (int tries = 0;; ++tries) {
        StatementUse use(slot, Sql::Insert);
        int rc = use.prepare();
        // A large blob is stored as zeros and then overwritten piece by piece: one INSERT of
        // hundreds of megabytes would run for a second with no chance to honour Ctrl-C.
        const bool in_pieces = blob.size() > kWholeBlobBytes;
        if (rc == SQLITE_OK) rc = bind_blob(use.get(), 1, key);
        if (rc == SQLITE_OK)
            rc = in_pieces ? sqlite3_bind_zeroblob64(use.get(), 2, blob.size())
                           : bind_blob(use.get(), 2, blob);
        if (rc == SQLITE_OK) rc = sqlite3_step(use.get());
        stop_if_told();
        if (rc == SQLITE_DONE) {
            if (in_pieces) {
                Status written = write_in_pieces(db, blob, kContext);
                stop_if_told();
                if (!written) return skip_or(std::move(written.error()));
            }
            break;
        }
        if (contended(slot, rc)) return skipped_under_contention();
        ZelquaError error =
            use.get() != nullptr ? use.failure(kContext, rc) : sqlite_failure(kContext, db, rc);
        if ((rc & 0xFF) == SQLITE_ERROR && tries == 0) {
            const TableState state = recreate_table_if_gone(slot);
            if (state == TableState::Busy) return skipped_under_contention();
            if (state == TableState::Recreated) continue; // the insert is prepared anew
        }
        if (damaged(rc) && !last) attempt = Attempt::Stale;
        if (unwritable(db, rc)) return skipped_under_contention();
        return fail(std::move(error));
    }
    // Written but not committed: an interruption here still leaves nothing stored. Asked
    // whatever the pacing: an interrupt that came since the last look must not be committed
    // over.
    check_cancel_now();
    Status committed = transaction.commit(kContext);
    // Told to stop in the checkpoint that follows a commit, the row is stored all the same.
    if (committed) store_state().counters.rows_stored.fetch_add(1, std::memory_order_relaxed);
    stop_if_told();
    if (!committed) {
        if (contended(slot, transaction.last_rc())) return skipped_under_contention();
        return skip_or(std::move(committed.error()));
    }
    return RowStored{true, before};
}

} // namespace cache_detail
} // namespace zelqua
