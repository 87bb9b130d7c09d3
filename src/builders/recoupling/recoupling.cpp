// R- and X-symbols from fusion-tree algebra.
//
// A column of a canonical basis is the left-associative tree with coupled spins
// e = (e_0, ..., e_n): e_0 = 0, e_1 = l_0, e_(p+1) in e_p x l_p, e_n = 0; its OM configuration is
// (e_2, ..., e_(n-1)), and the columns are in lexicographic order of e. Edge directions enter a
// column only as the factor eta = (-1)^(2 j_(n-1)) when the last edge is incoming (the flips of
// the other edges appear in both bases of a symbol and cancel).
//
// Exchanging edges k and k + 1 changes only x = e_(k+1), to x' in (a x l2) n (y x l1) with
// a = e_k, y = e_(k+2), l1 = l_k, l2 = l_(k+1):
//   W_k[x, x'] = (-1)^(l1 + l2 + x + x') sqrt((2x + 1)(2x' + 1)) {l1 a x; l2 y x'}.
// The R-symbol of a permutation is eta(spec) eta(permuted) times the product of the W_k of the
// adjacent exchanges that sort it, in the order they are made.
//
// The X-symbol permutes A to A' = (free edges of A, contracted edges in reverse pair order) and
// B to B' = (contracted edges in pair order, free edges of B), pairs with equal directions first;
// then a column pair (a', b') meets exactly one column c of C, with the weight of closing the
// contracted legs, (-1)^(sum j_i + x) / sqrt(2x + 1), x the spin the contracted legs couple to,
// times (-1)^z / (2z + 1) for the spin z of the equal-direction legs (0 when z is half-integer).
//
// Sums run in a fixed order (ascending labels), with separate multiplies and adds, so results
// are identical run to run; the 6j symbols are exact to one rounding.
#include "builders/recoupling/recoupling.hpp"

#include <algorithm>
#include <cmath>
#include <span>

#include "builders/builders/size_limits.hpp"
#include "builders/om_basis/om_basis.hpp"
#include "error/cancel.hpp"
#include "error/strcat.hpp"
#include "primitives/wigner/wigner.hpp"

