// The one byte budget of everything the process keeps only for speed: kept bases and remembered
// symbols, and the Clebsch-Gordan and Wigner memos. Set by ZELQUA_MEMORY_LIMIT.
//
// It lives below the numerics so that their memos can draw on it. Each holder reports its bytes
// here and sizes itself from what the account allows it; the account calls nobody back, so its
// one lock is a leaf (held for a text comparison and a parse, never while calling out).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace zelqua {

/// The budget when ZELQUA_MEMORY_LIMIT is unset, empty or invalid: 512 MiB. The bases of a
/// sweep with bond spins up to 20 take 115-230 MiB (its symbols a few MiB more), so this holds
/// them with room to spare; and eight worker processes on one node stay within 4 GiB.
inline constexpr std::size_t kDefaultMemoryLimit = std::size_t{512} << 20;

/// A ZELQUA_MEMORY_LIMIT value in bytes: a whole decimal number, optionally followed by a unit,
/// case-insensitive: K, M, G, T or KiB, MiB, GiB, TiB (powers of 1024), KB, MB, GB, TB (powers
/// of 1000). Spaces around the text are allowed. Nothing when the text has any other form (a
/// sign, a fraction, an exponent, a space inside) or does not fit a size_t.
std::optional<std::size_t> parse_memory_limit(std::string_view text);

/// What holds bytes under the budget.
enum class MemoryHolder : std::uint8_t { Layers, CGMemo, WignerMemo };
inline constexpr std::size_t kMemoryHolders = 3;

/// Bytes a memo of pure values keeps even under a budget of 0: below this, building one basis
/// would recompute the same coefficients over and over.
inline constexpr std::size_t kCGMemoFloor = std::size_t{4} << 20;
inline constexpr std::size_t kWignerMemoFloor = std::size_t{2} << 20;

/// Bytes each holder keeps whatever the budget, by MemoryHolder.
inline constexpr std::array<std::size_t, kMemoryHolders> kMemoryFloors = {0, kCGMemoFloor,
                                                                          kWignerMemoFloor};

/// The process's byte account (one per process: memory_account()).
///
/// Locking: `limit_`, `used_` and `pending_` are atomics, read and written without a lock.
/// `mutex_` guards the record of the variable's text (`seen_` .. `unreported_`) and is a leaf:
/// nothing is called while it is held. A child of fork() makes its own account.
class MemoryAccount {
  public:
    /// Reads the variable for the first time.
    MemoryAccount();

    /// Reads ZELQUA_MEMORY_LIMIT again (parsed only when its text changed) and returns the
    /// budget in effect: its value when valid, else the default.
    std::size_t refresh();
    /// The budget as last read.
    std::size_t limit() const noexcept { return limit_.load(std::memory_order_relaxed); }

    void set_used(MemoryHolder holder, std::size_t bytes) noexcept {
        used_[index(holder)].store(bytes, std::memory_order_relaxed);
    }
    std::size_t used(MemoryHolder holder) const noexcept {
        return used_[index(holder)].load(std::memory_order_relaxed);
    }
    std::size_t used_total() const noexcept;
    /// What `holder` may hold beyond its floor now: the budget less what the others hold beyond
    /// theirs (never below zero). The floors lie outside the budget.
    std::size_t room_for(MemoryHolder holder) const noexcept;

    /// The invalid text of ZELQUA_MEMORY_LIMIT not yet reported, once per distinct text; the
    /// host reports it as a warning.
    std::optional<std::string> take_warning();
    /// Whether a warning is waiting; cheap enough for every call.
    bool warning_pending() const noexcept { return pending_.load(std::memory_order_relaxed); }

  private:
    static std::size_t index(MemoryHolder holder) noexcept {
        return static_cast<std::size_t>(holder);
    }

    std::atomic<std::size_t> limit_{kDefaultMemoryLimit};
    std::array<std::atomic<std::size_t>, kMemoryHolders> used_{};
    std::atomic<bool> pending_{false};
    std::mutex mutex_;
    bool seen_ = false;
    bool was_set_ = false;
    std::string text_;   ///< the variable's text at the last refresh
    std::string warned_; ///< the last invalid text reported
    bool unreported_ = false;
};

/// The process's account: created on first use and never freed; a forked child gets a fresh
/// one on its first use, since the parent's lock may have been held by another thread at the
/// fork. Throws std::bad_alloc when it cannot be made.
MemoryAccount &memory_account();

} // namespace zelqua
