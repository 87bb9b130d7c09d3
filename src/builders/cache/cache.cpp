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

namespace {

/// How one attempt at a query or store ended besides its result: on a stale view of a file that
/// was replaced in place, the attempt is made once more on a connection opened anew.
enum class Attempt : std::uint8_t { Done, Stale };

/// Whether `rc` reports a damaged page, which a connection whose view of a file overwritten in
/// place (schema and pages cached from the old file) meets as well as a truly damaged file.
bool damaged(int rc) { return (rc & 0xFF) == SQLITE_CORRUPT; }

/// Runs `attempt(guard, last, outcome)` on the connection, and once more on a connection opened
/// anew when the first attempt met a stale view; when that cannot be opened, the first
/// attempt's failure is reported.
template <class F>
auto with_fresh_retry(F attempt)
    -> decltype(attempt(std::declval<ConnectionGuard &>(), false, std::declval<Attempt &>())) {
    using R =
        decltype(attempt(std::declval<ConnectionGuard &>(), false, std::declval<Attempt &>()));
    std::optional<R> first;
    for (int round = 0;; ++round) {
        auto guard = get_connection();
        if (!guard) return first ? std::move(*first) : R(fail(guard.error()));
        Attempt outcome = Attempt::Done;
        R result = attempt(*guard, round == 1, outcome);
        if (outcome == Attempt::Done) return result;
        guard->slot().reopen = true;
        first.emplace(std::move(result));
    }
}

void count_skipped_read() { counters().reads_skipped.fetch_add(1, std::memory_order_relaxed); }

Status skipped_under_contention() {
    counters().stores_skipped.fetch_add(1, std::memory_order_relaxed);
    return {};
}

/// What a read of one row found.
enum class Found : std::uint8_t { Row, None, Busy };
struct RowRead {
    Found found = Found::None;
    std::optional<NDArray> array;
};

/// The row of `key` read from the database, nothing when there is no row (also when the table
/// was gone: it is created again), Busy when another process held the lock past the bound, or
/// CacheError; `read_at` is the version of the state that holds the row.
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
    const auto *type = reinterpret_cast<const char *>(sqlite3_column_text(use.get(), 1));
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
    if (sqlite3_column_type(use.get(), 3) == SQLITE_BLOB) {
        const auto *blob = static_cast<const std::uint8_t *>(sqlite3_column_blob(use.get(), 3));
        // SQLite assembles the blob in memory; a null pointer then means that failed, not
        // that the blob is empty.
        if (blob == nullptr && sqlite3_errcode(db) == SQLITE_NOMEM) throw std::bad_alloc();
        const int length = sqlite3_column_bytes(use.get(), 3);
        bytes = {blob, blob == nullptr ? 0 : static_cast<std::size_t>(length)};
    } else {
        const auto length = static_cast<std::size_t>(sqlite3_column_int64(use.get(), 2));
        ZQ_ASSIGN_OR_RETURN(
            large, read_in_pieces(db, sqlite3_column_int64(use.get(), 0), length, "Query failed"));
        bytes = {large.get(), length};
    }
    auto array = from_npy_bytes(bytes);
    if (!array) return fail(cache_error("Failed to deserialize array", array.error().text()));
    // Still under the statement's read lock: the version of the state that holds this row.
    ZQ_ASSIGN_OR_RETURN(read_at, version_now(slot, "Query failed"));
    use.finish();
    return RowRead{Found::Row, std::move(*array)};
}

/// A row is keyed by spins only, so nothing but its shape ties it to them. A row written by
/// another program, or damaged in place, must be refused rather than indexed by the edges'
/// dimensions (or handed on with an OM axis that disagrees with the CGSpec).
Status check_shape(const NDArray &stored, const BasisRequest &request) {
    if (!request.shape || stored.shape() == *request.shape) return {};
    return fail(stored_shape_mismatch(request.spins, stored.shape(), shape_text(*request.shape)));
}