namespace zelqua {
namespace {

using i32 = std::int32_t;

/// The columns of one edge order: each column's full label e_0 .. e_n, row after row, in
/// column order (lexicographic in e).
struct Labels {
    std::size_t width = 0; ///< n + 1
    std::vector<i32> e;
    std::size_t count() const { return width == 0 ? 0 : e.size() / width; }
    std::span<const i32> column(std::size_t c) const { return {e.data() + c * width, width}; }
    /// The index of the column with label `key`, which must exist.
    std::size_t find(std::span<const i32> key) const {
        std::size_t lo = 0, hi = count();
        while (lo < hi) {
            const std::size_t mid = lo + (hi - lo) / 2;
            const auto c = column(mid);
            if (std::lexicographical_compare(c.begin(), c.end(), key.begin(), key.end()))
                lo = mid + 1;
            else
                hi = mid;
        }
        if (lo == count() || !std::equal(key.begin(), key.end(), column(lo).begin()))
            assert_failed("recoupling: a column label is missing from its basis");
        return lo;
    }
    /// [first, last) of the columns whose label starts with `prefix`.
    std::pair<std::size_t, std::size_t> prefix_range(std::span<const i32> prefix) const {
        const auto less_prefix = [&](std::size_t c) {
            const auto col = column(c).first(prefix.size());
            return std::lexicographical_compare(col.begin(), col.end(), prefix.begin(),
                                                prefix.end());
        };
        const auto not_greater = [&](std::size_t c) {
            const auto col = column(c).first(prefix.size());
            return !std::lexicographical_compare(prefix.begin(), prefix.end(), col.begin(),
                                                 col.end());
        };
        std::size_t lo = 0, hi = count();
        while (lo < hi) {
            const std::size_t mid = lo + (hi - lo) / 2;
            if (less_prefix(mid))
                lo = mid + 1;
            else
                hi = mid;
        }
        std::size_t first = lo;
        hi = count();
        while (lo < hi) {
            const std::size_t mid = lo + (hi - lo) / 2;
            if (not_greater(mid))
                lo = mid + 1;
            else
                hi = mid;
        }
        return {first, lo};
    }
};

Labels labels_of(const std::vector<i32> &spins) {
    std::vector<Spin> s;
    s.reserve(spins.size());
    for (const i32 v : spins) s.push_back(Spin::unchecked(v));
    const std::vector<OMConfig> configs = enumerate_alpha(s);
    Labels out;
    const std::size_t n = spins.size();
    out.width = n + 1;
    out.e.reserve(configs.size() * out.width);
    for (const OMConfig &cfg : configs) {
        out.e.push_back(0);
        out.e.push_back(spins[0]);
        for (const Spin &x : cfg) out.e.push_back(x.twice());
        if (n >= 2) out.e.push_back(0);
    }
    return out;
}

Labels labels_of(const CGSpec &spec) {
    Labels out;
    const std::size_t n = spec.num_external();
    out.width = n + 1;
    out.e.reserve(spec.om_dimension() * out.width);
    for (const OMConfig &cfg : spec.om_configs()) {
        out.e.push_back(0);
        out.e.push_back(spec.edges()[0].j.twice());
        for (const Spin &x : cfg) out.e.push_back(x.twice());
        out.e.push_back(0);
    }
    return out;
}

std::vector<i32> spins_of(const std::vector<Edge> &edges) {
    std::vector<i32> out;
    out.reserve(edges.size());
    for (const Edge &e : edges) out.push_back(e.j.twice());
    return out;
}

/// eta: -1 when the last edge is incoming with half-integer spin.
double eta(const std::vector<Edge> &edges) {
    const Edge &last = edges.back();
    return last.is_incoming() && last.j.is_half_integer() ? -1.0 : 1.0;
}

bool couples(i32 a, i32 b, i32 c) {
    const std::int64_t A = a, B = b, C = c;
    return ((A + B + C) & 1) == 0 && C <= A + B && C >= (A > B ? A - B : B - A);
}

/// The positions k of the adjacent exchanges that take the order 0 .. n-1 to `permutation`
/// (position i ends up holding edge permutation[i]), in the order they are made.
std::vector<std::size_t> exchanges(const std::vector<std::uint64_t> &permutation) {
    std::vector<std::uint64_t> cur(permutation.size());
    for (std::size_t i = 0; i < cur.size(); ++i) cur[i] = i;
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < cur.size(); ++i) {
        std::size_t p = i;
        while (cur[p] != permutation[i]) ++p;
        for (std::size_t q = p; q > i; --q) {
            std::swap(cur[q - 1], cur[q]);
            out.push_back(q - 1);
        }
    }
    return out;
}

/// The recoupling matrix between the bases of two edge orders, without eta: rows are the
/// columns of `spins` in its order, columns those of the order `permutation` gives. Held
/// transposed while the exchanges are applied (one contiguous row per target column), so
/// returned as [om, om] row-major in (target, source) order: out[b * om + a].
struct Recoupling {
    std::vector<double> t; ///< t[b * om + a] = R[a, b]
    std::size_t om = 0;
    Labels target;
};

Result<Recoupling> recoupling_matrix(std::vector<i32> spins,
                                     const std::vector<std::uint64_t> &permutation) {
    Labels cur = labels_of(spins);
    Recoupling r;
    r.om = cur.count();
    const std::size_t om = r.om;
    r.t.assign(om * om, 0.0);
    for (std::size_t a = 0; a < om; ++a) r.t[a * om + a] = 1.0;
    std::vector<double> next;
    for (const std::size_t k : exchanges(permutation)) {
        const i32 l1 = spins[k], l2 = spins[k + 1];
        std::swap(spins[k], spins[k + 1]);
        Labels swapped = labels_of(spins);
        if (swapped.count() != om) assert_failed("recoupling: OM dimension changed by an exchange");
        next.assign(om * om, 0.0);
        std::vector<i32> key;
        for (std::size_t b = 0; b < om; ++b) {
            const auto col = swapped.column(b);
            key.assign(col.begin(), col.end());
            const i32 a = col[k], xp = col[k + 1], y = col[k + 2];
            double *row = next.data() + b * om;
            // x ascending over (a x l1) n (y x l2).
            const i32 lo = std::max(std::abs(a - l1), std::abs(y - l2));
            const i32 hi = std::min(a + l1, y + l2);
            for (i32 x = lo; x <= hi; x += 2) {
                if (!couples(a, l1, x) || !couples(x, l2, y)) continue;
                const WignerValue w = wigner_6j(l1, a, x, l2, y, xp);
                if (w.too_large)
                    return fail(ZelquaError::invalid_cgt_spec(
                        str_cat("Spins too large for an exact Wigner symbol: {", l1, " ", a, " ", x,
                                "; ", l2, " ", y, " ", xp, "} (doubled)")));
                if (w.value == 0.0) continue;
                const std::int64_t phase = (static_cast<std::int64_t>(l1) + l2 + x + xp) / 2;
                const double f =
                    ((phase & 1) != 0 ? -w.value : w.value) *
                    std::sqrt(static_cast<double>(x + 1) * static_cast<double>(xp + 1));
                key[k + 1] = x;
                const double *src = r.t.data() + cur.find(key) * om;
                for (std::size_t i = 0; i < om; ++i) row[i] = row[i] + f * src[i];
                poll_cancel(static_cast<std::int64_t>(om));
            }
        }
        r.t.swap(next);
        cur = std::move(swapped);
    }
    r.target = std::move(cur);
    return r;
}

} // namespace

