// Enumeration of the OM configurations of a left-associative fusion tree.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "core/values.hpp"

namespace zelqua {

/// Internal spins a_1 ... a_(n-2) of the left-associative fusion tree of n edges.
using OMConfig = std::vector<Spin>;

/// Every OM configuration of the edge spins, ascending lexicographically; one empty
/// configuration for fewer than three spins, none when the spins cannot couple to 0.
/// Unbounded: prefer enumerate_alpha_bounded for untrusted input.
std::vector<OMConfig> enumerate_alpha(const std::vector<Spin> &spins);

/// As enumerate_alpha, but gives up (nullopt) once more than `max_configs` configurations or
/// more than `max_entries` internal spins in total would be produced.
std::optional<std::vector<OMConfig>> enumerate_alpha_bounded(const std::vector<Spin> &spins,
                                                             std::size_t max_configs,
                                                             std::size_t max_entries);

} // namespace zelqua
