// The in-memory layer over the cache connection: an LRU of kept bases, bounded in bytes.
#include "builders/cache/memory_layer.hpp"

#include <iterator>
#include <new>

namespace zelqua::cache_detail {
namespace {

/// Default bound of the in-memory layer.
constexpr std::size_t kDefaultLayerBytes = std::size_t{64} << 20;
/// Bookkeeping counted per kept basis besides its elements and key.
constexpr std::size_t kEntryOverhead = 256;

} // namespace

MemoryLayer::MemoryLayer() noexcept : capacity_(kDefaultLayerBytes) {}

const NDArray *MemoryLayer::find(std::string_view key) noexcept {
    const auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    lru_.splice(lru_.begin(), lru_, it->second);
    return &it->second->basis;
}

void MemoryLayer::admit_read(std::string_view key, const NDArray &basis,
                             const std::optional<CacheVersion> &read_at) noexcept {
    if (!read_at) return forget();
    if (!valid_at(read_at)) {
        clear();
        known_ = true;
        version_ = *read_at;
    }
    insert(key, basis);
}

void MemoryLayer::note_store(std::string_view key, const NDArray *kept,
                             const std::optional<CacheVersion> &before) noexcept {
    if (const auto it = index_.find(key); it != index_.end()) erase(it->second);
    if (!before) return forget();
    if (!valid_at(before)) clear();
    known_ = true;
    version_ = *before;
    if (kept != nullptr) insert(key, *kept);
}

void MemoryLayer::forget() noexcept {
    clear();
    known_ = false;
}

void MemoryLayer::set_capacity(std::size_t bytes) noexcept {
    capacity_ = bytes;
    evict_to(capacity_);
}

void MemoryLayer::clear() noexcept {
    index_.clear();
    lru_.clear();
    bytes_ = 0;
}

void MemoryLayer::erase(Iterator it) noexcept {
    index_.erase(std::string_view(it->key));
    bytes_ -= it->bytes;
    lru_.erase(it);
}

void MemoryLayer::evict_to(std::size_t limit) noexcept {
    while (bytes_ > limit && !lru_.empty()) erase(std::prev(lru_.end()));
}

void MemoryLayer::insert(std::string_view key, const NDArray &basis) noexcept {
    if (const auto it = index_.find(key); it != index_.end()) erase(it->second);
    const std::size_t bytes = sizeof(double) * basis.size() + key.size() + kEntryOverhead;
    if (bytes > capacity_) return; // never kept, and nothing else is evicted for it
    evict_to(capacity_ - bytes);
    try {
        lru_.push_front(Entry{std::string(key), basis, bytes});
    } catch (const std::bad_alloc &) {
        return;
    }
    try {
        index_.emplace(std::string_view(lru_.front().key), lru_.begin());
    } catch (const std::bad_alloc &) {
        lru_.pop_front();
        return;
    }
    bytes_ += bytes;
}

} // namespace zelqua::cache_detail
