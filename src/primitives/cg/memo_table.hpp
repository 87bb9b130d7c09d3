// A mutex-guarded memo map whose every operation keeps the strong exception guarantee: a failed
// insertion (out of memory while allocating a node or growing the bucket array) changes nothing,
// and the table keeps serving.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "error/blocking.hpp"

namespace zelqua {

template <class Key, class Value, class Hash = std::hash<Key>,
          class Alloc = std::allocator<std::pair<const Key, Value>>>
class MemoTable {
    // A single-element insertion into an unordered map, and the rehash it may trigger, have no
    // effect when they throw, unless the hash throws; so the hash must not.
    static_assert(std::is_nothrow_invocable_v<const Hash &, const Key &>,
                  "the memo table's hash must not throw");
    static_assert(std::is_nothrow_copy_constructible_v<Key> &&
                      std::is_nothrow_copy_assignable_v<Value> &&
                      std::is_nothrow_copy_constructible_v<Value>,
                  "the memo table's keys and values must copy without throwing");

  public:
    /// The stored value, if any.
    std::optional<Value> find(const Key &key) const {
        std::unique_lock lock(mutex_, std::defer_lock);
        lock_blocking(lock);
        const auto it = map_.find(key);
        if (it == map_.end()) return std::nullopt;
        return it->second;
    }

    /// Inserts or overwrites. On an exception (std::bad_alloc) the table is unchanged.
    void store(const Key &key, const Value &value) {
        std::unique_lock lock(mutex_, std::defer_lock);
        lock_blocking(lock);
        map_.insert_or_assign(key, value);
    }

    bool contains(const Key &key) const {
        std::unique_lock lock(mutex_, std::defer_lock);
        lock_blocking(lock);
        return map_.contains(key);
    }

    std::size_t size() const {
        std::unique_lock lock(mutex_, std::defer_lock);
        lock_blocking(lock);
        return map_.size();
    }

  private:
    mutable std::mutex mutex_;
    std::unordered_map<Key, Value, Hash, std::equal_to<Key>, Alloc> map_;
};

} // namespace zelqua
