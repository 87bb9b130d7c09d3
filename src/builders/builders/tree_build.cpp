// The cold build of a canonical-direction basis: the left-associative fusion trees of every OM
// configuration, written straight into their slices of the basis.
#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <utility>

#include "builders/atomic/atomic.hpp"
#include "builders/builders/builders.hpp"
#include "error/cancel.hpp"
#include "error/strcat.hpp"

namespace zelqua {
namespace {

// Three-leg tensors of one build, each computed once: the configurations share most steps.
class Cg3Memo {
  public:
    const NDArray &get(Spin j1, Spin j2, Spin j3) {
        const std::array<std::int32_t, 3> key{j1.twice(), j2.twice(), j3.twice()};
        auto it = tensors_.find(key);
        if (it == tensors_.end()) it = tensors_.emplace(key, build_cg3(j1, j2, j3)).first;
        return it->second;
    }

  private:
    std::map<std::array<std::int32_t, 3>, NDArray> tensors_;
};

// The rows of one tree level grouped by their charge, the doubled sum of the magnetic numbers
// of their edges: charges lie in [-total, total] with the parity of total, and bucket
// b = (charge + total) / 2 holds rows[begin[b] .. begin[b + 1]), ascending.
struct RowsByCharge {
    std::int64_t total = 0;
    std::vector<std::uint32_t> rows;
    std::vector<std::size_t> begin;

