// The rows of the cache table: key bytes, one row read, one row written, on a held connection.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "builders/cache/freshness/freshness.hpp"
#include "builders/cache/store/connection.hpp"
#include "core/values.hpp"
#include "error/error.hpp"
#include "primitives/ndarray/ndarray.hpp"

namespace zelqua {

/// Key bytes: each doubled spin as 4 little-endian bytes, in order.
std::vector<std::uint8_t> serialize_spins(const std::vector<Spin> &spins);

} // namespace zelqua

namespace zelqua::cache_detail {

/// How one attempt at a query or store ended besides its result: on a stale view of a file that
/// was replaced in place, the attempt is made once more on a connection opened anew.
enum class Attempt : std::uint8_t { Done, Stale };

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
                         Attempt &attempt, std::optional<CacheVersion> &read_at);

/// What a store did: the row was committed, on top of the state `before` (read inside its write
/// transaction: nothing when that could not be read), or it was skipped and counted.
struct RowStored {
    bool stored = false;
    std::optional<CacheVersion> before;
};

/// Writes (or replaces) the row of `key` with `blob` in its own write transaction. Ctrl-C is
/// honoured throughout, inside SQLite's writes too: Cancelled, with nothing stored when it came
/// before the commit, the row stored when it came after (during the checkpoint).
Result<RowStored> store_row(ConnectionSlot &slot, std::span<const std::uint8_t> key,
                            const std::vector<std::uint8_t> &blob, bool last, Attempt &attempt);

/// Counts a read given up (contention): the caller builds instead.
void count_skipped_read() noexcept;

/// One read transaction over the reads of one call: every row read while it is open, and the
/// data version read first, come from one committed state, whatever other connections commit
/// meanwhile. Ended (committed: nothing was written, or only a table created again) on every
/// exit path.
class ReadSnapshot {
  public:
    explicit ReadSnapshot(ConnectionSlot &slot) noexcept : slot_(slot) {}
    ReadSnapshot(const ReadSnapshot &) = delete;
    ReadSnapshot &operator=(const ReadSnapshot &) = delete;
    ~ReadSnapshot() { end(); }

    /// Opens the transaction and reads the version it sees; nothing under contention (no
    /// transaction is then open), or CacheError "`context`: ...".
    Result<std::optional<CacheVersion>> begin(std::string_view context);
    void end() noexcept;

  private:
    ConnectionSlot &slot_;
    bool open_ = false;
};

} // namespace zelqua::cache_detail
