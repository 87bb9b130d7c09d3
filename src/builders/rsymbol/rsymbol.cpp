// R-symbols: the overlap of the canonical bases of a spec and of its edge permutation.
#include "builders/rsymbol/rsymbol.hpp"

#include <numeric>

#include "builders/builders/builders.hpp"
#include "error/strcat.hpp"

namespace zelqua {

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

    ZQ_ASSIGN_OR_RETURN(NDArray basis, build_canonical_basis_data(spec.edges()));
    ZQ_ASSIGN_OR_RETURN(NDArray basis_permuted, build_canonical_basis_data(spec_permuted.edges()));

    // No size check beyond the bases' own: both OM dimensions count the invariants of the same
    // spins, at most the product of the edge dimensions, so the result is never larger than B.
    // Relabel B so that its axis j is the edge at position j of the permuted spec (a view, no
    // data moves); then one contraction over all edge axes pairs axis j with axis j.
    std::vector<std::size_t> order(permutation.begin(), permutation.end());
    order.push_back(n);
    std::vector<std::size_t> edge_axes(n);
    std::iota(edge_axes.begin(), edge_axes.end(), std::size_t{0});
    NDArray r_array = contract(basis.permuted(order), basis_permuted, edge_axes, edge_axes);
    if (r_array.rank() != 2) assert_failed("R-symbol should be 2-dimensional");

    return RSymbolResult{spec, std::move(spec_permuted), permutation, std::move(r_array)};
}

} // namespace zelqua
