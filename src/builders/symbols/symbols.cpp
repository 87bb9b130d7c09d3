// R- and X-symbols as the module serves them: recalled from the memory part, or computed from
// canonical bases (read through the cache) or by fusion-tree algebra past the size limit, and
// remembered. The one place that decides recall, compute, remember; the kernels know no cache.
#include "builders/symbols/symbols.hpp"

#include <utility>

#include "builders/builders/builders.hpp"
#include "builders/cache/cache.hpp"
#include "builders/recoupling/recoupling.hpp"

namespace zelqua {

Result<XSymbolResult> compute_xsymbol(const CGSpec &spec_a, const CGSpec &spec_b,
                                      const Contraction &contraction) {
    // Every input decides the result; one remembered for the database as it is now is what
    // computing it again gives, bit for bit. It comes back in a fresh array. Only inputs that
    // passed every check were remembered, so a hit needs none.
    const SymbolKey key = std::move(
        SymbolKey('X').add(spec_a).add(spec_b).add(contraction.axes_a()).add(contraction.axes_b()));
    SymbolRecall recall = recall_symbol(key.view());
    if (recall.hit)
        return XSymbolResult{spec_a, spec_b, std::move(recall.hit->spec), recall.hit->array.copy()};
    ZQ_ASSIGN_OR_RETURN(CGSpec spec_c, contracted_spec(spec_a, spec_b, contraction));
    count_symbol_miss();
    // Past the basis size limit the symbol comes from fusion-tree algebra instead: exact to
    // rounding but not the dense route's bits, and nothing is stored.
    const auto too_large = [](const CGSpec &s) {
        return s.num_external() >= 2 && !check_basis_size(s);
    };
    if (too_large(spec_a) || too_large(spec_b) || too_large(spec_c)) {
        ZQ_ASSIGN_OR_RETURN(NDArray x, recoupled_x_array(spec_a, spec_b, spec_c, contraction));
        return XSymbolResult{spec_a, spec_b, std::move(spec_c), std::move(x)};
    }
    ZQ_TRY(check_xsymbol_sizes(spec_a, spec_b, spec_c));

    // Read in place, possibly shared with the cache: never written.
    ZQ_ASSIGN_OR_RETURN(std::vector<NDArray> bases,
                        canonical_direction_bases({&spec_a, &spec_b, &spec_c}));

    NDArray x_array =
        xsymbol_from_bases(spec_a, bases[0], spec_b, bases[1], spec_c, bases[2], contraction);
    remember_symbol(key.view(), x_array, spec_c, recall.epoch);
    return XSymbolResult{spec_a, spec_b, std::move(spec_c), std::move(x_array)};
}

Result<RSymbolResult> compute_rsymbol(const CGSpec &spec,
                                      const std::vector<std::uint64_t> &permutation) {
    // Every input decides the result; one remembered for the database as it is now is what
    // computing it again gives, bit for bit. It comes back in a fresh array. Only inputs that
    // passed every check were remembered, so a hit needs none.
    const SymbolKey key = std::move(SymbolKey('R').add(spec).add(permutation));
    SymbolRecall recall = recall_symbol(key.view());
    if (recall.hit)
        return RSymbolResult{spec, std::move(recall.hit->spec), permutation,
                             recall.hit->array.copy()};
    ZQ_ASSIGN_OR_RETURN(CGSpec spec_permuted, permuted_spec(spec, permutation));
    count_symbol_miss();
    // Past the basis size limit the symbol comes from fusion-tree algebra instead: exact to
    // rounding but not the dense route's bits, and nothing is stored.
    if (!check_basis_size(spec) || !check_basis_size(spec_permuted)) {
        ZQ_ASSIGN_OR_RETURN(NDArray r, recoupled_r_array(spec, spec_permuted, permutation));
        return RSymbolResult{spec, std::move(spec_permuted), permutation, std::move(r)};
    }

    // Both canonical-direction bases are read in place (possibly shared: never written); the
    // directions enter through index maps and signs. No size check beyond the bases' own: both
    // OM dimensions count the invariants of the same spins, at most the product of the edge
    // dimensions, so the result is never larger than a basis.
    ZQ_ASSIGN_OR_RETURN(std::vector<NDArray> bases,
                        canonical_direction_bases({&spec, &spec_permuted}));
    NDArray r_array = rsymbol_from_bases(spec, bases[0], spec_permuted, bases[1], permutation);
    remember_symbol(key.view(), r_array, spec_permuted, recall.epoch);

    return RSymbolResult{spec, std::move(spec_permuted), permutation, std::move(r_array)};
}

} // namespace zelqua
