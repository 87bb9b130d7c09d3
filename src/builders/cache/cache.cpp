// The rows of the cache: keys, queries and stores of canonical bases, served from the
// in-memory layer while the file is unchanged.
#include "builders/cache/cache.hpp"

#include <sqlite3.h>

#include <memory>
#include <new>
#include <span>
#include <string_view>

#include "builders/cache/blob_pieces.hpp"
#include "builders/cache/connection.hpp"
#include "builders/cache/npy.hpp"
#include "error/blocking.hpp"
#include "error/cancel.hpp"
#include "error/strcat.hpp"

namespace zelqua {

using namespace cache_detail;

namespace {

/// Largest encoding buffer kept between stores.
constexpr std::size_t kKeptBlobBytes = std::size_t{4} << 20;

std::string_view as_text(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char *>(bytes.data()), bytes.size()};
}

/// How one attempt at a query or store ended besides its result: on a stale view of a file that
/// was replaced in place, the attempt is made once more on a connection opened anew.
enum class Attempt : std::uint8_t { Done, Stale };

/// Whether `rc` reports a damaged page, which a connection whose view of a file overwritten in
/// place (schema and pages cached from the old file) meets as well as a truly damaged file.
bool damaged(int rc) { return (rc & 0xFF) == SQLITE_CORRUPT; }

/// The version now, under a fresh read lock or that of the open statement or transaction.
Result<std::optional<CacheVersion>> version_now(ConnectionSlot &slot, std::string_view context) {
    ZQ_ASSIGN_OR_RETURN(std::optional<std::int64_t> data, data_version(slot, context));
    if (!data) return std::optional<CacheVersion>();
    return std::optional<CacheVersion>(CacheVersion{slot.opening, *data});
}

std::unique_lock<std::mutex> lock_slot(ConnectionSlot &slot) {
    std::unique_lock<std::mutex> lock(slot.mutex, std::defer_lock);
    lock_blocking(lock);
    return lock;
}

std::optional<NDArray> missed_under_contention() {
    counters().reads_missed.fetch_add(1, std::memory_order_relaxed);
    return std::nullopt;
}

Status skipped_under_contention() {
    counters().stores_skipped.fetch_add(1, std::memory_order_relaxed);
    return {};
}

/// The column `data` of the row the statement stands on, as an array.
Result<NDArray> read_row(sqlite3 *db, sqlite3_stmt *stmt) {
    const auto *type = reinterpret_cast<const char *>(sqlite3_column_text(stmt, 1));
    if (type == nullptr) throw std::bad_alloc(); // typeof() always gives a name
    if (std::string_view(type) != "blob") {
        const std::string_view t(type);
        const char *name = t == "text"      ? "TEXT"
                           : t == "integer" ? "INTEGER"
                           : t == "real"    ? "REAL"
                                            : "NULL";
        return fail(
            cache_error("Query failed", str_cat("column data holds ", name, ", not a BLOB")));
    }
    std::span<const std::uint8_t> bytes;
    std::unique_ptr<std::uint8_t[]> large;
    if (sqlite3_column_type(stmt, 3) == SQLITE_BLOB) {
        const auto *blob = static_cast<const std::uint8_t *>(sqlite3_column_blob(stmt, 3));
        // SQLite assembles the blob in memory; a null pointer then means that failed, not
        // that the blob is empty.
        if (blob == nullptr && sqlite3_errcode(db) == SQLITE_NOMEM) throw std::bad_alloc();
        const int length = sqlite3_column_bytes(stmt, 3);
        bytes = {blob, blob == nullptr ? 0 : static_cast<std::size_t>(length)};
    } else {
        const auto length = static_cast<std::size_t>(sqlite3_column_int64(stmt, 2));
        ZQ_ASSIGN_OR_RETURN(
            large, read_in_pieces(db, sqlite3_column_int64(stmt, 0), length, "Query failed"));
        bytes = {large.get(), length};
    }
    auto array = from_npy_bytes(bytes);
    if (!array) return fail(cache_error("Failed to deserialize array", array.error().text()));
    return std::move(*array);
}

Result<std::optional<NDArray>> query_once(ConnectionSlot &slot, std::span<const std::uint8_t> key,
                                          StoredCheck check, bool last, Attempt &attempt) {
    sqlite3 *db = slot.db;
    ZQ_ASSIGN_OR_RETURN(const bool table, create_table(slot));
    if (!table) return missed_under_contention();

    // Served from memory only while the file is in the committed state that the layer holds.
    ZQ_ASSIGN_OR_RETURN(const std::optional<CacheVersion> now, version_now(slot, "Query failed"));
    if (!now) return missed_under_contention();
    if (slot.layer.valid_at(now)) {
        if (const NDArray *kept = slot.layer.find(as_text(key)))
            return std::optional<NDArray>(*kept);
    } else {
        slot.layer.forget();
    }

    StatementUse use(slot, Sql::Select);
    int rc = use.prepare();
    if (rc == SQLITE_OK) rc = bind_blob(use.get(), 1, key);
    if (rc == SQLITE_OK) rc = sqlite3_step(use.get());
    if (rc == SQLITE_DONE) return std::optional<NDArray>();
    if (rc != SQLITE_ROW) {
        if (contended(slot, rc)) return missed_under_contention();
        ZelquaError error = use.get() != nullptr
                                ? use.failure("Query failed", rc)
                                : sqlite_failure("Failed to prepare query", db, rc);
        // Emptied from outside (table dropped, file truncated or replaced by an empty one):
        // created again, empty, so this is a miss.
        if ((rc & 0xFF) == SQLITE_ERROR) {
            const TableState state = recreate_table_if_gone(slot);
            if (state == TableState::Busy) return missed_under_contention();
            if (state == TableState::Recreated) return std::optional<NDArray>();
        }
        if (damaged(rc) && !last) attempt = Attempt::Stale;
        return fail(std::move(error));
    }
    ZQ_ASSIGN_OR_RETURN(NDArray array, read_row(db, use.get()));
    // Still under the statement's read lock: the version of the state that holds this row.
    ZQ_ASSIGN_OR_RETURN(const std::optional<CacheVersion> read_at,
                        version_now(slot, "Query failed"));
    use.finish();

    if (check) {
        ZQ_TRY(check(array));
        slot.layer.admit_read(as_text(key), array, read_at);
    }
    return std::optional<NDArray>(std::move(array));
}

Status store_once(ConnectionSlot &slot, std::span<const std::uint8_t> key,
                  const std::vector<std::uint8_t> &blob, const NDArray *kept, bool last,
                  Attempt &attempt) {
    constexpr std::string_view kContext = "Failed to insert data";
    sqlite3 *db = slot.db;
    ZQ_ASSIGN_OR_RETURN(const bool table, create_table(slot));
    if (!table) return skipped_under_contention();
    match_sync_to_mode(slot);

    WriteTransaction transaction(slot);
    if (const Status begun = transaction.begin(kContext); !begun) {
        if (contended(slot, transaction.last_rc())) return skipped_under_contention();
        return begun;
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
        if (rc == SQLITE_DONE) {
            if (in_pieces) ZQ_TRY(write_in_pieces(db, blob, kContext));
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
        return fail(std::move(error));
    }
    // Written but not committed: an interruption here still leaves nothing stored.
    poll_cancel(static_cast<std::int64_t>(blob.size() / sizeof(double)));
    if (const Status committed = transaction.commit(kContext); !committed) {
        if (contended(slot, transaction.last_rc())) return skipped_under_contention();
        return committed;
    }
    counters().rows_stored.fetch_add(1, std::memory_order_relaxed);
    slot.layer.note_store(as_text(key), kept, before);
    return {};
}

} // namespace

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

Result<std::optional<NDArray>> query_canonical_basis(const std::vector<Spin> &spins,
                                                     StoredCheck check) {
    const std::vector<std::uint8_t> key = serialize_spins(spins);
    // A damaged page may be a stale view of a file overwritten in place: tried once more on a
    // connection opened anew, and when that cannot be opened, the first failure is reported.
    std::optional<Result<std::optional<NDArray>>> first;
    for (int round = 0;; ++round) {
        auto guard = get_connection();
        if (!guard) return first ? std::move(*first) : fail(guard.error());
        Attempt attempt = Attempt::Done;
        auto result = query_once(guard->slot(), key, check, round == 1, attempt);
        if (attempt == Attempt::Done) return result;
        guard->slot().reopen = true;
        first = std::move(result);
    }
}

Result<std::optional<std::vector<NDArray>>>
kept_canonical_bases(std::span<const std::vector<Spin>> spin_lists) {
    ZQ_ASSIGN_OR_RETURN(ConnectionGuard guard, get_connection());
    ConnectionSlot &slot = guard.slot();
    if (!slot.table_ready) return std::optional<std::vector<NDArray>>();
    ZQ_ASSIGN_OR_RETURN(const std::optional<CacheVersion> now, version_now(slot, "Query failed"));
    if (!slot.layer.valid_at(now)) return std::optional<std::vector<NDArray>>();
    std::vector<NDArray> out;
    out.reserve(spin_lists.size());
    for (const std::vector<Spin> &spins : spin_lists) {
        const NDArray *kept = slot.layer.find(as_text(serialize_spins(spins)));
        if (kept == nullptr) return std::optional<std::vector<NDArray>>();
        out.push_back(*kept);
    }
    return std::optional<std::vector<NDArray>>(std::move(out));
}

Status store_canonical_basis(const std::vector<Spin> &spins, const NDArray &basis, bool keep) {
    const std::vector<std::uint8_t> key = serialize_spins(spins);
    std::optional<Status> first; // as for queries
    for (int round = 0;; ++round) {
        auto guard = get_connection();
        if (!guard) return first ? std::move(*first) : fail(guard.error());
        ConnectionSlot &slot = guard->slot();
        // Encoded into the slot's buffer, reused while the blobs are small: a fresh buffer of a
        // few hundred kilobytes costs a page fault per page on every store.
        struct ReleaseLarge {
            std::vector<std::uint8_t> &buffer;
            ~ReleaseLarge() {
                if (buffer.capacity() > kKeptBlobBytes) std::vector<std::uint8_t>().swap(buffer);
            }
        } release{slot.blob};
        if (auto written = write_npy_bytes(basis, slot.blob); !written)
            return fail(cache_error("Failed to serialize array", written.error().text()));
        Attempt attempt = Attempt::Done;
        Status result =
            store_once(slot, key, slot.blob, keep ? &basis : nullptr, round == 1, attempt);
        if (attempt == Attempt::Done) return result;
        slot.reopen = true;
        first = std::move(result);
    }
}

Result<std::optional<CacheVersion>> cache_version() {
    ZQ_ASSIGN_OR_RETURN(ConnectionGuard guard, get_connection());
    ConnectionSlot &slot = guard.slot();
    ZQ_ASSIGN_OR_RETURN(const bool table, create_table(slot));
    if (!table) return std::optional<CacheVersion>();
    return version_now(slot, "Query failed");
}

CacheCounters cache_counters() noexcept {
    const Counters &c = counters();
    return {c.rows_stored.load(std::memory_order_relaxed),
            c.stores_skipped.load(std::memory_order_relaxed),
            c.reads_missed.load(std::memory_order_relaxed)};
}

void set_memory_layer_capacity(std::size_t bytes) {
    ConnectionSlot &slot = connection_slot();
    const auto lock = lock_slot(slot);
    slot.layer.set_capacity(bytes);
}

std::size_t memory_layer_capacity() {
    ConnectionSlot &slot = connection_slot();
    const auto lock = lock_slot(slot);
    return slot.layer.capacity();
}

MemoryLayerStats memory_layer_stats() {
    ConnectionSlot &slot = connection_slot();
    const auto lock = lock_slot(slot);
    return slot.layer.stats();
}

} // namespace zelqua
