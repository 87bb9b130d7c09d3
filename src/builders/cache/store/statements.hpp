// The statements kept prepared on the cache connection, one use of each at a time, the write
// transaction, and SQLite's failures as cache errors.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error/error.hpp"

struct sqlite3;
struct sqlite3_stmt;
struct sqlite3_file;

namespace zelqua::cache_detail {

/// Largest blob read or written by one SQLite call; larger ones go in pieces of the size below,
/// with a cancellation poll between pieces (one call on hundreds of megabytes runs for a large
/// fraction of a second).
constexpr std::size_t kWholeBlobBytes = std::size_t{8} << 20;
constexpr std::size_t kBlobPieceBytes = std::size_t{4} << 20;

/// The statements kept prepared on the connection.
enum class Sql : std::uint8_t { Select, Insert, Begin, Commit, DataVersion };
constexpr std::size_t kSqlCount = 5;
using Statements = std::array<sqlite3_stmt *, kSqlCount>;

/// A connection and the statements kept prepared on it.
struct StatementHolder {
    sqlite3 *db = nullptr;   ///< null until opened
    Statements statements{}; ///< prepared on first use; null when not (or discarded)
};

/// The CacheError "context: detail".
ZelquaError cache_error(std::string_view context, std::string_view detail);

/// The CacheError "context: SQLite's message" for the failure `rc` just reported on `db`.
/// Running out of memory is the process's failure, not the cache's: it unwinds as
/// std::bad_alloc, like every other allocation that fails.
ZelquaError sqlite_failure(std::string_view context, sqlite3 *db, int rc);

/// One use of a kept statement: bindings and the read lock it holds end with the use, on every
/// exit path. After a failure the statement is discarded, so the next use prepares it anew and
/// reports a schema that changed underneath as a preparation failure.
class StatementUse {
  public:
    StatementUse(StatementHolder &slot, Sql sql) noexcept : slot_(slot), sql_(sql) {}
    StatementUse(const StatementUse &) = delete;
    StatementUse &operator=(const StatementUse &) = delete;
    ~StatementUse() { finish(); }

    /// Prepares the statement unless it is kept; SQLite's result code.
    int prepare() noexcept;
    sqlite3_stmt *get() const noexcept { return stmt_; }

    /// Resets the statement, releasing what it holds.
    void finish() noexcept;
    /// The CacheError for the failure `rc` of this statement, which is then discarded.
    ZelquaError failure(std::string_view context, int rc);

  private:
    void discard() noexcept;

    StatementHolder &slot_;
    Sql sql_;
    sqlite3_stmt *stmt_ = nullptr;
};

/// An explicit write transaction that rolls back unless committed, on every exit path.
class WriteTransaction {
  public:
    explicit WriteTransaction(StatementHolder &slot) noexcept : slot_(slot) {}
    WriteTransaction(const WriteTransaction &) = delete;
    WriteTransaction &operator=(const WriteTransaction &) = delete;
    ~WriteTransaction();

    Status begin(std::string_view context);
    Status commit(std::string_view context);
    /// SQLite's result code of the last begin() or commit() that failed.
    int last_rc() const noexcept { return last_rc_; }

  private:
    StatementHolder &slot_;
    bool open_ = false;
    int last_rc_ = 0;
};

/// The journal mode recorded in the header of the file SQLite has open on `handle`, read
/// through that handle (a descriptor of our own would drop the process's locks on the file when
/// closed): 1 for the rollback journal, 2 for WAL; nothing when unreadable (an empty file).
std::optional<int> header_mode(sqlite3_file *handle) noexcept;

/// SQLite's own handle on the main database file of `db`, or null.
sqlite3_file *file_handle(sqlite3 *db) noexcept;

/// Finalizes the kept statements and closes the connection (no-throw).
void close_connection(sqlite3 *db, Statements &statements) noexcept;

} // namespace zelqua::cache_detail
