// The persistent cache of canonical-direction bases: location, connection, rows.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/values.hpp"
#include "error/error.hpp"
#include "primitives/ndarray/ndarray.hpp"

struct sqlite3;

namespace zelqua {

/// The database path of this moment, from ZELQUA_CACHE_PATH (read on every call).
std::string get_db_path();

/// Exclusive access to the process's one cache connection; destruction releases the lock.
/// A guard destroyed by stack unwinding marks `poisoned` (when given), so that later callers
/// learn that a holder ended abnormally.
class ConnectionGuard {
  public:
    ConnectionGuard(std::unique_lock<std::mutex> lock, sqlite3 *db, bool *poisoned = nullptr)
        : lock_(std::move(lock)), db_(db), poisoned_(poisoned),
          uncaught_at_start_(std::uncaught_exceptions()) {}
    ConnectionGuard(ConnectionGuard &&other) noexcept
        : lock_(std::move(other.lock_)), db_(std::exchange(other.db_, nullptr)),
          poisoned_(std::exchange(other.poisoned_, nullptr)),
          uncaught_at_start_(other.uncaught_at_start_) {}
    ConnectionGuard &operator=(ConnectionGuard &&) = delete;
    ConnectionGuard(const ConnectionGuard &) = delete;
    ConnectionGuard &operator=(const ConnectionGuard &) = delete;
    ~ConnectionGuard() {
        // Runs before lock_ is released, so the flag is written under the lock.
        if (poisoned_ && lock_.owns_lock() && std::uncaught_exceptions() > uncaught_at_start_)
            *poisoned_ = true;
    }

    sqlite3 *db() const noexcept { return db_; }

  private:
    std::unique_lock<std::mutex> lock_;
    sqlite3 *db_;
    bool *poisoned_ = nullptr;
    int uncaught_at_start_ = 0;
};

/// Opens (or reuses) the connection for the current path; CacheError on failure.
Result<ConnectionGuard> get_connection();

/// Key bytes: each doubled spin as 4 little-endian bytes, in order.
std::vector<std::uint8_t> serialize_spins(const std::vector<Spin> &spins);
/// The stored basis for the spins, nothing when absent, or CacheError.
Result<std::optional<NDArray>> query_canonical_basis(const std::vector<Spin> &spins);
/// Stores (or replaces) the basis for the spins; CacheError on failure.
Status store_canonical_basis(const std::vector<Spin> &spins, const NDArray &basis);

} // namespace zelqua
