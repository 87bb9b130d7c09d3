// Read-only packs: cache databases named by ZELQUA_CACHE_PACKS, consulted in order before the
// writable cache. A pack is opened immutable: no lock, no -wal or -shm, nothing written beside
// it, so any number of processes on any number of hosts read it safely on any file system.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "builders/cache/store/statements.hpp"
#include "error/error.hpp"
#include "primitives/ndarray/ndarray.hpp"

namespace zelqua::cache_detail {

/// One open pack: its connection and the path as listed in the variable.
struct Pack : StatementHolder {
    std::string path;
    Pack() = default;
    Pack(const Pack &) = delete;
    Pack &operator=(const Pack &) = delete;
    ~Pack();
};

/// The packs of this moment, kept open while the variable lists them. Guarded by the store's
/// connection mutex.
struct PackSet {
    bool seen = false;
    std::string listed;                       ///< the variable's text when last followed
    std::vector<std::unique_ptr<Pack>> packs; ///< in the listed order
    std::vector<std::string> paths;           ///< the listed paths, empty entries dropped
};

/// The entries of a ZELQUA_CACHE_PACKS value (separated by ':', empty entries dropped; null:
/// unset).
std::vector<std::string> pack_paths(const char *value);

/// Follows the variable: opens the packs it lists now (keeping those already open, closing those
/// no longer listed). True when the list changed since the last call. CacheError
/// "Failed to open pack: {path}: {description}" for the first pack that cannot be used (missing,
/// unreadable, not a cache database, in WAL mode); nothing is kept open then, and the next call
/// tries again.
/// `value` is the variable's value now (null: unset).
Result<bool> follow_packs(PackSet &set, const char *value);

/// The row of `key` from the first pack that holds it, in the listed order; nothing when none
/// does. A read error names the pack.
Result<std::optional<NDArray>> read_from_packs(PackSet &set, std::span<const std::uint8_t> key);

} // namespace zelqua::cache_detail
