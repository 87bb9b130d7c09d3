// R- and X-symbols from fusion-tree algebra: Wigner 6j symbols and phases, no dense basis.
#pragma once

#include <cstdint>
#include <vector>

#include "builders/rsymbol/rsymbol.hpp"
#include "builders/xsymbol/xsymbol.hpp"
#include "core/cgspec.hpp"
#include "primitives/ndarray/ndarray.hpp"

namespace zelqua {

/// The R-symbol of compute_rsymbol (same arguments, result and errors), as a product of
/// adjacent swaps of the fusion tree. Reads and writes no cache; refuses only a result beyond
/// the element limit. Values agree with the dense route to rounding, not to the bit.
Result<RSymbolResult> recoupled_rsymbol(const CGSpec &spec,
                                        const std::vector<std::uint64_t> &permutation);

/// The X-symbol of compute_xsymbol (same arguments, result and errors), from the recoupling
/// matrices of A and B and one vertex identity. Reads and writes no cache.
Result<XSymbolResult> recoupled_xsymbol(const CGSpec &spec_a, const CGSpec &spec_b,
                                        const Contraction &contraction);

/// The R array for a valid permutation and its permuted spec, with the checks that follow the
/// permutation's (basis edge counts, two-edge spins, the result's size).
Result<NDArray> recoupled_r_array(const CGSpec &spec, const CGSpec &spec_permuted,
                                  const std::vector<std::uint64_t> &permutation);

/// The X array for a valid contraction and its spec C, with the checks that follow the
/// contraction's.
Result<NDArray> recoupled_x_array(const CGSpec &spec_a, const CGSpec &spec_b, const CGSpec &spec_c,
                                  const Contraction &contraction);

} // namespace zelqua
