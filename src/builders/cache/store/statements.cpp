// The statements kept prepared on the cache connection, and SQLite's failures as cache errors.
#include "builders/cache/store/statements.hpp"

#include <sqlite3.h>

#include <new>

#include "error/strcat.hpp"

namespace zelqua::cache_detail {
namespace {

constexpr const char *kSqlText[kSqlCount] = {
    // The data itself only up to kWholeBlobBytes (8 MiB; length() reads no content): a larger
    // blob is read in pieces through a blob handle, under this statement's read lock.
    ("SELECT rowid, typeof(data), length(data), "
     "CASE WHEN length(data) <= 8388608 THEN data END FROM cgbasis WHERE spins = ?"),
    "INSERT OR REPLACE INTO cgbasis (spins, data) VALUES (?1, ?2)",
    // Immediate: the write lock is taken up front, so no other connection commits between the
    // data version read inside the transaction and the commit.
    "BEGIN IMMEDIATE",
    "COMMIT",
    "PRAGMA data_version",
};
static_assert(kWholeBlobBytes == 8388608, "the query's text spells this limit out");

/// SQLite's message for the failure `rc` just reported on `db`.
std::string sqlite_message(sqlite3 *db, int rc) {
    if (db != nullptr && sqlite3_errcode(db) == (rc & 0xFF)) return sqlite3_errmsg(db);
    if (db != nullptr && sqlite3_extended_errcode(db) == rc) return sqlite3_errmsg(db);
    return sqlite3_errstr(rc);
}

/// Runs one kept statement without parameters or rows (BEGIN, COMMIT); SQLite's result code.
int run_simple(StatementHolder &slot, Sql sql, std::string_view context,
               std::optional<ZelquaError> &error) {
    StatementUse use(slot, sql);
    int rc = use.prepare();
    if (rc == SQLITE_OK) rc = sqlite3_step(use.get());
    if (rc == SQLITE_DONE) return SQLITE_OK;
    error = use.get() != nullptr ? use.failure(context, rc) : sqlite_failure(context, slot.db, rc);
    return rc;
}

} // namespace

ZelquaError cache_error(std::string_view context, std::string_view detail) {
    return ZelquaError::cache_error(str_cat(context, ": ", detail));
}

ZelquaError sqlite_failure(std::string_view context, sqlite3 *db, int rc) {
    if ((rc & 0xFF) == SQLITE_NOMEM) throw std::bad_alloc();
    return cache_error(context, sqlite_message(db, rc));
}

int StatementUse::prepare() noexcept {
    sqlite3_stmt *&kept = slot_.statements[static_cast<std::size_t>(sql_)];
    if (kept == nullptr) {
        const int rc = sqlite3_prepare_v3(slot_.db, kSqlText[static_cast<std::size_t>(sql_)], -1,
                                          SQLITE_PREPARE_PERSISTENT, &kept, nullptr);
        if (rc != SQLITE_OK) {
            sqlite3_finalize(kept);
            kept = nullptr;
            return rc;
        }
    }
    stmt_ = kept;
    return SQLITE_OK;
}

void StatementUse::finish() noexcept {
    if (stmt_ == nullptr) return;
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    stmt_ = nullptr;
}

ZelquaError StatementUse::failure(std::string_view context, int rc) {
    ZelquaError error = sqlite_failure(context, slot_.db, rc);
    discard();
    return error;
}

void StatementUse::discard() noexcept {
    if (stmt_ == nullptr) return;
    sqlite3_finalize(stmt_);
    slot_.statements[static_cast<std::size_t>(sql_)] = nullptr;
    stmt_ = nullptr;
}

WriteTransaction::~WriteTransaction() {
    if (open_ && !sqlite3_get_autocommit(slot_.db))
        sqlite3_exec(slot_.db, "ROLLBACK", nullptr, nullptr, nullptr);
}

Status WriteTransaction::begin(std::string_view context) {
    std::optional<ZelquaError> error;
    last_rc_ = run_simple(slot_, Sql::Begin, context, error);
    if (last_rc_ != SQLITE_OK) return fail(*error);
    open_ = true;
    return {};
}

Status WriteTransaction::commit(std::string_view context) {
    std::optional<ZelquaError> error;
    last_rc_ = run_simple(slot_, Sql::Commit, context, error);
    if (last_rc_ != SQLITE_OK) return fail(*error);
    open_ = false;
    return {};
}

void close_connection(sqlite3 *db, Statements &statements) noexcept {
    for (sqlite3_stmt *&stmt : statements) {
        sqlite3_finalize(stmt);
        stmt = nullptr;
    }
    if (db != nullptr) sqlite3_close_v2(db);
}

} // namespace zelqua::cache_detail
