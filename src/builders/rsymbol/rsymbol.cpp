// R-symbols: the overlap of the canonical bases of a spec and of its edge permutation.
#include "builders/rsymbol/rsymbol.hpp"

#include <algorithm>

#include "builders/sectors/sectors.hpp"
#include "error/cancel.hpp"
#include "error/strcat.hpp"

namespace zelqua {
namespace {

// R[a, b] = sum over k of B[m, a] * P[k, b] with m[permutation[j]] = k[j], B and P read for the
// specs' directions. Only tuples k where magnetic numbers are conserved can hold a non-zero,
// and P's conservation is B's, term by term. The walk visits them in ascending row-major order
// of k; each row a of R then takes its terms (B's non-zero entry in column a, phases folded
// into its sign, times P's row) in that order, so every entry sums its terms in the order of
// the dense product over all k.
NDArray overlap_by_sector(const CGSpec &spec, const NDArray &b_array, const CGSpec &spec_p,
                          const NDArray &p_array, const std::vector<std::uint64_t> &permutation) {
    const NDArray bc = b_array.contiguous(), pc = p_array.contiguous();
    const std::size_t n = permutation.size();
    const std::size_t om_b = bc.shape().back(), om_p = pc.shape().back();
    const std::vector<std::size_t> stride_b = bc.row_major_strides(),
                                   stride_p = pc.row_major_strides();
    SectorWalk walk(n, total_dimension(spec_p.edges()));
    for (std::size_t j = 0; j < n; ++j) {
        const Edge &e = spec_p.edges()[j];
        const std::size_t m = static_cast<std::size_t>(permutation[j]);
        walk.add_axis(e.j.twice(), e.dir);
        walk.read_basis_axis(j, 0, stride_b[m], !is_canonical_direction(spec.edges()[m].dir, m, n));
        walk.read_basis_axis(j, 1, stride_p[j], !is_canonical_direction(e.dir, j, n));
    }
    const double *pb = bc.data(), *pp = pc.data();

    // The conserved rows of B and P, in walk order, with the sign of the phases read.
    struct Row {
        const double *b, *p;
        double sign;
    };
    std::vector<Row> conserved;
    conserved.reserve(conserved_bound(spec_p.edges(), std::size_t{1} << 12));
    walk.run([&](const SectorWalk::Offsets &offs, bool negative) {
        conserved.push_back({pb + offs[0], pp + offs[1], negative ? -1.0 : 1.0});
    });

    // Column a of the B rows as a list of terms (CSR by a), zeros left out, ascending k. Filled
    // without branches: a zero is written and then overwritten by the next term, the last one
    // of a column by the first term of the next (or the spare slot at the end).
    std::vector<std::size_t> begin(om_b + 1, 0);
    for (const Row &row : conserved)
        for (std::size_t a = 0; a < om_b; ++a) begin[a + 1] += row.b[a] != 0.0 ? 1U : 0U;
    for (std::size_t a = 0; a < om_b; ++a) begin[a + 1] += begin[a];
    std::vector<double> x(begin[om_b] + 1);
    std::vector<const double *> terms(begin[om_b] + 1);
    for (std::size_t a = 0; a < om_b; ++a) {
        std::size_t pos = begin[a];
        for (const Row &row : conserved) {
            const double u = row.b[a];
            x[pos] = u * row.sign; // exact: the sign is +-1
            terms[pos] = row.p;
            pos += u != 0.0 ? 1U : 0U;
        }
    }
    poll_cancel(static_cast<std::int64_t>(2 * conserved.size() * om_b));

    NDArray r(NDArray::Shape{om_b, om_p});
    double *out = r.data();
    // Terms go to the kernel in runs of bounded work, so cancellation is polled every ~2^16
    // multiply-adds; a run continues the same row, so the order of terms is unchanged.
    const std::size_t run =
        std::max<std::size_t>(1, (std::size_t{1} << 16) / std::max<std::size_t>(om_p, 1));
    for (std::size_t a = 0; a < om_b; ++a)
        for (std::size_t t = begin[a]; t < begin[a + 1]; t += run) {
            const std::size_t len = std::min(run, begin[a + 1] - t);
            add_scaled_terms(out + a * om_p, om_p, x.data() + t, terms.data() + t, len);
            poll_cancel(static_cast<std::int64_t>(len * om_p));
        }
    return r;
}

} // namespace

Result<CGSpec> permuted_spec(const CGSpec &spec, const std::vector<std::uint64_t> &permutation) {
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
    return CGSpec::from_edges(std::move(permuted_edges));
}

NDArray rsymbol_from_bases(const CGSpec &spec, const NDArray &basis, const CGSpec &spec_permuted,
                           const NDArray &basis_permuted,
                           const std::vector<std::uint64_t> &permutation) {
    return overlap_by_sector(spec, basis, spec_permuted, basis_permuted, permutation);
}

} // namespace zelqua
