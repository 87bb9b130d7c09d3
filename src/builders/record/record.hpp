// ZELQUA_RECORD: the specs whose canonical bases a process reads or builds, written down for a
// later precompute.
#pragma once

#include <cstdint>
#include <span>

#include "core/cgspec.hpp"
#include "error/error.hpp"

namespace zelqua {

/// Appends to the file named by ZELQUA_RECORD (read at every call; unset or empty records
/// nothing) one line per CGSpec whose spins this process has not yet written to that file, with
/// the canonical directions the cache keys use: {"edges": [[1, "in"], [1, "in"], [2, "out"]]}.
/// CacheError naming the file when it cannot be opened; a line that cannot be written is
/// counted, never an error.
Status record_canonical_specs(std::span<const CGSpec *const> specs);

/// Lines the recorder failed to write since the process started.
std::uint64_t records_failed();

} // namespace zelqua
