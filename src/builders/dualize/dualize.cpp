// Conjugation of a specification and the Frobenius-Schur phase.
#include "builders/dualize/dualize.hpp"

#include "builders/directions/directions.hpp"

namespace zelqua {

double fs_phase_for_spin(Spin spin) noexcept { return spin.is_half_integer() ? -1.0 : 1.0; }

Result<ConjugateResult> compute_conjugate(const CGSpec &spec) {
    std::vector<Edge> edges = spec.edges();
    for (Edge &e : edges) e.dir = flip(e.dir);
    ZQ_ASSIGN_OR_RETURN(CGSpec conjugate, CGSpec::from_edges(edges));
    const std::size_t n = edges.size();
    // The conjugate's reference pattern is the canonical one reversed, so an edge of the
    // conjugate departs from it exactly where the original edge departs from the canonical one.
    double phase = 1.0;
    for (std::size_t i = 0; i < n; ++i)
        if (!is_canonical_direction(spec.edges()[i].dir, i, n) && edges[i].j.is_half_integer())
            phase = -phase;
    return ConjugateResult{phase, std::move(conjugate)};
}

} // namespace zelqua
