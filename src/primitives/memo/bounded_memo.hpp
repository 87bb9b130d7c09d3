// A memo of pure values in a direct-mapped table under the process's memory budget: a lookup is
// one probe, a new value takes its slot from whatever held it, and the table grows while the
// budget has room and shrinks when it has not. What is forgotten is computed again to the same
// bits, so the memo is never observable except in speed.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <type_traits>

#include "core/memory_budget.hpp"

namespace zelqua {

/// Sizing of one memo: `floor` bytes are always allowed (even under a budget of 0); beyond
/// them it takes at most 1/`share` of the budget, up to `ceiling` bytes, and never more than
/// the budget has room for.
struct MemoSizing {
    MemoryHolder holder;
    std::size_t floor;
    std::size_t ceiling;
    std::size_t share;
};

/// `Key` is trivially copyable and compared with ==; its all-zero value marks an empty slot and
/// must never be looked up.
template <class Key, class Hash> class BoundedMemo {
    struct Slot {
        Key key;
        double value;
    };
    static_assert(std::is_trivially_copyable_v<Slot> && std::is_trivially_destructible_v<Slot>,
                  "slots live in calloc'd memory");

  public:
    static constexpr std::size_t kSlotBytes = sizeof(Slot);

    explicit BoundedMemo(MemoSizing sizing) noexcept : sizing_(sizing) {}
    BoundedMemo(const BoundedMemo &) = delete;
    BoundedMemo &operator=(const BoundedMemo &) = delete;

    bool find(const Key &key, double &out) const noexcept {
        const std::size_t h = Hash{}(key);
        std::lock_guard lock(mutex_);
        if (count_ == 0) return false;
        const Slot &slot = slots_[h & (count_ - 1)];
        if (!(slot.key == key)) return false;
        out = slot.value;
        return true;
    }

    /// Keeps the value unless no table can be had (then it is simply not kept).
    void store(const Key &key, double value) noexcept {
        const std::size_t h = Hash{}(key);
        std::lock_guard lock(mutex_);
        fit_to_budget();
        if (count_ == 0) return;
        Slot &slot = slots_[h & (count_ - 1)];
        if (slot.key == Key{}) ++entries_;
        slot.key = key;
        slot.value = value;
        ++stores_;
    }

    bool contains(const Key &key) const noexcept {
        double unused = 0.0;
        return find(key, unused);
    }
    std::size_t entries() const noexcept {
        std::lock_guard lock(mutex_);
        return entries_;
    }
    std::size_t bytes() const noexcept {
        std::lock_guard lock(mutex_);
        return count_ * kSlotBytes;
    }
    /// Frees the table; the next store makes one of the floor's size.
    void clear() noexcept {
        std::lock_guard lock(mutex_);
        resize(0);
    }

  private:
    /// The largest table the budget allows now.
    std::size_t allowed_bytes(std::size_t limit) const noexcept {
        const std::size_t share = std::min(sizing_.ceiling, limit / sizing_.share);
        return std::max(sizing_.floor, share);
    }

    /// Called before each store: makes the first table, shrinks one the budget no longer
    /// allows, and doubles one whose slots are being overwritten while the budget has room.
    void fit_to_budget() noexcept {
        const MemoryAccount *account = nullptr;
        try {
            account = &memory_account();
        } catch (const std::bad_alloc &) {
        }
        const std::size_t limit = account != nullptr ? account->limit() : 0;
        const std::size_t allowed = allowed_bytes(limit);
        const std::size_t bytes = count_ * kSlotBytes;
        if (count_ == 0) {
            resize(std::bit_floor(sizing_.floor / kSlotBytes));
        } else if (bytes > allowed) {
            resize(std::bit_floor(std::max(allowed, sizing_.floor) / kSlotBytes));
        } else if (stores_ >= count_ / 2 && 2 * bytes <= allowed && account != nullptr &&
                   2 * bytes - sizing_.floor <= account->room_for(sizing_.holder)) {
            resize(2 * count_);
        }
    }

    /// A table of `count` slots (a power of two, or 0), keeping what fits when it grows.
    void resize(std::size_t count) noexcept {
        std::unique_ptr<Slot[], Free> fresh;
        if (count != 0) {
            // calloc: fresh zero pages, touched only where a slot is used.
            fresh.reset(static_cast<Slot *>(std::calloc(count, sizeof(Slot))));
            if (!fresh) return; // keep the table there is
        }
        std::size_t entries = 0;
        if (fresh && count > count_) {
            for (std::size_t i = 0; i < count_; ++i) {
                const Slot &old = slots_[i];
                if (old.key == Key{}) continue;
                Slot &slot = fresh[Hash{}(old.key) & (count - 1)];
                if (slot.key == Key{}) ++entries;
                slot = old;
            }
        }
        slots_ = std::move(fresh);
        count_ = count;
        entries_ = entries;
        stores_ = 0;
        try {
            memory_account().set_used(sizing_.holder, count_ * kSlotBytes);
        } catch (const std::bad_alloc &) {
        }
    }

    struct Free {
        void operator()(Slot *p) const noexcept { std::free(p); }
    };

    const MemoSizing sizing_;
    mutable std::mutex mutex_; ///< guards everything below; held for one probe or one resize
    std::unique_ptr<Slot[], Free> slots_; ///< count_ of them, a power of two
    std::size_t count_ = 0;
    std::size_t entries_ = 0;
    std::size_t stores_ = 0; ///< stores since the table was made
};

} // namespace zelqua
