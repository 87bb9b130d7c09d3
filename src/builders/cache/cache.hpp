// The cache of canonical-direction bases, as the rest of the system sees it: rows read through
// the memory part and the store, symbols recalled and remembered. Three parts lie beneath, each
// depending only on those below it: store (the only code that calls SQLite: location,
// connection, rows), freshness (whether the file is still in the state of a token) and memory
// (what is kept, keyed by that token, under one byte budget).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "builders/cache/freshness/freshness.hpp"
#include "builders/cache/memory/memory_layer.hpp"
#include "builders/cache/store/packs.hpp"
#include "builders/cache/store/paths.hpp"
#include "builders/cache/store/rows.hpp"
#include "core/cgspec.hpp"
#include "core/values.hpp"
#include "error/error.hpp"
#include "primitives/ndarray/ndarray.hpp"

namespace zelqua {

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
/// The first `counted` requests were asked for before in the same call (asked again after a
/// miss, so that all come from one state): they are not counted again as hits or misses.
Result<std::vector<std::optional<StoredBasis>>>
query_canonical_basis(std::span<const BasisRequest> requests, std::size_t counted = 0);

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

/// A snapshot of the cache's figures for this process. Counts run from the start of the process
/// (in a forked child, from the fork: the parent's figures are not the child's).
struct CacheInfo {
    std::string path;               ///< the database path of this moment
    std::size_t memory_used = 0;    ///< bytes held by the layers and the memos
    std::size_t memory_limit = 0;   ///< their one budget
    std::size_t memo_bytes = 0;     ///< the part of memory_used held by the two memos
    std::size_t cg_entries = 0;     ///< Clebsch-Gordan coefficients memoised
    std::size_t wigner_entries = 0; ///< Wigner symbols memoised
    std::size_t basis_entries = 0;  ///< bases kept
    std::size_t symbol_entries = 0;
    std::uint64_t basis_hits = 0;   ///< bases served from memory
    std::uint64_t basis_misses = 0; ///< bases looked up in the database
    std::uint64_t symbol_hits = 0;  ///< R- and X-symbols served from memory
    std::uint64_t symbol_misses = 0;
    std::uint64_t rows_stored = 0;    ///< rows this process committed
    std::uint64_t stores_skipped = 0; ///< stores given up: locked, or not writable
    std::uint64_t reads_skipped = 0;  ///< reads given up because the database stayed locked
    std::vector<std::string> packs;   ///< the read-only packs of this moment, in order
    std::uint64_t pack_hits = 0;      ///< bases read from a pack
};

CacheInfo cache_info();

/// Empties the memory part and the memos of the numerics; the database is not touched.
void clear_memory();

/// A lookup of a symbol by the bytes of its full inputs: the symbol, when one is remembered for
/// the database file as it is now, and the epoch to pass to remember_symbol otherwise. Never
/// opens the database and never fails: without an open connection for the path of this moment
/// nothing is remembered.
struct SymbolRecall {
    std::optional<RememberedSymbol> hit;
    std::uint64_t epoch = 0;
};
SymbolRecall recall_symbol(std::string_view key);

/// Counts a recall that found nothing as a miss. Called once the inputs passed their checks: a
/// lookup comes before them, so that a hit needs none, but a refused request is no miss.
void count_symbol_miss();

/// Remembers a symbol computed from canonical bases obtained after a recall that returned
/// `epoch`. It is kept only when nothing that the layers held was dropped since (a change of
/// the file, of its path, a read at an unknown state), so it is exactly what computing it again
/// from the database now gives.
void remember_symbol(std::string_view key, const NDArray &array, const CGSpec &spec,
                     std::uint64_t epoch);

} // namespace zelqua
