// Blobs bound whole, or moved in pieces through a blob handle with cancellation polls between.
#include "builders/cache/store/blob_pieces.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <new>
#include <string_view>

#include "builders/cache/store/npy.hpp"
#include "builders/cache/store/statements.hpp"
#include "error/cancel.hpp"
#include "error/strcat.hpp"

namespace zelqua::cache_detail {
namespace {

/// Reads or writes the data of row `rowid` through a blob handle, `length` bytes in pieces with
/// a cancellation poll between them: `piece(handle, offset, size)` moves one piece and returns
/// SQLite's result code. The caller's transaction or statement keeps the row in place meanwhile.
template <class Piece>
Status blob_in_pieces(sqlite3 *db, sqlite3_int64 rowid, bool write, std::size_t length,
                      std::string_view context, Piece piece) {
    sqlite3_blob *handle = nullptr;
    int rc = sqlite3_blob_open(db, "main", "cgbasis", "data", rowid, write ? 1 : 0, &handle);
    struct Close {
        sqlite3_blob *&handle;
        ~Close() { sqlite3_blob_close(handle); }
    } close{handle};
    for (std::size_t at = 0; rc == SQLITE_OK && at < length; at += kBlobPieceBytes) {
        const std::size_t n = std::min(kBlobPieceBytes, length - at);
        rc = piece(handle, at, n);
        poll_cancel(static_cast<std::int64_t>(n / sizeof(double)));
    }
    if (rc != SQLITE_OK) return fail(sqlite_failure(context, db, rc));
    return {};
}

} // namespace

int bind_blob(sqlite3_stmt *stmt, int index, std::span<const std::uint8_t> bytes) {
    static const std::uint8_t kEmpty = 0;
    const void *data = bytes.empty() ? &kEmpty : bytes.data();
    // Static: the bytes outlive the statement's use, which clears its bindings when it ends.
    return sqlite3_bind_blob64(stmt, index, data, bytes.size(), SQLITE_STATIC);
}

Status write_in_pieces(sqlite3 *db, std::span<const std::uint8_t> bytes, std::string_view context) {
    return blob_in_pieces(db, sqlite3_last_insert_rowid(db), true, bytes.size(), context,
                          [&](sqlite3_blob *handle, std::size_t at, std::size_t n) {
                              return sqlite3_blob_write(handle, bytes.data() + at,
                                                        static_cast<int>(n), static_cast<int>(at));
                          });
}

Result<std::unique_ptr<std::uint8_t[]>>
read_in_pieces(sqlite3 *db, std::int64_t rowid, std::size_t length, std::string_view context) {
    auto bytes = std::make_unique_for_overwrite<std::uint8_t[]>(std::max<std::size_t>(length, 1));
    ZQ_TRY(blob_in_pieces(db, rowid, false, length, context,
                          [&](sqlite3_blob *handle, std::size_t at, std::size_t n) {
                              return sqlite3_blob_read(handle, bytes.get() + at,
                                                       static_cast<int>(n), static_cast<int>(at));
                          }));
    return bytes;
}

Result<NDArray> row_array(sqlite3 *db, sqlite3_stmt *stmt, std::string_view query_context,
                          std::string_view decode_context) {
    const auto *type = reinterpret_cast<const char *>(sqlite3_column_text(stmt, 1));
    if (type == nullptr) throw std::bad_alloc(); // typeof() always gives a name
    if (std::string_view(type) != "blob") {
        const std::string_view t(type);
        const char *name = t == "text"      ? "TEXT"
                           : t == "integer" ? "INTEGER"
                           : t == "real"    ? "REAL"
                                            : "NULL";
        return fail(
            cache_error(query_context, str_cat("column data holds ", name, ", not a BLOB")));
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
            large, read_in_pieces(db, sqlite3_column_int64(stmt, 0), length, query_context));
        bytes = {large.get(), length};
    }
    auto array = from_npy_bytes(bytes);
    if (!array) return fail(cache_error(decode_context, array.error().text()));
    return std::move(*array);
}

} // namespace zelqua::cache_detail
