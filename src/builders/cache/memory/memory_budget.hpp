// The one byte budget of the process's memory layers (kept bases and remembered symbols), set
// by ZELQUA_MEMORY_LIMIT.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zelqua {

/// The budget when ZELQUA_MEMORY_LIMIT is unset, empty or invalid: 512 MiB. The bases of a
/// sweep with bond spins up to 20 take 115-230 MiB (its symbols a few MiB more), so this holds
/// them with room to spare; and eight worker processes on one node stay within 4 GiB.
inline constexpr std::size_t kDefaultMemoryLimit = std::size_t{512} << 20;

/// A ZELQUA_MEMORY_LIMIT value in bytes: one or more decimal digits, optionally followed by one
/// suffix K, M or G (either case) for 2^10, 2^20 or 2^30 bytes. Nothing else is accepted: no
/// sign, space, fraction or trailing "B". Nothing when the text is not of this form or its
/// value does not fit in a size_t.
std::optional<std::size_t> parse_memory_limit(std::string_view text);

/// Follows ZELQUA_MEMORY_LIMIT, read at every cache access like ZELQUA_CACHE_PATH: the text is
/// parsed again only when it changed. Not thread-safe: its owner serialises the calls.
class MemoryLimitSetting {
  public:
    /// The budget in effect now: the variable's value when it is set and valid, else the
    /// default. An invalid value is ignored, never an error: the budget changes speed only.
    std::size_t current();

  private:
    bool seen_ = false;
    bool was_set_ = false;
    std::string text_;
    std::size_t bytes_ = kDefaultMemoryLimit;
};

} // namespace zelqua
