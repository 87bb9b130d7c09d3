// The in-memory layer over the cache connection: canonical bases read or stored through it,
// served again without SQL while the file is in the committed state they belong to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "builders/cache/cache.hpp"
#include "primitives/ndarray/ndarray.hpp"

namespace zelqua::cache_detail {

/// Canonical bases read or stored through the current connection. Invariant: when `known_`,
/// every entry is the row of its key in the committed state of the database file at version
/// `version_` (with this process's own stores since), and it passed its shape check. Every member
/// keeps the layer consistent when an allocation fails: the layer is only an accelerator, so a
/// basis that cannot be kept is simply not kept.
class MemoryLayer {
  public:
    MemoryLayer() noexcept;

    /// Whether the entries may be served for a file at version `now`.
    bool valid_at(const std::optional<CacheVersion> &now) const noexcept {
        return now && known_ && *now == version_;
    }

    /// The kept basis for the key (marked most recently used), or null.
    const NDArray *find(std::string_view key) noexcept;

    /// A checked row read under the read lock of version `read_at`.
    void admit_read(std::string_view key, const NDArray &basis,
                    const std::optional<CacheVersion> &read_at) noexcept;

    /// Our own commit replaced the row of `key`; `before` is the version read inside the write
    /// transaction. Our own commits leave the version as it is, so the file is still at `before`
    /// and differs from that state by this row alone. `kept` (may be null) is the basis to serve
    /// from now on.
    void note_store(std::string_view key, const NDArray *kept,
                    const std::optional<CacheVersion> &before) noexcept;

    /// Drops every entry; nothing is served until a read or store under lock says otherwise.
    void forget() noexcept;

    void set_capacity(std::size_t bytes) noexcept;
    std::size_t capacity() const noexcept { return capacity_; }
    MemoryLayerStats stats() const noexcept { return {index_.size(), bytes_}; }

  private:
    struct Entry {
        std::string key;
        NDArray basis; ///< shares its buffer with every array handed out from it; never written
        std::size_t bytes;
    };
    using Iterator = std::list<Entry>::iterator;

    std::list<Entry> lru_;                                 ///< most recently used first
    std::unordered_map<std::string_view, Iterator> index_; ///< views of the entries' keys
    std::size_t bytes_ = 0;
    std::size_t capacity_;
    bool known_ = false;
    CacheVersion version_;

    void clear() noexcept;
    void erase(Iterator it) noexcept;
    void evict_to(std::size_t limit) noexcept;
    void insert(std::string_view key, const NDArray &basis) noexcept;
};

} // namespace zelqua::cache_detail