    static RowsByCharge group(const std::vector<std::int64_t> &charge, std::int64_t total) {
        RowsByCharge out;
        out.total = total;
        const auto buckets = static_cast<std::size_t>(total) + 1;
        out.begin.assign(buckets + 1, 0);
        const auto bucket = [&](std::int64_t q) {
            return static_cast<std::size_t>((q + total) / 2);
        };
        for (const std::int64_t q : charge) ++out.begin[bucket(q) + 1];
        for (std::size_t b = 0; b < buckets; ++b) out.begin[b + 1] += out.begin[b];
        out.rows.resize(charge.size());
        std::vector<std::size_t> fill(out.begin.begin(), out.begin.end() - 1);
        for (std::size_t r = 0; r < charge.size(); ++r)
            out.rows[fill[bucket(charge[r])]++] = static_cast<std::uint32_t>(r);
        return out;
    }
};

// One step of the left-associative tree: out[r, i, c] = sum over u of in[r, u] * T[u, i, c]
// with T = cg3(a, s, a') of shape [du, di, dc], `in` row-major [rows, du], and out[r, i, c] at
// element ((r * di + i) * dc + c) * spacing, zero on entry. T is non-zero only where
// m_c = m_u + m_i, so each (u, i) meets one c; and by the same conservation down the tree, row
// r of `in` is non-zero only where m_u is the sum of its edges' magnetic numbers, its charge,
// so each row meets one u: each u visits the rows of its charge, and the other entries, zeros,
// are never read. Terms follow the rule of add_scaled in ascending u for every entry: the bits
// of the dense last-first product. With kDivide, each entry is divided by `divisor` once
// complete (zeros stay +0.0, as a complete sum is never -0.0).
template <bool kDivide>
void tree_step(const double *in, const RowsByCharge &by_charge, const NDArray &t, double *out,
               std::size_t spacing, double divisor) {
    const std::size_t du = t.shape()[0], di = t.shape()[1], dc = t.shape()[2];
    const auto su = static_cast<std::int64_t>(du) - 1, si = static_cast<std::int64_t>(di) - 1,
               sc = static_cast<std::int64_t>(dc) - 1;
    const double *tv = t.data();
    const std::int64_t total = by_charge.total;
    for (std::size_t u = 0; u < du; ++u) {
        const std::int64_t mu = 2 * static_cast<std::int64_t>(u) - su;
        if (mu < -total || mu > total || (mu + total) % 2 != 0) continue;
        // Index i meets c = i + c0 (m_c = m_u + m_i); the i for which c is in range.
        const std::int64_t twice_c0 = mu - si + sc;
        if (twice_c0 % 2 != 0) continue;
        const std::int64_t c0 = twice_c0 / 2;
        const std::int64_t i_lo = std::max<std::int64_t>(0, -c0);
        const std::int64_t i_hi = std::min<std::int64_t>(si, sc - c0);
        if (i_lo > i_hi) continue;
        const auto b = static_cast<std::size_t>((mu + total) / 2);
        const double *trow = tv + u * di * dc;
        std::int64_t work = 1;
        for (std::size_t k = by_charge.begin[b]; k < by_charge.begin[b + 1]; ++k) {
            const std::size_t r = by_charge.rows[k];
            const double x = in[r * du + u];
            if (x == 0.0) continue;
            double *orow = out + r * di * dc * spacing;
            work += static_cast<std::int64_t>(di);
            for (std::int64_t i = i_lo; i <= i_hi; ++i) {
                const auto at = static_cast<std::size_t>(i) * dc + static_cast<std::size_t>(i + c0);
                const double y = trow[at];
                if (y == 0.0) continue;
                double &dst = orow[at * spacing];
                dst = dst + x * y;
                if constexpr (kDivide)
                    if (dst != 0.0) dst = dst / divisor;
            }
            if (work >= 4096) {
                poll_cancel(work);
                work = 0;
            }
        }
        poll_cancel(work);
    }
}

} // namespace

Result<NDArray> compute_canonical_basis_data(const CGSpec &spec) {
    const std::size_t n = spec.num_external();
    ZQ_TRY(check_basis_edge_count(spec.edges()));
    // Refuse before allocating. Every intermediate tree of the build is at most one slice of the
    // basis, so this bounds the whole computation.
    ZQ_TRY(check_basis_size(spec));
    const NDArray::Shape shape = basis_shape(spec);
    const std::vector<Edge> &edges = spec.edges();
    const std::vector<OMConfig> &configs = spec.om_configs();
    const std::size_t om = configs.size();

    NDArray basis = NDArray::zeros(shape);
    double *out = basis.data();
    const double r = std::sqrt(static_cast<double>(edges[n - 1].j.dimension()));
    if (n == 2) {
        ZQ_TRY(check_two_edge_spins(edges));
        // The identity divided by r; the zeros are already in place.
        for (std::size_t i = 0; i < shape[0]; ++i) out[(i * shape[0] + i) * om] = 1.0 / r;
        return basis;
    }
    if (n == 3) {
        // Every entry divided, zeros included: a coefficient may be -0.0.
        const NDArray t = build_cg3(edges[0].j, edges[1].j, edges[2].j);
        for (std::size_t a = 0; a < om; ++a)
            for (std::size_t e = 0; e < t.size(); ++e) out[e * om + a] = t.data()[e] / r;
        return basis;
    }

    // Tree j (1 <= j <= n - 2) couples edges 0 .. j to the internal spin a_(j-1); it depends on
    // a_0 .. a_(j-1) only. The configurations ascend lexicographically, so a configuration
    // keeps the trees of the prefix it shares with the one before and rebuilds the rest; the
    // last tree is written straight into its slice of the basis.
    Cg3Memo cg3;
    std::vector<std::vector<double>> trees(n - 2);
    std::vector<std::size_t> tree_rows(n - 2, 0);
    tree_rows[1] = static_cast<std::size_t>(edges[0].j.dimension()) * edges[1].j.dimension();
    for (std::size_t j = 2; j < n - 2; ++j)
        tree_rows[j] = tree_rows[j - 1] * edges[j].j.dimension();
    // Rows of tree j (edges 0 .. j) grouped by the doubled sum of their magnetic numbers.
    std::vector<RowsByCharge> by_charge(n - 2);
    {
        std::vector<std::int64_t> charge;
        std::int64_t total = edges[0].j.twice();
        for (std::int64_t k = 0; k <= total; ++k) charge.push_back(2 * k - total);
        for (std::size_t j = 1; j < n - 2; ++j) {
            const auto s = static_cast<std::int64_t>(edges[j].j.twice());
            std::vector<std::int64_t> next;
            next.reserve(charge.size() * static_cast<std::size_t>(s + 1));
            for (const std::int64_t q : charge)
                for (std::int64_t k = 0; k <= s; ++k) next.push_back(q + 2 * k - s);
            charge = std::move(next);
            total += s;
            by_charge[j] = RowsByCharge::group(charge, total);
        }
    }
    const OMConfig *previous = nullptr;
    for (std::size_t a = 0; a < om; ++a) {
        const OMConfig &config = configs[a];
        if (config.size() < n - 2)
            return fail(ZelquaError::invalid_cgt_spec(str_cat(
                "build_fusion_tree_recursive requires an OM configuration of n - 2 = ", n - 2,
                " internal spins, got ", config.size())));
        std::size_t shared = 0; // leading internal spins equal to the previous configuration's
        if (previous != nullptr)
            while (shared < n - 3 && (*previous)[shared] == config[shared]) ++shared;
        const double *tree = cg3.get(edges[0].j, edges[1].j, config[0]).data();
        for (std::size_t j = 2; j <= n - 2; ++j) {
            const NDArray &step = cg3.get(config[j - 2], edges[j].j, config[j - 1]);
            if (j == n - 2) {
                tree_step<true>(tree, by_charge[j - 1], step, out + a, om, r);
                break;
            }
            if (previous == nullptr || j > shared) {
                trees[j].assign(tree_rows[j] * step.shape()[2], 0.0);
                tree_step<false>(tree, by_charge[j - 1], step, trees[j].data(), 1, 1.0);
            }
            tree = trees[j].data();
        }
        previous = &config;
    }
    return basis;
}

} // namespace zelqua
