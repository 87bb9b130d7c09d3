// Blobs bound whole, or moved in pieces through a blob handle with cancellation polls between,
// and the array a row's blob holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "builders/cache/store/statements.hpp"
#include "error/error.hpp"
#include "primitives/ndarray/ndarray.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace zelqua::cache_detail {

/// Binds the bytes as a BLOB. An empty key must stay an empty BLOB: a null pointer would bind
/// SQL NULL, which never matches and would let every store add another row.
int bind_blob(sqlite3_stmt *stmt, int index, std::span<const std::uint8_t> bytes);

/// Overwrites the data of the row just inserted (as zeros of the same length) with `bytes`.
/// Same transaction, so the stored bytes, and what an interruption leaves behind (nothing), are
/// as with one INSERT.
Status write_in_pieces(sqlite3 *db, std::span<const std::uint8_t> bytes, std::string_view context);

/// The `length` bytes of the data of row `rowid`. The caller holds a read lock (an unfinished
/// statement on the row), so the row cannot change in between.
Result<std::unique_ptr<std::uint8_t[]>>
read_in_pieces(sqlite3 *db, std::int64_t rowid, std::size_t length, std::string_view context);

/// The array of the row that `stmt` (the kept Select) stands on: its data column must be a BLOB
/// (read whole, or in pieces when large) holding a valid NPY array. Failures are CacheErrors
/// "`query_context`: ..." and "`decode_context`: ...".
Result<NDArray> row_array(sqlite3 *db, sqlite3_stmt *stmt, std::string_view query_context,
                          std::string_view decode_context);

} // namespace zelqua::cache_detail
