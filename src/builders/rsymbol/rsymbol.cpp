// R-symbols: the overlap of the canonical bases of a spec and of its edge permutation.
#include "builders/rsymbol/rsymbol.hpp"

#include "builders/builders/builders.hpp"
#include "builders/sectors/sectors.hpp"
#include "error/cancel.hpp"
#include "error/strcat.hpp"

namespace zelqua {
namespace {

// R[a, b] = sum over k of B[m, a] * P[k, b] with m[permutation[j]] = k[j], B and P read for the
// specs' directions. Only tuples k where magnetic numbers are conserved can hold a non-zero,
// and P's conservation is B's, term by term. The walk visits them in ascending row-major order
// of k, so every entry sums its terms in the order of the dense product over all k.
NDArray overlap_by_sector(const CGSpec &spec, const NDArray &b_array, const CGSpec &spec_p,
                          const NDArray &p_array, const std::vector<std::uint64_t> &permutation) {
    const NDArray bc = contiguous(b_array), pc = contiguous(p_array);
    const std::size_t n = permutation.size();
    const std::size_t om_b = bc.shape().back(), om_p = pc.shape().back();
    const std::vector<std::size_t> stride_b = basis_strides(bc), stride_p = basis_strides(pc);
    std::vector<WalkAxis> axes;
    axes.reserve(n);
    for (std::size_t j = 0; j < n; ++j) {
        const Edge &e = spec_p.edges()[j];
        const std::size_t m = static_cast<std::size_t>(permutation[j]);
        WalkAxis &ax = axes.emplace_back(e.j.twice(), e.dir);
        ax.read_basis_axis(0, stride_b[m], !is_canonical_direction(spec.edges()[m].dir, m, n));
        ax.read_basis_axis(1, stride_p[j], !is_canonical_direction(e.dir, j, n));
    }
    NDArray r(NDArray::Shape{om_b, om_p});
    double *out = r.data();
    const double *pb = bc.data(), *pp = pc.data();
    walk_conserved(axes, [&](const auto &offs, bool negative) {
        const double *u = pb + offs[0];
        const double *v = pp + offs[1];
        std::int64_t work = static_cast<std::int64_t>(om_b);
        for (std::size_t a = 0; a < om_b; ++a) {
            if (u[a] == 0.0) continue;
            add_scaled(out + a * om_p, negative ? -u[a] : u[a], v, om_p);
            work += static_cast<std::int64_t>(om_p);
        }
        poll_cancel(work);
    });
    return r;
}

} // namespace

Result<RSymbolResult> compute_rsymbol(const CGSpec &spec,
                                      const std::vector<std::uint64_t> &permutation) {
    const std::size_t n = spec.num_external();
    if (permutation.size() != n)
        return fail(
            ZelquaError::invalid_cgt_spec(str_cat("Permutation length ", permutation.size(),
                                                  " does not match number of external edges ", n)));
    // Entries in list order; for one entry the range test comes before the duplicate test.
    std::vector<bool> seen(n, false);
    for (std::uint64_t p : permutation) {
        if (p >= n)
            return fail(ZelquaError::invalid_cgt_spec(
                str_cat("Permutation index ", p, " out of range (max ", n - 1, ")")));
        if (seen[p])
            return fail(ZelquaError::invalid_cgt_spec(
                str_cat("Permutation index ", p, " appears more than once")));
        seen[p] = true;
    }

    std::vector<Edge> permuted_edges;
    permuted_edges.reserve(n);
    for (std::uint64_t p : permutation) permuted_edges.push_back(spec.edges()[p]);
    ZQ_ASSIGN_OR_RETURN(CGSpec spec_permuted, CGSpec::from_edges(std::move(permuted_edges)));

    // Both canonical-direction bases are read in place (possibly shared: never written); the
    // directions enter through index maps and signs. No size check beyond the bases' own: both
    // OM dimensions count the invariants of the same spins, at most the product of the edge
    // dimensions, so the result is never larger than a basis.
    ZQ_ASSIGN_OR_RETURN(NDArray basis, canonical_direction_basis(spec.edges()));
    ZQ_ASSIGN_OR_RETURN(NDArray basis_permuted, canonical_direction_basis(spec_permuted.edges()));
    NDArray r_array = overlap_by_sector(spec, basis, spec_permuted, basis_permuted, permutation);

    return RSymbolResult{spec, std::move(spec_permuted), permutation, std::move(r_array)};
}

} // namespace zelqua
