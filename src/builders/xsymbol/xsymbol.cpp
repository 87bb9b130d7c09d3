// X-symbols: the canonical bases of A, B and C contracted sector by sector.
#include "builders/xsymbol/xsymbol.hpp"

#include <algorithm>
#include <limits>
#include <tuple>

#include "builders/builders/size_limits.hpp"
#include "builders/sectors/sectors.hpp"
#include "error/cancel.hpp"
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

std::size_t om_of(const CGSpec &spec) { return static_cast<std::size_t>(spec.om_dimension()); }

// Largest reservation made for a walk's output before it runs, in tuples.
constexpr std::size_t kReserveTuples = std::size_t{1} << 12;

// The conserved rows of A (or B), read in place, keyed by (g, k): g the flattened index of the
// free edges (x of A, y of B), k that of the contracted pairs in pair order. The walk runs over
// the free axes first, so rows come sorted by g, then k.
struct KeyedRows {
    std::vector<std::size_t> k;
    std::vector<const double *> row;      ///< the row's OM entries in the basis
    std::vector<std::uint8_t> negative;   ///< whether the direction phases flip the row
    std::vector<std::size_t> groups;      ///< distinct g, ascending
    std::vector<std::size_t> group_begin; ///< rows of groups[i]: [group_begin[i], [i + 1])
    std::size_t widest_group = 0;
};

KeyedRows key_rows(const CGSpec &spec, const NDArray &basis,
                   const std::vector<std::uint64_t> &contracted) {
    const std::size_t n = spec.num_external();
    const std::vector<std::size_t> strides = basis.row_major_strides();
    std::vector<bool> used(n, false);
    for (std::uint64_t i : contracted) used[i] = true;
    std::vector<std::size_t> order;
    order.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
        if (!used[i]) order.push_back(i);
    const std::size_t n_free = order.size();
    order.insert(order.end(), contracted.begin(), contracted.end());

    SectorWalk walk(n, total_dimension(spec.edges()));
    for (std::size_t t = 0; t < order.size(); ++t) {
        const Edge &e = spec.edges()[order[t]];
        walk.add_axis(e.j.twice(), e.dir);
        walk.read_basis_axis(t, 0, strides[order[t]], !is_canonical_direction(e.dir, order[t], n));
    }
    walk.read_flat(0, n_free, 1);
    walk.read_flat(n_free, order.size(), 2);

    KeyedRows out;
    // Sized for the walk up front while that is small: small contractions then grow nothing.
    const std::size_t tuples = conserved_bound(spec.edges(), kReserveTuples);
    out.k.reserve(tuples);
    out.row.reserve(tuples);
    out.negative.reserve(tuples);
    out.groups.reserve(tuples);
    out.group_begin.reserve(tuples + 1);
    const double *data = basis.data();
    walk.run([&](const SectorWalk::Offsets &offs, bool negative) {
        if (out.groups.empty() || out.groups.back() != offs[1]) {
            out.groups.push_back(offs[1]);
            out.group_begin.push_back(out.k.size());
        }
        out.k.push_back(offs[2]);
        out.row.push_back(data + offs[0]);
        out.negative.push_back(negative ? 1 : 0);
        poll_cancel(static_cast<std::int64_t>(order.size()));
    });
    out.group_begin.push_back(out.k.size());
    for (std::size_t g = 0; g + 1 < out.group_begin.size(); ++g)
        out.widest_group = std::max(out.widest_group, out.group_begin[g + 1] - out.group_begin[g]);
    return out;
}

