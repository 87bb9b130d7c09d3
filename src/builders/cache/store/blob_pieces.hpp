// Blobs bound whole, or moved in pieces through a blob handle with cancellation polls between.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "builders/cache/store/statements.hpp"
#include "error/error.hpp"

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

} // namespace zelqua::cache_detail
