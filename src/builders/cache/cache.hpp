// The persistent cache of canonical-direction bases: location, connection, rows, and the
// in-memory layer that serves repeated reads without SQL.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/values.hpp"
#include "error/error.hpp"
#include "primitives/ndarray/ndarray.hpp"

struct sqlite3;

namespace zelqua {

namespace cache_detail {
struct ConnectionSlot;
}

/// The database path of this moment, from ZELQUA_CACHE_PATH (read on every call).
std::string get_db_path();

/// Exclusive access to the process's one cache connection; destruction releases the lock.
/// Holders leave the connection as they found it (no open transaction, statements reset) on
/// every exit path, exceptions included, so nothing is ever poisoned.
class ConnectionGuard {
  public:
    ConnectionGuard(std::unique_lock<std::mutex> lock, cache_detail::ConnectionSlot *slot,
                    sqlite3 *db) noexcept
        : lock_(std::move(lock)), slot_(slot), db_(db) {}
    ConnectionGuard(ConnectionGuard &&) noexcept = default;
    ~ConnectionGuard();
    ConnectionGuard &operator=(ConnectionGuard &&) = delete;
    ConnectionGuard(const ConnectionGuard &) = delete;
    ConnectionGuard &operator=(const ConnectionGuard &) = delete;

    sqlite3 *db() const noexcept { return db_; }
    cache_detail::ConnectionSlot &slot() const noexcept { return *slot_; }

  private:
    std::unique_lock<std::mutex> lock_;
    cache_detail::ConnectionSlot *slot_;
    sqlite3 *db_;
};

/// Opens (or reuses) the connection for the current path; CacheError on failure. The file at
/// the path is checked at every call: when it is gone or another file, the cache is opened
/// again as on first use (directory, file, table).
Result<ConnectionGuard> get_connection();

/// Key bytes: each doubled spin as 4 little-endian bytes, in order.
std::vector<std::uint8_t> serialize_spins(const std::vector<Spin> &spins);

/// Whether a kept basis holds +0.0 at every element outside its magnetic sectors. Found out at
/// its first copy and shared by every holder of the entry, since the buffer is never written.
enum class SectorZeros : std::uint8_t { Unknown, Yes, No };

/// A stored basis as read: the array, read-only since it may share its buffer with the
/// in-memory layer, and while it is kept there, the verdict on its off-sector elements (null
/// when it is not kept: then nobody else sees this buffer).
struct StoredBasis {
    NDArray basis;
    std::shared_ptr<std::atomic<SectorZeros>> sector_zeros;
};

/// A row asked for: the spins that key it, and the shape its array must have (the shape of the
/// CGSpec of those spins). A row of another shape is refused with CacheError. Without a shape
/// the row is used as stored and not kept in memory.
struct BasisRequest {
    std::vector<Spin> spins;
    std::optional<NDArray::Shape> shape;
};

/// The stored bases for the requests, in order, under one hold of the connection: each kept
/// basis from memory, the others read from the database. Stops after the first request without
/// a row, whose element is then nothing and the last: the caller builds and stores that basis
/// before asking for the rest, so every failure comes in the order of the requests. CacheError
/// for the first request that fails, once the ones before it were found.
Result<std::vector<std::optional<StoredBasis>>>
query_canonical_basis(std::span<const BasisRequest> requests);

/// The same for one request: its stored basis, nothing when absent, or CacheError.
Result<std::optional<StoredBasis>> query_canonical_basis(const BasisRequest &request);

/// The CacheError for a row of spins `spins` whose array, of shape `stored`, does not fit its
/// key; `expected` says what would have fitted.
ZelquaError stored_shape_mismatch(const std::vector<Spin> &spins, const NDArray::Shape &stored,
                                  std::string_view expected);

/// Stores (or replaces) the basis for the spins; CacheError on failure. With `keep`, the
/// caller vouches that the basis fits the spins and is never written again: the in-memory
/// layer then shares its buffer and serves it to later queries.
Status store_canonical_basis(const std::vector<Spin> &spins, const NDArray &basis,
                             bool keep = false);

} // namespace zelqua
