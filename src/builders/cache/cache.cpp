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

/// The row of `key` read from the database: the array, nothing when there is no row, or
/// CacheError; `read_at` is the change counter of the state that holds it.
Result<std::optional<NDArray>> read_row(ConnectionSlot &slot, sqlite3 *db,
                                        std::span<const std::uint8_t> key,
                                        std::optional<std::uint32_t> &read_at) {
    StatementUse use(slot, Sql::Select);
    int rc = use.prepare();
    if (rc != SQLITE_OK) return fail(sqlite_failure("Failed to prepare query", db, rc));
    rc = bind_blob(use.get(), 1, key);
    if (rc != SQLITE_OK) return fail(use.failure("Query failed", rc));

    rc = sqlite3_step(use.get());
    if (rc == SQLITE_DONE) return std::optional<NDArray>();
    if (rc != SQLITE_ROW) return fail(use.failure("Query failed", rc));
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
    // Still under the statement's read lock: the counter of the state that holds this row.
    read_at = change_counter(slot.handle);
    use.finish();
    return std::optional<NDArray>(std::move(*array));
}

/// A row is keyed by spins only, so nothing but its shape ties it to them. A row written by
/// another program, or damaged in place, must be refused rather than indexed by the edges'
/// dimensions (or handed on with an OM axis that disagrees with the CGSpec).
Status check_shape(const NDArray &stored, const BasisRequest &request) {
    if (!request.shape || stored.shape() == *request.shape) return {};
    return fail(stored_shape_mismatch(request.spins, stored.shape(), shape_text(*request.shape)));
}

/// query_canonical_basis on a held connection. A row read from the database is kept only when
/// its shape was checked: a basis served from memory is not checked again.
Result<std::vector<std::optional<StoredBasis>>> read_bases(ConnectionGuard &guard,
                                                           std::span<const BasisRequest> requests) {
    ConnectionSlot &slot = guard.slot();
    MemoryLayer &layer = slot.layer;
    layer.follow_budget();
    // Served from memory only while the file is in the committed state that the layer holds.
    if (!layer.valid_at(change_counter(slot.handle))) layer.forget();
    std::vector<std::optional<StoredBasis>> out;
    out.reserve(requests.size());
    for (const BasisRequest &request : requests) {
        const std::vector<std::uint8_t> key = serialize_spins(request.spins);
        if (const StoredBasis *kept = layer.find_basis(as_text(key))) {
            ++layer.counts.basis_hits;
            out.emplace_back(*kept);
            continue;
        }
        ++layer.counts.basis_misses;
        std::optional<std::uint32_t> read_at;
        ZQ_ASSIGN_OR_RETURN(std::optional<NDArray> row, read_row(slot, guard.db(), key, read_at));
        if (!row) {
            out.emplace_back();
            break;
        }
        ZQ_TRY(check_shape(*row, request));
        if (request.shape) {
            out.emplace_back(layer.admit_read(as_text(key), std::move(*row), read_at));
        } else {
            out.emplace_back(StoredBasis{std::move(*row), nullptr});
        }
    }
    return out;
}

} // namespace

Result<std::vector<std::optional<StoredBasis>>>
query_canonical_basis(std::span<const BasisRequest> requests) {
    ZQ_ASSIGN_OR_RETURN(ConnectionGuard guard, get_connection());
    return read_bases(guard, requests);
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
    constexpr std::string_view kContext = "Failed to insert data";
    ZQ_ASSIGN_OR_RETURN(ConnectionGuard guard, get_connection());
    ConnectionSlot &slot = guard.slot();
    slot.layer.follow_budget();
    const std::vector<std::uint8_t> key = serialize_spins(spins);
    // Encoded into the slot's buffer, reused while the blobs are small: a fresh buffer of a few
    // hundred kilobytes costs a page fault per page on every store.
    struct ReleaseLarge {
        std::vector<std::uint8_t> &buffer;
        ~ReleaseLarge() {
            if (buffer.capacity() > kKeptBlobBytes) std::vector<std::uint8_t>().swap(buffer);
        }
    } release{slot.blob};
    const std::vector<std::uint8_t> *blob = &slot.blob;
    if (auto written = write_npy_bytes(basis, slot.blob); !written)
        return fail(cache_error("Failed to serialize array", written.error().text()));

    WriteTransaction transaction(slot);
    ZQ_TRY(transaction.begin(kContext));
    // Under the write lock nobody else commits before us, so our commit moves the counter from
    // exactly this value to the next.
    const std::optional<std::uint32_t> before = change_counter(slot.handle);
    {
        StatementUse use(slot, Sql::Insert);
        int rc = use.prepare();
        if (rc != SQLITE_OK) return fail(sqlite_failure(kContext, guard.db(), rc));
        rc = bind_blob(use.get(), 1, key);
        // A large blob is stored as zeros and then overwritten piece by piece: one INSERT of
        // hundreds of megabytes would run for a second with no chance to honour Ctrl-C.
        const bool in_pieces = blob->size() > kWholeBlobBytes;
        if (rc == SQLITE_OK)
            rc = in_pieces ? sqlite3_bind_zeroblob64(use.get(), 2, blob->size())
                           : bind_blob(use.get(), 2, *blob);
        if (rc == SQLITE_OK) rc = sqlite3_step(use.get());
        if (rc != SQLITE_DONE) return fail(use.failure(kContext, rc));
        if (in_pieces) ZQ_TRY(write_in_pieces(guard.db(), *blob, kContext));
    }
    // Written but not committed: an interruption here still leaves nothing stored.
    poll_cancel(static_cast<std::int64_t>(blob->size() / sizeof(double)));
    ZQ_TRY(transaction.commit(kContext));
    slot.layer.note_store(as_text(key), basis, keep, before);
    ++slot.rows_stored;
    return {};
}

} // namespace zelqua
