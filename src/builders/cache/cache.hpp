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
/// for the first request that fails, once the ones before it were found. A lock held by
/// another process past the bound of the busy wait makes a request absent: the caller builds it.
Result<std::vector<std::optional<StoredBasis>>>
query_canonical_basis(std::span<const BasisRequest> requests);

/// The same for one request: its stored basis, nothing when absent, or CacheError.
Result<std::optional<StoredBasis>> query_canonical_basis(const BasisRequest &request);

/// The CacheError for a row of spins `spins` whose array, of shape `stored`, does not fit its
/// key; `expected` says what would have fitted.
ZelquaError stored_shape_mismatch(const std::vector<Spin> &spins, const NDArray::Shape &stored,
                                  std::string_view expected);

/// Stores (or replaces) the basis for the spins; CacheError on failure. When another process
/// holds the lock past the bound of the busy wait, nothing is stored and the call succeeds (a
/// later call stores it). With `keep`, the
/// caller vouches that the basis fits the spins and is never written again: the in-memory
/// layer then shares its buffer and serves it to later queries.
Status store_canonical_basis(const std::vector<Spin> &spins, const NDArray &basis,
                             bool keep = false);

/// The state of the cache database as this process's connection sees it. `opening` changes
/// whenever the connection is opened anew (another path, the file deleted or replaced, a stale
/// view dropped); `data` whenever another connection commits to the file, in any journal mode.
/// This process's own stores leave it as it is. Two equal versions therefore mean the same
/// committed rows, apart from what this process stored in between.
struct CacheVersion {
    std::uint64_t opening = 0;
    std::int64_t data = 0;
    friend bool operator==(const CacheVersion &, const CacheVersion &) = default;
};

/// The version of the cache database now, read under a fresh read lock; nothing when that lock
/// cannot be had within the busy bound (treat as changed). CacheError as get_connection().
Result<std::optional<CacheVersion>> cache_version();

/// What the cache did since the process started: rows stored, stores skipped and reads that
/// missed because another process held the lock past the busy bound.
struct CacheCounters {
    std::uint64_t rows_stored = 0;
    std::uint64_t stores_skipped = 0;
    std::uint64_t reads_skipped = 0;
};
CacheCounters cache_counters() noexcept;

} // namespace zelqua
