// Canonical bases: built once per spin list for the canonical directions, cached by spins, and
// adapted to the caller's directions on a copy.
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "builders/atomic/atomic.hpp"
#include "builders/builders/builders.hpp"
#include "builders/cache/cache.hpp"
#include "builders/sectors/sectors.hpp"
#include "error/cancel.hpp"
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

// Copies of canonical bases, as handed to callers, are the largest cost of a warm read. A
// canonical basis is zero outside its magnetic sectors (4-13% of the entries on typical specs),
// so a copy can clear the destination and copy only the conserved rows: stores alone, with no
// source read, for the zeros. That is exact only for a basis known to hold +0.0 everywhere
// else: each kept buffer is scanned once, at its first copy, and only then trusted (a row read
// from the database may have been written by anyone). The buffers known so are recorded while
// they live (a weak reference, so a freed buffer is never taken for a new one at the same
// address). Below about a megabyte, source and copy stay in the core's cache and the plain copy
// is faster.
constexpr std::size_t kSectorCopyElements = std::size_t{1} << 17; // 1 MiB

class SectorZeroBuffers {
  public:
    bool contains(const std::shared_ptr<double[]> &buffer) {
        std::lock_guard lock(mutex_);
        const auto it = known_.find(buffer.get());
        return it != known_.end() && !it->second.owner_before(buffer) &&
               !buffer.owner_before(it->second);
    }
    void add(const std::shared_ptr<double[]> &buffer) {
        std::lock_guard lock(mutex_);
        if (known_.size() >= kPruneAt)
            std::erase_if(known_, [](const auto &entry) { return entry.second.expired(); });
        known_.insert_or_assign(buffer.get(), std::weak_ptr<double[]>(buffer));
    }

  private:
    static constexpr std::size_t kPruneAt = 256;
    std::mutex mutex_;
    std::unordered_map<const double *, std::weak_ptr<double[]>> known_;
};

/// Never destroyed: arrays may be released during interpreter shutdown.
SectorZeroBuffers &sector_zero_buffers() {
    static SectorZeroBuffers *const buffers = new SectorZeroBuffers();
    return *buffers;
}

/// Calls f(offset) for the first element of every conserved row (all OM entries of one index
/// tuple) of a contiguous canonical-direction basis for `edges`, in ascending order.
template <class F>
void for_each_conserved_row(const std::vector<Edge> &edges, const NDArray &basis, F &&f) {
    const std::size_t n = edges.size();
    const std::vector<std::size_t> strides = basis_strides(basis);
    SectorWalk walk(n, total_dimension(edges));
    for (std::size_t i = 0; i < n; ++i) {
        walk.add_axis(edges[i].j.twice(), canonical_direction(i, n));
        walk.read_basis_axis(i, 0, strides[i], false);
    }
    walk.run([&](const SectorWalk::Offsets &offs, bool) { f(offs[0]); });
}

/// Whether every element outside the conserved rows is +0.0, bit for bit.
bool zero_outside_sectors(const std::vector<Edge> &edges, const NDArray &basis) {
    const std::size_t om = basis.shape().back();
    const double *data = basis.data();
    std::uint64_t bits = 0; // the union of every bit set outside the sectors
    std::size_t next = 0;   // first element not yet looked at
    const auto look = [&](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i) bits |= std::bit_cast<std::uint64_t>(data[i]);
        poll_cancel(static_cast<std::int64_t>(to - from));
    };
    for_each_conserved_row(edges, basis, [&](std::size_t row) {
        look(next, row);
        next = row + om;
    });
    look(next, basis.size());
    return bits == 0;
}

/// A fresh copy of a contiguous canonical-direction basis that is zero outside its sectors.
NDArray copy_sector_rows(const std::vector<Edge> &edges, const NDArray &basis) {
    NDArray out = NDArray::zeros(basis.shape());
    const std::size_t om = basis.shape().back();
    const double *src = basis.data();
    double *dst = out.data();
    for_each_conserved_row(edges, basis, [&](std::size_t row) {
        std::memcpy(dst + row, src + row, om * sizeof(double));
        poll_cancel(static_cast<std::int64_t>(om));
    });
    return out;
}

/// A fresh copy of a canonical-direction basis for `edges`, the same bits as NDArray::copy.
NDArray copy_canonical_basis(const std::vector<Edge> &edges, const NDArray &basis) {
    if (basis.size() < kSectorCopyElements || !basis.is_c_contiguous() || basis.rank() < 2)
        return basis.copy();
    SectorZeroBuffers &known = sector_zero_buffers();
    if (known.contains(basis.buffer())) return copy_sector_rows(edges, basis);
    NDArray out = basis.copy();
    if (zero_outside_sectors(edges, basis)) known.add(basis.buffer());
    return out;
}

} // namespace

Status check_element_limit(const char *what, const NDArray::Shape &shape) {
    const auto count = NDArray::element_count(shape);
    if (!count || *count > kMaxBasisElements)
        return fail(ZelquaError::invalid_cgt_spec(
            str_cat(what, " of shape ", shape_text(shape), " has ",
                    count ? std::to_string(*count) : std::string("more than 2^64"),
                    " elements, more than the limit of ", kMaxBasisElements)));
    return {};
}

Status check_basis_size(const CGSpec &spec) {
    return check_element_limit("Canonical basis", basis_shape(spec));
}

Result<NDArray> compute_canonical_basis_data(const CGSpec &spec) {
    const std::size_t n = spec.num_external();
    if (n < 2)
        return fail(ZelquaError::invalid_cgt_spec(
            str_cat("Cannot build canonical basis with ", n, " external edges (minimum is 2)")));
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
        const std::int32_t s0 = edges[0].j.twice(), s1 = edges[1].j.twice();
        if (s0 != s1)
            return fail(ZelquaError::invalid_cgt_spec(str_cat(
                "Two-edge CG tensor requires equal spins, got j=", s0, "/2 and j=", s1, "/2")));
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
    NDArray out = NDArray::uninitialized(src.shape()); // every element is written below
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
            poll_cancel(static_cast<std::int64_t>(inner));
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
        if (edges[i].dir != canonical_direction(i, n)) {
            basis = invert_edge_direction_full_basis(basis, i, edges[i].j.twice());
            flipped = true;
        }
    if (!flipped) return copy_canonical_basis(edges, basis);
    return basis;
}

} // namespace zelqua
