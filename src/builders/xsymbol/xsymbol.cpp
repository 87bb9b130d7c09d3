// X-symbols: two pairwise contractions of the canonical bases of A, B and C.
#include "builders/xsymbol/xsymbol.hpp"

#include <numeric>

#include "builders/builders/builders.hpp"
#include "error/strcat.hpp"

namespace zelqua {
namespace {

// The edges of `spec` not named in `contracted`, in ascending index order.
std::vector<Edge> free_edges(const CGSpec &spec, const std::vector<std::uint64_t> &contracted) {
    std::vector<bool> used(spec.num_external(), false);
    for (std::uint64_t i : contracted) used[i] = true;
    std::vector<Edge> out;
    for (std::size_t i = 0; i < spec.num_external(); ++i)
        if (!used[i]) out.push_back(spec.edges()[i]);
    return out;
}

// The axes of `basis` not named in `contracted`, with their lengths, in ascending order.
void append_free_lengths(const NDArray &basis, const std::vector<std::uint64_t> &contracted,
                         NDArray::Shape &out) {
    std::vector<bool> used(basis.rank(), false);
    for (std::uint64_t i : contracted)
        if (i < used.size()) used[i] = true;
    for (std::size_t ax = 0; ax < basis.rank(); ++ax)
        if (!used[ax]) out.push_back(basis.shape()[ax]);
}

// The intermediate A.B and the result can be far larger than any of the three bases (an outer
// product of two large bases, or three large OM dimensions). Refuse them with the same limit as
// the bases, before any work.
Status check_symbol_sizes(const NDArray &ba, const NDArray &bb, const NDArray &bc,
                          const Contraction &contraction) {
    NDArray::Shape intermediate;
    append_free_lengths(ba, contraction.axes_a(), intermediate);
    append_free_lengths(bb, contraction.axes_b(), intermediate);
    const NDArray::Shape result{ba.shape().back(), bb.shape().back(), bc.shape().back()};
    auto check = [](const char *what, const NDArray::Shape &shape) -> Status {
        const auto count = NDArray::element_count(shape);
        if (!count || *count > kMaxBasisElements)
            return fail(ZelquaError::invalid_cgt_spec(
                str_cat("X-symbol ", what, " of shape ", shape_text(shape), " has ",
                        count ? std::to_string(*count) : std::string("more than 2^64"),
                        " elements, more than the limit of ", kMaxBasisElements)));
        return {};
    };
    ZQ_TRY(check("intermediate", intermediate));
    ZQ_TRY(check("result", result));
    return {};
}

} // namespace

Result<XSymbolResult> compute_xsymbol(const CGSpec &spec_a, const CGSpec &spec_b,
                                      const Contraction &contraction) {
    const std::vector<std::uint64_t> &axes_a = contraction.axes_a();
    const std::vector<std::uint64_t> &axes_b = contraction.axes_b();
    const std::size_t n_a = spec_a.num_external(), n_b = spec_b.num_external();
    // Pair by pair: A's index, B's index, then the spins. Directions are not compared.
    for (std::size_t i = 0; i < axes_a.size(); ++i) {
        if (axes_a[i] >= n_a) return fail(ZelquaError::index_out_of_bounds(axes_a[i], n_a));
        if (axes_b[i] >= n_b) return fail(ZelquaError::index_out_of_bounds(axes_b[i], n_b));
        const std::int32_t ja = spec_a.edges()[axes_a[i]].j.twice();
        const std::int32_t jb = spec_b.edges()[axes_b[i]].j.twice();
        if (ja != jb) return fail(ZelquaError::incompatible_edges(ja, jb));
    }

    std::vector<Edge> edges_c = free_edges(spec_a, axes_a);
    for (const Edge &e : free_edges(spec_b, axes_b)) edges_c.push_back(e);
    ZQ_ASSIGN_OR_RETURN(CGSpec spec_c, CGSpec::from_edges(std::move(edges_c)));

    ZQ_ASSIGN_OR_RETURN(NDArray basis_a, build_canonical_basis_data(spec_a.edges()));
    ZQ_ASSIGN_OR_RETURN(NDArray basis_b, build_canonical_basis_data(spec_b.edges()));
    ZQ_ASSIGN_OR_RETURN(NDArray basis_c, build_canonical_basis_data(spec_c.edges()));
    ZQ_TRY(check_symbol_sizes(basis_a, basis_b, basis_c, contraction));

    // T: A's free edge axes, A's OM axis (at n_a - k), B's free edge axes, B's OM axis (last).
    // A repeated axis in either list is refused here by the contraction itself.
    const std::vector<std::size_t> pa(axes_a.begin(), axes_a.end());
    const std::vector<std::size_t> pb(axes_b.begin(), axes_b.end());
    const NDArray t = contract(basis_a, basis_b, pa, pb);

    // C's edges are T's edge axes in the same order, so T's edge axes pair with C's 0 .. nC-1.
    const std::size_t om_a_axis = n_a - axes_a.size();
    std::vector<std::size_t> t_edges;
    for (std::size_t ax = 0; ax + 1 < t.rank(); ++ax)
        if (ax != om_a_axis) t_edges.push_back(ax);
    std::vector<std::size_t> c_edges(spec_c.num_external());
    std::iota(c_edges.begin(), c_edges.end(), std::size_t{0});
    NDArray x_array = contract(t, basis_c, t_edges, c_edges);
    if (x_array.rank() != 3) assert_failed("X-symbol should be 3-dimensional");

    return XSymbolResult{spec_a, spec_b, std::move(spec_c), std::move(x_array)};
}

} // namespace zelqua