Result<NDArray> recoupled_r_array(const CGSpec &spec, const CGSpec &spec_permuted,
                                  const std::vector<std::uint64_t> &permutation) {
    // The dense route's basis checks, in its order: the CGSpec's, then the permuted one's.
    for (const CGSpec *s : {&spec, &spec_permuted}) {
        ZQ_TRY(check_basis_edge_count(s->edges()));
        ZQ_TRY(check_two_edge_spins(s->edges()));
    }
    const std::size_t om = spec.om_dimension(), om_p = spec_permuted.om_dimension();
    ZQ_TRY(check_element_limit("R-symbol result", {om, om_p}));

    ZQ_ASSIGN_OR_RETURN(Recoupling r, recoupling_matrix(spins_of(spec.edges()), permutation));
    const double sign = eta(spec.edges()) * eta(spec_permuted.edges());
    NDArray out(NDArray::Shape{om, om_p});
    double *o = out.data();
    for (std::size_t a = 0; a < om; ++a)
        for (std::size_t b = 0; b < om_p; ++b) o[a * om_p + b] = sign * r.t[b * om + a];
    return out;
}

Result<RSymbolResult> recoupled_rsymbol(const CGSpec &spec,
                                        const std::vector<std::uint64_t> &permutation) {
    ZQ_ASSIGN_OR_RETURN(CGSpec spec_permuted, permuted_spec(spec, permutation));
    ZQ_ASSIGN_OR_RETURN(NDArray r, recoupled_r_array(spec, spec_permuted, permutation));
    return RSymbolResult{spec, std::move(spec_permuted), permutation, std::move(r)};
}

