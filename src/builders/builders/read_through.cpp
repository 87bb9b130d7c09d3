// Canonical bases through the cache: read, or built and stored, for the canonical directions,
// then adapted to the caller's directions on a copy.
#include <optional>
#include <utility>

#include "builders/builders/builders.hpp"
#include "builders/cache/cache.hpp"
#include "builders/directions/directions.hpp"
#include "error/strcat.hpp"

namespace zelqua {
namespace {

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

Result<NDArray> canonical_direction_basis(const std::vector<Edge> &edges) {
    const std::size_t n = edges.size();
    ZQ_TRY(check_basis_edge_count(edges));
    std::vector<Spin> spins;
    spins.reserve(n);
    for (const Edge &e : edges) spins.push_back(e.j);

    // The shape check runs once, when a row is read from the database; a basis served again
    // from memory passed it then.
    const auto fits = [&](const NDArray &stored) {
        return check_stored_shape(stored, edges, spins);
    };
    ZQ_ASSIGN_OR_RETURN(std::optional<NDArray> stored, query_canonical_basis(spins, fits));
    if (stored) return std::move(*stored);
    ZQ_ASSIGN_OR_RETURN(CGSpec spec, CGSpec::from_edges(canonical_edges(edges)));
    ZQ_ASSIGN_OR_RETURN(NDArray basis, compute_canonical_basis_data(spec));
    // Built for these spins and never written again, so the cache may keep and share it.
    ZQ_TRY(store_canonical_basis(spins, basis, /*keep=*/true));
    return basis;
}

Result<std::vector<NDArray>>
canonical_direction_bases(std::initializer_list<const std::vector<Edge> *> edge_lists) {
    // A list of fewer than two edges fails before the cache is consulted; keep that order by
    // taking the one-by-one path.
    bool all_valid = true;
    std::vector<std::vector<Spin>> spin_lists;
    spin_lists.reserve(edge_lists.size());
    for (const std::vector<Edge> *edges : edge_lists) {
        all_valid = all_valid && edges->size() >= 2;
        std::vector<Spin> &spins = spin_lists.emplace_back();
        spins.reserve(edges->size());
        for (const Edge &e : *edges) spins.push_back(e.j);
    }
    if (all_valid) {
        ZQ_ASSIGN_OR_RETURN(std::optional<std::vector<NDArray>> kept,
                            kept_canonical_bases(spin_lists));
        if (kept) return std::move(*kept);
    }
    std::vector<NDArray> out;
    out.reserve(edge_lists.size());
    for (const std::vector<Edge> *edges : edge_lists) {
        ZQ_ASSIGN_OR_RETURN(NDArray basis, canonical_direction_basis(*edges));
        out.push_back(std::move(basis));
    }
    return out;
}

Result<NDArray> build_canonical_basis_data(const std::vector<Edge> &edges) {
    ZQ_ASSIGN_OR_RETURN(NDArray basis, canonical_direction_basis(edges));
    // Each flip writes a fresh array, so the shared canonical basis is never written.
    const std::size_t n = edges.size();
    bool flipped = false;
    for (std::size_t i = 0; i < n; ++i)
        if (!is_canonical_direction(edges[i].dir, i, n)) {
            basis = invert_edge_direction_full_basis(basis, i, edges[i].j.twice());
            flipped = true;
        }
    if (!flipped) return copy_canonical_basis(edges, basis);
    return basis;
}

} // namespace zelqua
