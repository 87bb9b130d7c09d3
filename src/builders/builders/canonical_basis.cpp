// Canonical bases: built once per spin list for the canonical directions, cached by spins, and
// adapted to the caller's directions on a copy.
#include <cmath>
#include <utility>

#include "builders/atomic/atomic.hpp"
#include "builders/builders/builders.hpp"
#include "builders/cache/cache.hpp"
#include "error/strcat.hpp"

namespace zelqua {
namespace {

// Every edge incoming except the last, which is outgoing.
Direction canonical_direction(std::size_t i, std::size_t n) {
    return i + 1 < n ? Direction::Incoming : Direction::Outgoing;
}

std::vector<Edge> canonical_edges(const std::vector<Edge> &edges) {
    std::vector<Edge> out = edges;
    for (std::size_t i = 0; i < out.size(); ++i) out[i].dir = canonical_direction(i, out.size());
    return out;
}

NDArray::Shape basis_shape(const CGSpec &spec) {
    NDArray::Shape shape;
    for (std::uint64_t d : spec.shape()) shape.push_back(static_cast<std::size_t>(d));
    return shape;
}

// A row is keyed by spins only, so nothing but its shape ties it to them. A row written by
// another program, or damaged in place, must be refused rather than indexed by the edges'
// dimensions (or handed on with an OM axis that disagrees with the CGSpec).
Status check_stored_shape(const NDArray &stored, const std::vector<Edge> &edges,
                          const std::vector<Spin> &spins) {
    auto mismatch = [&](const std::string &expected) {
        return fail(ZelquaError::cache_error(str_cat(
            "Stored basis does not match its key: the row for spins ", quoted_spin_list(spins),
            " holds an array of shape ", shape_text(stored.shape()), ", expected ", expected)));
    };
    // Every row this system writes passed this enumeration, so a failure marks a foreign row.
    auto spec = CGSpec::from_edges(canonical_edges(edges));
    if (!spec) return mismatch("none, as the spins have no basis (" + spec.error().text() + ")");
    const NDArray::Shape expected = basis_shape(*spec);
    if (stored.shape() != expected) return mismatch(shape_text(expected));
    return {};
}

} // namespace

Result<NDArray> compute_canonical_basis_data(const CGSpec &spec) {
    const std::size_t n = spec.num_external();
    if (n < 2)
        return fail(ZelquaError::invalid_cgt_spec(
            str_cat("Cannot build canonical basis with ", n, " external edges (minimum is 2)")));
    const NDArray::Shape shape = basis_shape(spec);
    // Refuse before allocating. Every intermediate tree of the build is at most one slice of the
    // basis, so this bounds the whole computation.
    const auto count = NDArray::element_count(shape);
    if (!count || *count > kMaxBasisElements)
        return fail(ZelquaError::invalid_cgt_spec(
            str_cat("Canonical basis of shape ", shape_text(shape), " has ",
                    count ? std::to_string(*count) : std::string("more than 2^64"),
                    " elements, more than the limit of ", kMaxBasisElements)));

    NDArray basis = NDArray::zeros(shape);
    const double r = std::sqrt(static_cast<double>(spec.edges()[n - 1].j.dimension()));
    const std::vector<OMConfig> &configs = spec.om_configs();
    for (std::size_t a = 0; a < configs.size(); ++a) {
        NDArray tree;
        if (n == 2) {
            const std::int32_t s0 = spec.edges()[0].j.twice(), s1 = spec.edges()[1].j.twice();
            if (s0 != s1)
                return fail(ZelquaError::invalid_cgt_spec(str_cat(
                    "Two-edge CG tensor requires equal spins, got j=", s0, "/2 and j=", s1, "/2")));
            tree = NDArray::identity(shape[0]);
        } else if (n == 3) {
            tree = build_cg3(spec.edges()[0].j, spec.edges()[1].j, spec.edges()[2].j);
        } else {
            ZQ_ASSIGN_OR_RETURN(tree, build_fusion_tree_recursive(spec.edges(), configs[a]));
        }
        basis.assign_last_index(a, tree.divided(r));
    }
    return basis;
}

NDArray invert_edge_direction_full_basis(const NDArray &basis, std::size_t axis,
                                         std::int32_t j_doubled) {
    if (axis >= basis.rank())
        assert_failed(
            str_cat("direction flip of axis ", axis, " of an array of rank ", basis.rank()));
    // A length that disagrees with the spin would leave slices unphased.
    if (j_doubled < 0 || basis.shape()[axis] != static_cast<std::size_t>(j_doubled) + 1)
        assert_eq_failed(std::to_string(basis.shape()[axis]),
                         std::to_string(std::int64_t{j_doubled} + 1),
                         "flipped axis length must be the edge dimension");
    // Index k of the result holds what index s - k held, times (-1)^(s - k); the parity of s - k
    // selects the factor, no power is evaluated. One pass into a fresh row-major array, seen as
    // [outer, s + 1, inner] blocks, so repeated flips never walk strided views.
    static constexpr double kPhase[2] = {+1.0, -1.0};
    const NDArray src = basis.is_c_contiguous() ? basis : basis.copy();
    NDArray out(src.shape());
    if (out.size() == 0) return out;
    const auto s = static_cast<std::size_t>(j_doubled);
    const std::size_t d = s + 1;
    std::size_t inner = 1;
    for (std::size_t ax = axis + 1; ax < src.rank(); ++ax) inner *= src.shape()[ax];
    const std::size_t outer = src.size() / (d * inner);
    const double *from = src.data();
    double *to = out.data();
    for (std::size_t o = 0; o < outer; ++o)
        for (std::size_t k = 0; k < d; ++k) {
            const double factor = kPhase[(s - k) & 1U];
            const double *in = from + (o * d + (s - k)) * inner;
            double *dst = to + (o * d + k) * inner;
            for (std::size_t i = 0; i < inner; ++i) dst[i] = factor * in[i];
        }
    return out;
}

Result<NDArray> canonical_direction_basis(const std::vector<Edge> &edges) {
    const std::size_t n = edges.size();
    if (n < 2)
        return fail(ZelquaError::invalid_cgt_spec(
            str_cat("Cannot build canonical basis with ", n, " external edges (minimum is 2)")));
    std::vector<Spin> spins;
    spins.reserve(n);
    for (const Edge &e : edges) spins.push_back(e.j);

    ZQ_ASSIGN_OR_RETURN(std::optional<NDArray> stored, query_canonical_basis(spins));
    if (stored) {
        ZQ_TRY(check_stored_shape(*stored, edges, spins));
        return std::move(*stored);
    }
    ZQ_ASSIGN_OR_RETURN(CGSpec spec, CGSpec::from_edges(canonical_edges(edges)));
    ZQ_ASSIGN_OR_RETURN(NDArray basis, compute_canonical_basis_data(spec));
    ZQ_TRY(store_canonical_basis(spins, basis));
    return basis;
}

Result<NDArray> build_canonical_basis_data(const std::vector<Edge> &edges) {
    ZQ_ASSIGN_OR_RETURN(NDArray basis, canonical_direction_basis(edges));
    // Each flip writes a fresh array, so the shared canonical basis is never written.
    const std::size_t n = edges.size();
    bool flipped = false;
    for (std::size_t i = 0; i < n; ++i)
        if (edges[i].dir != canonical_direction(i, n)) {
            basis = invert_edge_direction_full_basis(basis, i, edges[i].j.twice());
            flipped = true;
        }
    if (!flipped) return basis.copy();
    return basis;
}

} // namespace zelqua
