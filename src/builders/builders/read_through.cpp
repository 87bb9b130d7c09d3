// Canonical bases through the cache: read, or built and stored, for the canonical directions,
// then adapted to the caller's directions on a copy.
#include <algorithm>
#include <cstddef>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "builders/builders/builders.hpp"
#include "builders/cache/cache.hpp"
#include "builders/directions/directions.hpp"
#include "builders/record/record.hpp"
#include "error/strcat.hpp"

namespace zelqua {
namespace {

/// The row that holds the basis of `spec`: keyed by its spins, and refused unless its array
/// has the CGSpec's shape (nothing else ties a row to its key).
BasisRequest request_for(const CGSpec &spec) { return {spec.spins(), basis_shape(spec)}; }

/// The canonical-direction bases of the specs, in order: each from the cache, or built and
/// stored. Every failure comes in the order of the specs, as if each were obtained alone; the
/// cache is asked for as many as it can serve at once, and those come from one committed state
/// of the file. After a miss, built and stored, the ones asked for together are asked for again,
/// so that they still come from one state; a basis built by this call that is missed again (its
/// store skipped, or the row deleted meanwhile) is used as built.
Result<std::vector<StoredBasis>> stored_bases(std::span<const CGSpec *const> specs) {
    std::vector<BasisRequest> requests;
    requests.reserve(specs.size());
    for (const CGSpec *spec : specs) requests.push_back(request_for(*spec));
    std::vector<StoredBasis> out;
    out.reserve(specs.size());
    std::vector<std::optional<NDArray>> built(specs.size());
    std::size_t i = 0;
    std::size_t counted = 0; ///< of the segment being asked for, those asked for before
    while (i < specs.size()) {
        // A spec of fewer than two edges fails before the cache is consulted for it.
        ZQ_TRY(check_basis_edge_count(specs[i]->edges()));
        std::size_t end = i + 1;
        while (end < specs.size() && specs[end]->num_external() >= 2) ++end;
        const std::size_t start = i;
        ZQ_ASSIGN_OR_RETURN(
            auto found, query_canonical_basis(std::span(requests).subspan(i, end - i), counted));
        counted = std::max(counted, found.size());
        bool ask_again = false;
        for (std::optional<StoredBasis> &stored : found) {
            if (stored) {
                out.push_back(std::move(*stored));
            } else if (built[i]) {
                out.push_back({*built[i], nullptr});
            } else {
                ZQ_ASSIGN_OR_RETURN(NDArray basis, compute_canonical_basis_data(*specs[i]));
                // Built for these spins and never written again, so the cache may keep it.
                ZQ_TRY(store_canonical_basis(requests[i].spins, basis, /*keep=*/true));
                built[i] = basis;
                out.push_back({std::move(basis), nullptr});
                ask_again = end - start > 1;
            }
            ++i;
        }
        if (ask_again) {
            out.erase(out.begin() + static_cast<std::ptrdiff_t>(start), out.end());
            i = start;
        } else {
            counted = 0;
        }
    }
    ZQ_TRY(record_canonical_specs(specs));
    return out;
}

} // namespace

Result<NDArray> canonical_direction_basis(const CGSpec &spec) {
    const CGSpec *const specs[] = {&spec};
    ZQ_ASSIGN_OR_RETURN(std::vector<StoredBasis> bases, stored_bases(specs));
    return std::move(bases.front().basis);
}

Result<std::vector<NDArray>>
canonical_direction_bases(std::initializer_list<const CGSpec *> specs) {
    ZQ_ASSIGN_OR_RETURN(std::vector<StoredBasis> bases,
                        stored_bases(std::span(specs.begin(), specs.size())));
    std::vector<NDArray> out;
    out.reserve(bases.size());
    for (StoredBasis &b : bases) out.push_back(std::move(b.basis));
    return out;
}

Result<NDArray> build_canonical_basis_data(const CGSpec &spec) {
    const CGSpec *const specs[] = {&spec};
    ZQ_ASSIGN_OR_RETURN(std::vector<StoredBasis> bases, stored_bases(specs));
    StoredBasis &stored = bases.front();
    // Each flip writes a fresh array, so the shared canonical basis is never written.
    const std::vector<Edge> &edges = spec.edges();
    const std::size_t n = edges.size();
    bool flipped = false;
    for (std::size_t i = 0; i < n; ++i)
        if (!is_canonical_direction(edges[i].dir, i, n)) {
            stored.basis = invert_edge_direction_full_basis(stored.basis, i, edges[i].j.twice());
            flipped = true;
        }
    if (!flipped) return copy_canonical_basis(edges, stored);
    return std::move(stored.basis);
}

Result<NDArray> build_canonical_basis_data(const std::vector<Edge> &edges) {
    ZQ_TRY(check_basis_edge_count(edges));
    auto spec = CGSpec::from_edges(edges);
    if (spec) return build_canonical_basis_data(*spec);
    // Spins without a basis have no CGSpec: only a row written by someone else can be found
    // for them. The cache is consulted first, as for every request, and such a row refused.
    std::vector<Spin> spins;
    for (const Edge &e : edges) spins.push_back(e.j);
    ZQ_ASSIGN_OR_RETURN(std::optional<StoredBasis> row,
                        query_canonical_basis(BasisRequest{spins, std::nullopt}));
    if (row)
        return fail(stored_shape_mismatch(spins, row->basis.shape(),
                                          "none, as the spins have no basis (" +
                                              spec.error().text() + ")"));
    return fail(std::move(spec.error()));
}

} // namespace zelqua
