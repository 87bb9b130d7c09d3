// X-symbols: the OM coupling coefficients of contracting two CG tensors.
#pragma once

#include "core/cgspec.hpp"
#include "primitives/ndarray/ndarray.hpp"

namespace zelqua {

struct XSymbolResult {
    CGSpec spec_a;
    CGSpec spec_b;
    CGSpec spec_c;
    NDArray x_array; ///< [om_a, om_b, om_c]
};

/// C, the free edges of A then those of B, after checking the contraction against A and B; the
/// first check that fails is the error.
Result<CGSpec> contracted_spec(const CGSpec &spec_a, const CGSpec &spec_b,
                               const Contraction &contraction);

/// Contracts the paired edges of A and B; C holds the free edges of A, then those of B.
Result<XSymbolResult> compute_xsymbol(const CGSpec &spec_a, const CGSpec &spec_b,
                                      const Contraction &contraction);

} // namespace zelqua
