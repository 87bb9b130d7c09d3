// X-symbols: the canonical bases of A, B and C contracted sector by sector.
#include "builders/xsymbol/xsymbol.hpp"

#include <algorithm>
#include <limits>

#include "builders/builders/builders.hpp"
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

// What the computation holds is the three bases (each refused as the basis builder would refuse
// it), copies of the non-zero entries of A and B (no more than those bases), one om_a x om_b
// block and the result. Decided from the specs alone, before anything is built or stored. A spec
// with fewer than two edges is left to the basis builder, which reports it in its turn.
Status check_xsymbol_sizes(const CGSpec &a, const CGSpec &b, const CGSpec &c) {
    for (const CGSpec *spec : {&a, &b, &c})
        if (spec->num_external() >= 2) ZQ_TRY(check_basis_size(*spec));
    return check_element_limit("X-symbol result", {om_of(a), om_of(b), om_of(c)});
}

// The non-zero OM entries of the rows a walk visits, direction phase applied: row r holds
// idx/val[begin[r] .. begin[r + 1]), in ascending OM index.
struct SparseRows {
    std::vector<std::uint32_t> idx;
    std::vector<double> val;
    std::vector<std::size_t> begin{0};

    void add(const double *row, std::size_t om, bool negative) {
        for (std::size_t a = 0; a < om; ++a)
            if (row[a] != 0.0) {
                idx.push_back(static_cast<std::uint32_t>(a));
                val.push_back(negative ? -row[a] : row[a]);
            }
        begin.push_back(idx.size());
    }
};

// The sector entries of A (or B) keyed by (g, k): g the flattened index of the free edges (x of
// A, y of B), k that of the contracted pairs in pair order. The walk runs over the free axes
// first, so entries come sorted by g, then k.
struct KeyedRows {
    std::vector<std::size_t> k;
    SparseRows rows;
    std::vector<std::size_t> groups;      ///< distinct g, ascending
    std::vector<std::size_t> group_begin; ///< entries of groups[i]: [group_begin[i], [i + 1])
};

KeyedRows key_rows(const CGSpec &spec, const NDArray &basis,
                   const std::vector<std::uint64_t> &contracted) {
    const std::size_t n = spec.num_external(), om = basis.shape().back();
    const std::vector<std::size_t> strides = basis_strides(basis);
    std::vector<bool> used(n, false);
    for (std::uint64_t i : contracted) used[i] = true;
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < n; ++i)
        if (!used[i]) order.push_back(i);
    const std::size_t n_free = order.size();
    order.insert(order.end(), contracted.begin(), contracted.end());

    std::vector<WalkAxis> axes;
    axes.reserve(n);
    for (std::size_t i : order) {
        const Edge &e = spec.edges()[i];
        axes.emplace_back(e.j.twice(), e.dir)
            .read_basis_axis(0, strides[i], !is_canonical_direction(e.dir, i, n));
    }
    for (std::size_t t = n_free, stride = 1; t-- > 0; stride *= axes[t].dim())
        axes[t].read_plain(1, stride);
    for (std::size_t t = order.size(), stride = 1; t-- > n_free; stride *= axes[t].dim())
        axes[t].read_plain(2, stride);

    KeyedRows out;
    const double *data = basis.data();
    walk_conserved(axes, [&](const auto &offs, bool negative) {
        if (out.groups.empty() || out.groups.back() != offs[1]) {
            out.groups.push_back(offs[1]);
            out.group_begin.push_back(out.k.size());
        }
        out.k.push_back(offs[2]);
        out.rows.add(data + offs[0], om, negative);
        poll_cancel(static_cast<std::int64_t>(om + order.size()));
    });
    out.group_begin.push_back(out.k.size());
    return out;
}