/// query_canonical_basis on a held connection. A row read from the database is kept only when
/// its shape was checked: a basis served from memory is not checked again. A lock held
/// elsewhere past the bound makes the request a miss, as if it had no row.
Result<std::vector<std::optional<StoredBasis>>> read_bases(ConnectionGuard &guard,
                                                           std::span<const BasisRequest> requests,
                                                           bool last, Attempt &attempt) {
    ConnectionSlot &slot = guard.slot();
    MemoryLayer &layer = slot.layer;
    layer.follow_budget();
    std::vector<std::optional<StoredBasis>> out;
    out.reserve(requests.size());
    // A miss whose state is not known: what the caller builds from it may differ from a row
    // that another process holds, so no symbol computed from it may be remembered.
    const auto missed = [&]() {
        count_skipped_read();
        layer.taint();
        out.emplace_back();
        return std::move(out);
    };
    ZQ_ASSIGN_OR_RETURN(const bool table, create_table(slot));
    if (!table) return missed();
    // Served from memory only while the file is in the committed state that the layer holds.
    ZQ_ASSIGN_OR_RETURN(const std::optional<CacheVersion> now,
                        version_at_access(slot, "Query failed"));
    if (!now) return missed();
    if (!layer.valid_at(now)) layer.forget();
    for (const BasisRequest &request : requests) {
        const std::vector<std::uint8_t> key = serialize_spins(request.spins);
        if (const StoredBasis *kept = layer.find_basis(as_text(key))) {
            ++layer.counts.basis_hits;
            out.emplace_back(*kept);
            continue;
        }
        ++layer.counts.basis_misses;
        std::optional<CacheVersion> read_at;
        ZQ_ASSIGN_OR_RETURN(RowRead row, read_row(slot, key, last, attempt, read_at));
        if (row.found == Found::Busy) return missed();
        if (row.found == Found::None) {
            out.emplace_back();
            break;
        }
        ZQ_TRY(check_shape(*row.array, request));
        if (request.shape) {
            out.emplace_back(layer.admit_read(as_text(key), std::move(*row.array), read_at));
        } else {
            out.emplace_back(StoredBasis{std::move(*row.array), nullptr});
        }
    }
    return out;
}

Status store_row(ConnectionSlot &slot, std::span<const std::uint8_t> key,
                 const std::vector<std::uint8_t> &blob, const NDArray &basis, bool keep, bool last,
                 Attempt &attempt) {
    constexpr std::string_view kContext = "Failed to insert data";
    sqlite3 *db = slot.db;
    ZQ_ASSIGN_OR_RETURN(const bool table, create_table(slot));
    if (!table) return skipped_under_contention();
    match_sync_to_mode(slot);

    WriteTransaction transaction(slot);
    if (Status begun = transaction.begin(kContext); !begun) {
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
    if (Status committed = transaction.commit(kContext); !committed) {
        if (contended(slot, transaction.last_rc())) return skipped_under_contention();
        return committed;
    }
    counters().rows_stored.fetch_add(1, std::memory_order_relaxed);
    slot.layer.note_store(as_text(key), basis, keep, before);
    return {};
}

} // namespace

Result<std::vector<std::optional<StoredBasis>>>
query_canonical_basis(std::span<const BasisRequest> requests) {
    return with_fresh_retry([&](ConnectionGuard &guard, bool last, Attempt &attempt) {
        return read_bases(guard, requests, last, attempt);
    });
}

Result<std::optional<StoredBasis>> query_canonical_basis(const BasisRequest &request) {
    ZQ_ASSIGN_OR_RETURN(auto found, query_canonical_basis(std::span(&request, 1)));
    return std::move(found.front());
}

ZelquaError stored_shape_mismatch(const std::vector<Spin> &spins, const NDArray::Shape &stored,
                                  std::string_view expected) {
    return ZelquaError::cache_error(
        str_cat("Stored basis does not match its key: the row for spins ", quoted_spin_list(spins),
                " holds an array of shape ", shape_text(stored), ", expected ", expected));
}

Status store_canonical_basis(const std::vector<Spin> &spins, const NDArray &basis, bool keep) {
    const std::vector<std::uint8_t> key = serialize_spins(spins);
    return with_fresh_retry([&](ConnectionGuard &guard, bool last, Attempt &attempt) -> Status {
        ConnectionSlot &slot = guard.slot();
        slot.layer.follow_budget();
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
        return store_row(slot, key, slot.blob, basis, keep, last, attempt);
    });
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
            c.reads_skipped.load(std::memory_order_relaxed)};
}

} // namespace zelqua