Result<NDArray> recoupled_x_array(const CGSpec &spec_a, const CGSpec &spec_b, const CGSpec &spec_c,
                                  const Contraction &contraction) {
    for (const CGSpec *s : {&spec_a, &spec_b, &spec_c}) {
        ZQ_TRY(check_basis_edge_count(s->edges()));
        ZQ_TRY(check_two_edge_spins(s->edges()));
    }
    const std::size_t om_a = spec_a.om_dimension(), om_b = spec_b.om_dimension();
    const std::size_t om_c = spec_c.om_dimension();
    ZQ_TRY(check_element_limit("X-symbol result", {om_a, om_b, om_c}));

    const std::vector<std::uint64_t> &axes_a = contraction.axes_a(), &axes_b = contraction.axes_b();
    const std::vector<Edge> &ea = spec_a.edges(), &eb = spec_b.edges();
    const std::size_t n_a = ea.size(), n_b = eb.size(), k = axes_a.size();

    // Pairs of equal directions first, each group in list order.
    std::vector<std::size_t> order;
    for (int same = 1; same >= 0; --same)
        for (std::size_t i = 0; i < k; ++i)
            if ((ea[axes_a[i]].dir == eb[axes_b[i]].dir) == (same == 1)) order.push_back(i);
    std::size_t n_same = 0;
    for (std::size_t i = 0; i < k; ++i) n_same += ea[axes_a[i]].dir == eb[axes_b[i]].dir ? 1 : 0;

    std::vector<bool> used_a(n_a, false), used_b(n_b, false);
    for (std::size_t i = 0; i < k; ++i) used_a[axes_a[i]] = used_b[axes_b[i]] = true;
    std::vector<std::uint64_t> perm_a, perm_b;
    for (std::size_t i = 0; i < n_a; ++i)
        if (!used_a[i]) perm_a.push_back(i);
    const std::size_t f = perm_a.size();
    for (std::size_t t = k; t-- > 0;) perm_a.push_back(axes_a[order[t]]);
    for (std::size_t t = 0; t < k; ++t) perm_b.push_back(axes_b[order[t]]);
    for (std::size_t i = 0; i < n_b; ++i)
        if (!used_b[i]) perm_b.push_back(i);

    double epsilon = eta(ea) * eta(eb) * eta(spec_c.edges());
    std::int64_t sum_j = 0;
    for (std::size_t i = 0; i < k; ++i) {
        const Edge &x = ea[axes_a[i]], &y = eb[axes_b[i]];
        if (x.is_outgoing() && y.is_incoming() && x.j.is_half_integer()) epsilon = -epsilon;
        sum_j += x.j.twice();
    }

    NDArray out(NDArray::Shape{om_a, om_b, om_c});
    ZQ_ASSIGN_OR_RETURN(Recoupling ra, recoupling_matrix(spins_of(ea), perm_a));
    ZQ_ASSIGN_OR_RETURN(Recoupling rb, recoupling_matrix(spins_of(eb), perm_b));
    const Labels lc = labels_of(spec_c);
    double *o = out.data();
    std::vector<i32> prefix(k + 1), key_c(lc.width);
    std::vector<double> col_a(om_a);
    for (std::size_t ap = 0; ap < om_a; ++ap) {
        const auto la = ra.target.column(ap);
        // B' starts with A' read backwards from its end.
        for (std::size_t i = 0; i <= k; ++i) prefix[i] = la[n_a - i];
        const auto [first, last] = rb.target.prefix_range(prefix);
        if (first == last) continue;
        const i32 x = la[f];
        double g = 1.0 / std::sqrt(static_cast<double>(x + 1));
        if (((sum_j + x) / 2 & 1) != 0) g = -g;
        for (std::size_t i = 0; i < om_a; ++i) col_a[i] = ra.t[ap * om_a + i];
        for (std::size_t bp = first; bp < last; ++bp) {
            const auto lb = rb.target.column(bp);
            double w = g;
            if (n_same > 0) {
                const i32 z = lb[n_same];
                if ((z & 1) != 0) continue; // half-integer z: no invariant, the term is 0
                w = w / static_cast<double>(z + 1);
                if ((z / 2 & 1) != 0) w = -w;
            }
            w = epsilon * w;
            std::copy(la.begin(), la.begin() + static_cast<std::ptrdiff_t>(f + 1), key_c.begin());
            std::copy(lb.begin() + static_cast<std::ptrdiff_t>(k + 1), lb.end(),
                      key_c.begin() + static_cast<std::ptrdiff_t>(f + 1));
            const std::size_t c = lc.find(key_c);
            const double *row_b = rb.t.data() + bp * om_b;
            // X[a, b, c] += w R_A[a, a'] R_B[b, b'].
            for (std::size_t a = 0; a < om_a; ++a) {
                const double wa = w * col_a[a];
                if (wa == 0.0) continue;
                double *dst = o + a * om_b * om_c + c;
                for (std::size_t b = 0; b < om_b; ++b)
                    dst[b * om_c] = dst[b * om_c] + wa * row_b[b];
            }
            poll_cancel(static_cast<std::int64_t>(om_a * om_b));
        }
    }
    return out;
}

Result<XSymbolResult> recoupled_xsymbol(const CGSpec &spec_a, const CGSpec &spec_b,
                                        const Contraction &contraction) {
    ZQ_ASSIGN_OR_RETURN(CGSpec spec_c, contracted_spec(spec_a, spec_b, contraction));
    ZQ_ASSIGN_OR_RETURN(NDArray x, recoupled_x_array(spec_a, spec_b, spec_c, contraction));
    return XSymbolResult{spec_a, spec_b, std::move(spec_c), std::move(x)};
}

} // namespace zelqua