// X[a, b, c] = sum over the C tuples (x, y) of T_xy[a, b] * C[x, y, c], where
// T_xy[a, b] = sum over k of A[x, k, a] * B[k, y, b], every basis read for its spec's
// directions. Only tuples where magnetic numbers are conserved hold non-zeros: C's tuples are
// walked in ascending row-major order and, for each, the k that A and B share in ascending
// order, so every entry sums its terms in the order of the two dense products; no dense
// intermediate exists, T_xy is one om_a x om_b block at a time.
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
    const std::vector<std::size_t> strides_c = basis_strides(bcc);
    std::vector<WalkAxis> axes;
    axes.reserve(n_c);
    for (std::size_t i = 0; i < n_c; ++i) {
        const Edge &e = spec_c.edges()[i];
        axes.emplace_back(e.j.twice(), e.dir)
            .read_basis_axis(0, strides_c[i], !is_canonical_direction(e.dir, i, n_c));
    }
    for (std::size_t t = n_free_a, stride = 1; t-- > 0; stride *= axes[t].dim())
        axes[t].read_plain(1, stride);
    for (std::size_t t = n_c, stride = 1; t-- > n_free_a; stride *= axes[t].dim())
        axes[t].read_plain(2, stride);

    NDArray x(NDArray::Shape{om_a, om_b, om_c});
    double *out = x.data();
    std::vector<double> block(om_a * om_b, 0.0);
    std::vector<std::uint8_t> row_used(om_a, 0);
    std::vector<std::uint32_t> rows_used;
    std::vector<std::uint32_t> c_idx;
    std::vector<double> c_val;
    const double *data_c = bcc.data();
    std::size_t ga = 0; // x ascends with the walk, so A's group only moves forward

    walk_conserved(axes, [&](const auto &offs, bool negative) {
        const std::size_t xg = offs[1], yg = offs[2];
        while (ga < rows_a.groups.size() && rows_a.groups[ga] < xg) ++ga;
        if (ga == rows_a.groups.size() || rows_a.groups[ga] != xg) return;
        const auto yit = std::lower_bound(rows_b.groups.begin(), rows_b.groups.end(), yg);
        if (yit == rows_b.groups.end() || *yit != yg) return;
        const auto gb = static_cast<std::size_t>(yit - rows_b.groups.begin());

        c_idx.clear();
        c_val.clear();
        const double *crow = data_c + offs[0];
        for (std::size_t c = 0; c < om_c; ++c)
            if (crow[c] != 0.0) {
                c_idx.push_back(static_cast<std::uint32_t>(c));
                c_val.push_back(negative ? -crow[c] : crow[c]);
            }
        std::int64_t work = static_cast<std::int64_t>(om_c);
        if (c_idx.empty()) {
            poll_cancel(work);
            return;
        }

        // T_xy: merge A's and B's entries on k, both ascending.
        std::size_t i = rows_a.group_begin[ga], ie = rows_a.group_begin[ga + 1];
        std::size_t j = rows_b.group_begin[gb], je = rows_b.group_begin[gb + 1];
        while (i < ie && j < je) {
            if (rows_a.k[i] < rows_b.k[j]) {
                ++i;
                continue;
            }
            if (rows_b.k[j] < rows_a.k[i]) {
                ++j;
                continue;
            }
            const SparseRows &ra = rows_a.rows, &rb = rows_b.rows;
            const std::size_t bn = rb.begin[j + 1] - rb.begin[j];
            for (std::size_t p = ra.begin[i]; p < ra.begin[i + 1]; ++p) {
                const std::uint32_t a = ra.idx[p];
                if (!row_used[a]) {
                    row_used[a] = 1;
                    rows_used.push_back(a);
                }
                add_scaled_sparse(block.data() + a * om_b, ra.val[p], rb.idx.data() + rb.begin[j],
                                  rb.val.data() + rb.begin[j], bn);
            }
            // A block can take a millisecond; poll per merged k, not per tuple.
            poll_cancel(static_cast<std::int64_t>((ra.begin[i + 1] - ra.begin[i]) * (bn + 1)));
            ++i;
            ++j;
        }

        // X[a, b, :] += T_xy[a, b] * C[x, y, :], then clear the block for the next tuple.
        for (const std::uint32_t a : rows_used) {
            double *trow = block.data() + a * om_b;
            for (std::size_t b = 0; b < om_b; ++b) {
                const double t = trow[b];
                if (t == 0.0) continue;
                add_scaled_sparse(out + (a * om_b + b) * om_c, t, c_idx.data(), c_val.data(),
                                  c_idx.size());
                trow[b] = 0.0;
                work += static_cast<std::int64_t>(c_idx.size());
            }
            row_used[a] = 0;
            poll_cancel(work + static_cast<std::int64_t>(om_b));
            work = 0;
        }
        rows_used.clear();
        poll_cancel(work);
    });
    return x;
}

// A pair list that names one edge twice is outside the contraction's domain.
void check_distinct(const std::vector<std::uint64_t> &axes, std::size_t n, const char *which) {
    std::vector<bool> seen(n, false);
    for (std::uint64_t ax : axes) {
        if (seen[ax])
            assert_failed(
                str_cat("contraction axis ", ax, " repeated for the ", which, " operand"));
        seen[ax] = true;
    }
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
    ZQ_TRY(check_xsymbol_sizes(spec_a, spec_b, spec_c));

    // Read in place, possibly shared with the cache: never written.
    ZQ_ASSIGN_OR_RETURN(
        std::vector<NDArray> bases,
        canonical_direction_bases({&spec_a.edges(), &spec_b.edges(), &spec_c.edges()}));
    check_distinct(axes_a, n_a, "first");
    check_distinct(axes_b, n_b, "second");

    NDArray x_array = contract_by_sector(spec_a, contiguous(bases[0]), spec_b, contiguous(bases[1]),
                                         spec_c, contiguous(bases[2]), contraction);
    return XSymbolResult{spec_a, spec_b, std::move(spec_c), std::move(x_array)};
}

} // namespace zelqua
