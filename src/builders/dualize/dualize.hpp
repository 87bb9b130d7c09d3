// Conjugation of a specification and the Frobenius-Schur phase.
#pragma once

#include "core/cgspec.hpp"

namespace zelqua {

/// (-1)^(2j): +1.0 for integer spins, -1.0 for half-integer spins.
double fs_phase_for_spin(Spin spin) noexcept;

struct ConjugateResult {
    double phase;     ///< Exactly +1.0 or -1.0.
    CGSpec conjugate; ///< Same spins, every direction reversed.
};

/// All directions reversed, with the cumulated FS phase of the edges that differ from the
/// canonical conjugate pattern (outgoing except the last, which is incoming).
Result<ConjugateResult> compute_conjugate(const CGSpec &spec);

} // namespace zelqua
