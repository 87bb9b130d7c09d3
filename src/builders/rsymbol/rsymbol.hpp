// R-symbols: how the OM basis transforms when the edges of a spec are permuted.
#pragma once

#include <cstdint>
#include <vector>

#include "core/cgspec.hpp"
#include "primitives/ndarray/ndarray.hpp"

namespace zelqua {

struct RSymbolResult {
    CGSpec spec;
    CGSpec spec_permuted;
    std::vector<std::uint64_t> permutation;
    NDArray r_array; ///< [om of spec, om of spec_permuted]
};

/// The permuted spec (edge i is edge permutation[i] of `spec`) after checking the permutation;
/// the first check that fails is the error.
Result<CGSpec> permuted_spec(const CGSpec &spec, const std::vector<std::uint64_t> &permutation);

/// Edge i of the permuted spec is edge permutation[i] of `spec`.
Result<RSymbolResult> compute_rsymbol(const CGSpec &spec,
                                      const std::vector<std::uint64_t> &permutation);

} // namespace zelqua
