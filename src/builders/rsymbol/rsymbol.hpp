// R-symbols: how the OM basis transforms when the edges of a spec are permuted, from its bases.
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

/// The R array [om of spec, om of spec_permuted] for a checked permutation, from the
/// canonical-direction bases of both spins, read in place and never written.
NDArray rsymbol_from_bases(const CGSpec &spec, const NDArray &basis, const CGSpec &spec_permuted,
                           const NDArray &basis_permuted,
                           const std::vector<std::uint64_t> &permutation);

} // namespace zelqua
