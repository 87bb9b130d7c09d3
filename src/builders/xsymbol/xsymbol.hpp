// X-symbols: the OM coupling coefficients of contracting two CG tensors, from their bases.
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

/// Refuses (InvalidCGTSpec) an X-symbol whose bases or result would pass the size limits,
/// from the specs alone; a spec of fewer than two edges is left to the basis builder.
Status check_xsymbol_sizes(const CGSpec &spec_a, const CGSpec &spec_b, const CGSpec &spec_c);

/// The X array [om_a, om_b, om_c] of A and B contracted into C (from contracted_spec), from the
/// canonical-direction bases of the three spins, read in place and never written.
NDArray xsymbol_from_bases(const CGSpec &spec_a, const NDArray &basis_a, const CGSpec &spec_b,
                           const NDArray &basis_b, const CGSpec &spec_c, const NDArray &basis_c,
                           const Contraction &contraction);

} // namespace zelqua
