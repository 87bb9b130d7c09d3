// A mutex-guarded memo map that refuses further use once an operation failed while holding its
// lock: a half-finished insertion may have left the map in a state nobody should read.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "error/error.hpp"

namespace zelqua {

template <class Key, class Value, class Hash = std::hash<Key>> class MemoTable {
  public:
    /// The stored value, if any. Throws AssertionFailure once the table is damaged.
    std::optional<Value> find(const Key &key) {
        std::lock_guard lock(mutex_);
        DamageGuard guard(*this);
        const auto it = map_.find(key);
        std::optional<Value> out;
        if (it != map_.end()) out = it->second;
        guard.done = true;
        return out;
    }

    /// Inserts or overwrites. Throws AssertionFailure once the table is damaged; any other
    /// exception leaves the table damaged and is passed on.
    void store(const Key &key, const Value &value) {
        std::lock_guard lock(mutex_);
        DamageGuard guard(*this);
        map_.insert_or_assign(key, value);
        guard.done = true;
    }

    bool contains(const Key &key) {
        std::lock_guard lock(mutex_);
        DamageGuard guard(*this);
        const bool found = map_.contains(key);
        guard.done = true;
        return found;
    }

    std::size_t size() {
        std::lock_guard lock(mutex_);
        DamageGuard guard(*this);
        guard.done = true;
        return map_.size();
    }

  private:
    // Checks the table on entry to a locked region and marks it damaged unless the region
    // completes (done is set on the last line of every region).
    struct DamageGuard {
        explicit DamageGuard(MemoTable &t) : table(t) {
            if (table.damaged_)
                throw AssertionFailure(
                    "memo table unusable: an earlier operation failed while holding its lock");
        }
        ~DamageGuard() {
            if (!done) table.damaged_ = true;
        }
        DamageGuard(const DamageGuard &) = delete;
        DamageGuard &operator=(const DamageGuard &) = delete;
        MemoTable &table;
        bool done = false;
    };

    std::mutex mutex_;
    bool damaged_ = false; // guarded by mutex_
    std::unordered_map<Key, Value, Hash> map_;
};

} // namespace zelqua