// X[a, b, c] = sum over the C tuples (x, y) of T_xy[a, b] * C[x, y, c], where
// T_xy[a, b] = sum over k of A[x, k, a] * B[k, y, b], every basis read for its spec's
// directions. Only tuples where magnetic numbers are conserved hold non-zeros: C's tuples are
// walked in ascending row-major order and, for each, the k that A and B share in ascending
// order, so every entry sums its terms in the order of the two dense products; no dense
// intermediate exists, T_xy is one om_a x om_b block at a time. Every multiply-add is the rule
// of add_scaled_terms, with the direction phases folded into the scalar factor (a sign change
// is exact, so the bits are those of multiplying the flipped rows).
NDArray contract_by_sector(const CGSpec &spec_a, const NDArray &ba, const CGSpec &spec_b,
                           const NDArray &bb, const CGSpec &spec_c, const NDArray &bcc,
                           const Contraction &contraction) {
    const std::size_t om_a = ba.shape().back(), om_b = bb.shape().back();
    const std::size_t om_c = bcc.shape().back();
    const KeyedRows rows_a = key_rows(spec_a, ba, contraction.axes_a());
    const KeyedRows rows_b = key_rows(spec_b, bb, contraction.axes_b());

    // C's edges are A's free edges, then B's: its walk yields x and y as well.
    const std::size_t n_c = spec_c.num_external();
    const std::size_t n_free_a = spec_a.num_external() - contraction.axes_a().size();
    const std::vector<std::size_t> strides_c = bcc.row_major_strides();
    SectorWalk walk(n_c, total_dimension(spec_c.edges()));
    for (std::size_t i = 0; i < n_c; ++i) {
        const Edge &e = spec_c.edges()[i];
        walk.add_axis(e.j.twice(), e.dir);
        walk.read_basis_axis(i, 0, strides_c[i], !is_canonical_direction(e.dir, i, n_c));
    }
    walk.read_flat(0, n_free_a, 1);
    walk.read_flat(n_free_a, n_c, 2);

    NDArray x(NDArray::Shape{om_a, om_b, om_c});
    double *out = x.data();
    std::vector<double> block(om_a * om_b, 0.0);
    std::vector<std::uint8_t> row_used(om_a, 0);
    // The k shared by A's group and B's: A's row and its phase, B's row; and one column of A's.
    const std::size_t widest = std::min(rows_a.widest_group, rows_b.widest_group);
    std::vector<const double *> shared_a(widest), shared_b(widest);
    std::vector<std::uint8_t> shared_negative(widest);
    std::vector<double> factors(widest);
    const double *data_c = bcc.data();
    std::size_t ga = 0; // x ascends with the walk, so A's group only moves forward

    walk.run([&](const SectorWalk::Offsets &offs, bool negative_c) {
        const std::size_t xg = offs[1], yg = offs[2];
        while (ga < rows_a.groups.size() && rows_a.groups[ga] < xg) ++ga;
        if (ga == rows_a.groups.size() || rows_a.groups[ga] != xg) return;
        const auto yit = std::lower_bound(rows_b.groups.begin(), rows_b.groups.end(), yg);
        if (yit == rows_b.groups.end() || *yit != yg) return;
        const auto gb = static_cast<std::size_t>(yit - rows_b.groups.begin());
        const double *crow = data_c + offs[0];
        if (std::all_of(crow, crow + om_c, [](double v) { return v == 0.0; })) {
            poll_cancel(static_cast<std::int64_t>(om_c));
            return;
        }

        // The k of A's group and B's group in common, both ascending.
        std::size_t shared = 0;
        std::size_t i = rows_a.group_begin[ga], ie = rows_a.group_begin[ga + 1];
        std::size_t j = rows_b.group_begin[gb], je = rows_b.group_begin[gb + 1];
        while (i < ie && j < je) {
            if (rows_a.k[i] < rows_b.k[j]) {
                ++i;
            } else if (rows_b.k[j] < rows_a.k[i]) {
                ++j;
            } else {
                shared_a[shared] = rows_a.row[i];
                shared_b[shared] = rows_b.row[j];
                shared_negative[shared] = rows_a.negative[i] != rows_b.negative[j];
                ++shared;
                ++i;
                ++j;
            }
        }
        std::int64_t work = static_cast<std::int64_t>(om_c + (ie - i) + (je - j));
        if (shared == 0) {
            poll_cancel(work);
            return;
        }

        // T_xy[a, :] = sum over the shared k of A[x, k, a] * B[k, y, :].
        for (std::size_t a = 0; a < om_a; ++a) {
            bool any = false;
            for (std::size_t m = 0; m < shared; ++m) {
                const double v = shared_a[m][a];
                factors[m] = shared_negative[m] ? -v : v;
                any = any || v != 0.0;
            }
            if (!any) continue;
            row_used[a] = 1;
            add_scaled_terms(block.data() + a * om_b, om_b, factors.data(), shared_b.data(),
                             shared);
            work += static_cast<std::int64_t>(shared * (om_b + 1));
        }

        // X[a, b, :] += T_xy[a, b] * C[x, y, :], then clear the block for the next tuple.
        for (std::size_t a = 0; a < om_a; ++a) {
            if (!row_used[a]) continue;
            double *trow = block.data() + a * om_b;
            for (std::size_t b = 0; b < om_b; ++b) {
                const double t = trow[b];
                if (t == 0.0) continue;
                add_scaled(out + (a * om_b + b) * om_c, negative_c ? -t : t, crow, om_c);
                trow[b] = 0.0;
                work += static_cast<std::int64_t>(om_c);
            }
            row_used[a] = 0;
            poll_cancel(work + static_cast<std::int64_t>(om_b));
            work = 0;
        }
        poll_cancel(work);
    });
    return x;
}

} // namespace

// What the computation holds is the three bases (each refused as the basis builder would refuse
// it), an index of the conserved rows of A and B (no more entries than those bases), one
// om_a x om_b block and the result. Decided from the specs alone, before anything is built or
// stored. A spec with fewer than two edges is left to the basis builder, which reports it in its
// turn.
Status check_xsymbol_sizes(const CGSpec &a, const CGSpec &b, const CGSpec &c) {
    for (const CGSpec *spec : {&a, &b, &c})
        if (spec->num_external() >= 2) ZQ_TRY(check_basis_size(*spec));
    return check_element_limit("X-symbol result", {om_of(a), om_of(b), om_of(c)});
}

Result<CGSpec> contracted_spec(const CGSpec &spec_a, const CGSpec &spec_b,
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
    // A pair list that names one edge twice has no meaning; refused before any basis is built.
    for (const auto &[axes, n, name] :
         {std::tuple{&axes_a, n_a, "axes_a"}, {&axes_b, n_b, "axes_b"}})
        if (const auto edge = repeated_axis(*axes, n))
            return fail(ZelquaError::invalid_contraction(
                str_cat(name, " names edge ", *edge, " more than once")));

    std::vector<Edge> edges_c = free_edges(spec_a, axes_a);
    for (const Edge &e : free_edges(spec_b, axes_b)) edges_c.push_back(e);
    return CGSpec::from_edges(std::move(edges_c));
}

NDArray xsymbol_from_bases(const CGSpec &spec_a, const NDArray &basis_a, const CGSpec &spec_b,
                           const NDArray &basis_b, const CGSpec &spec_c, const NDArray &basis_c,
                           const Contraction &contraction) {
    return contract_by_sector(spec_a, basis_a.contiguous(), spec_b, basis_b.contiguous(), spec_c,
                              basis_c.contiguous(), contraction);
}

} // namespace zelqua
