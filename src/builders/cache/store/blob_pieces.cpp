// Blobs bound whole, or moved in pieces through a blob handle with cancellation polls between.
#include "builders/cache/store/blob_pieces.hpp"

#include <sqlite3.h>

#include <algorithm>

#include "builders/cache/store/statements.hpp"
#include "error/cancel.hpp"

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

} // namespace zelqua::cache_detail
