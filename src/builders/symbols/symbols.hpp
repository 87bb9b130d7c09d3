// R- and X-symbols with the cache: recall, else compute, remember.
#pragma once

#include <cstdint>
#include <vector>

#include "builders/rsymbol/rsymbol.hpp"
#include "builders/xsymbol/xsymbol.hpp"
#include "core/cgspec.hpp"
#include "error/error.hpp"

namespace zelqua {

/// Contracts the paired edges of A and B; C holds the free edges of A, then those of B.
Result<XSymbolResult> compute_xsymbol(const CGSpec &spec_a, const CGSpec &spec_b,
                                      const Contraction &contraction);

/// Edge i of the permuted spec is edge permutation[i] of `spec`.
Result<RSymbolResult> compute_rsymbol(const CGSpec &spec,
                                      const std::vector<std::uint64_t> &permutation);

} // namespace zelqua
