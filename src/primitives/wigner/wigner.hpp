// Wigner 3j, 6j and 9j symbols, exact to one final rounding, memoised per process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "error/error.hpp"

namespace zelqua {

/// One evaluated symbol. `too_large` is set (and `value` is 0.0) when the exact evaluation
/// would exceed the work budget; every symbol of doubled spins up to several thousand fits.
struct WignerValue {
    double value = 0.0;
    bool too_large = false;
};

/// Whether an evaluation goes through the memo. Skip is for many symbols at once, mostly distinct:
/// probing and filling a table of megabytes costs them more than it saves. Values are the same.
enum class WignerMemoUse { Use, Skip };

/// InvalidSpin (as Spin construction reports it) for the first negative doubled spin.
Status check_wigner_spins(std::span<const std::int32_t> doubled_spins);

/// All arguments are doubled (2j, 2m); spins must be non-negative (check_wigner_spins). Each
/// value is the exact symbol rounded once to the nearest double, ties to even: the sum is
/// evaluated in exact integer arithmetic and the square root of the exact rational square is
/// rounded. A triangle, parity or magnetic-sum rule that makes the symbol vanish gives exactly
/// 0.0. Values are memoised in a process-wide direct-mapped table under the memory budget, where a
/// new value replaces the one in its slot.
WignerValue wigner_3j(std::int32_t tj1, std::int32_t tj2, std::int32_t tj3, std::int32_t tm1,
                      std::int32_t tm2, std::int32_t tm3,
                      WignerMemoUse memo_use = WignerMemoUse::Use);
/// {tj1 tj2 tj3; tj4 tj5 tj6}.
WignerValue wigner_6j(std::int32_t tj1, std::int32_t tj2, std::int32_t tj3, std::int32_t tj4,
                      std::int32_t tj5, std::int32_t tj6,
                      WignerMemoUse memo_use = WignerMemoUse::Use);
/// {tj1 tj2 tj3; tj4 tj5 tj6; tj7 tj8 tj9}, row by row.
WignerValue wigner_9j(const std::int32_t (&tj)[9], WignerMemoUse memo_use = WignerMemoUse::Use);

/// A set of working integers of this thread's own, for a thread that evaluates many symbols:
/// while one is alive, evaluations on its thread use it instead of the process's shared set, so
/// several such threads neither allocate per symbol nor contend for the set. At most one per
/// thread at a time.
class WignerThreadScratch {
  public:
    WignerThreadScratch();
    ~WignerThreadScratch();
    WignerThreadScratch(const WignerThreadScratch &) = delete;
    WignerThreadScratch &operator=(const WignerThreadScratch &) = delete;

  private:
    void *set_;
};

/// Largest size of the memo table: its floor (kWignerMemoFloor) even under a budget of 0, else up
/// to a 64th of the budget, at most this many bytes.
inline constexpr std::size_t kWignerMemoCapBytes = std::size_t{8} << 20;
/// Bytes of one slot of the memo table (key and value, and a tag).
inline constexpr std::size_t kWignerMemoEntryBytes = 52;
inline constexpr std::size_t kWignerMemoShare = 64;

/// Bytes the memo table holds now; never above its cap.
std::size_t wigner_memo_bytes();
/// Number of memoised values.
std::size_t wigner_memo_entries();
/// Empties the memo table and gives its memory back.
void clear_wigner_memo();
/// Turns the double-word fast path off or on (for tests: both paths must give the same bits).
/// Returns how many evaluations the fast path has decided on this thread since it started.
std::size_t set_wigner_fast_path(bool enabled);
/// Sets the byte cap and empties the table (for tests).
void set_wigner_memo_cap(std::size_t bytes);

} // namespace zelqua
