// Magnetic sectors: the index tuples of a canonical basis where magnetic numbers are conserved,
// read for any edge directions through index maps and signs instead of flipped copies.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "builders/directions/directions.hpp"
#include "core/values.hpp"
#include "primitives/ndarray/ndarray.hpp"

namespace zelqua {

/// A walk over the conserved index tuples of a list of axes. Index k of an axis stands for the
/// doubled magnetic number 2k - s, which enters the conserved sum with the axis's charge sign
/// (+1 for an incoming edge, -1 for an outgoing one). Each of up to kOperands operands reads
/// index k of an axis at an offset (in elements, stride included), and reading it may flip the
/// entry's sign. All axes keep their maps in one table, so a walk costs a few allocations
/// whatever its number of axes.
class SectorWalk {
  public:
    static constexpr std::size_t kOperands = 3;
    using Offsets = std::array<std::size_t, kOperands>;

    /// Room for `axes` axes of `entries` indices in all (capacity hints).
    SectorWalk(std::size_t axes, std::size_t entries);

    /// Appends an axis for an edge of doubled spin `twice_spin` and direction `dir`; operands
    /// read offset 0 until told otherwise. Returns its position.
    std::size_t add_axis(std::int32_t twice_spin, Direction dir);
    std::size_t dim(std::size_t axis) const noexcept {
        return static_cast<std::size_t>(axes_[axis].twice) + 1;
    }
    /// Operand `o` reads `axis` as an axis of a canonical-direction basis with `stride`: when
    /// the edge's direction differs from the canonical one, index k reads canonical index s - k
    /// with the factor (-1)^(s - k) (the direction phase), else index k as it is.
    void read_basis_axis(std::size_t axis, std::size_t o, std::size_t stride, bool flipped);
    /// Operand `o` reads index k of `axis` at k * stride (a plain flattened index, no phase).
    void read_plain(std::size_t axis, std::size_t o, std::size_t stride);
    /// Operand `o` reads axes [first, last) together as one row-major flattened index.
    void read_flat(std::size_t first, std::size_t last, std::size_t o);

    /// Calls f(offsets, negative) for every index tuple, in lexicographic order of the axes as
    /// added, whose magnetic numbers sum to zero with their charge signs. `offsets[o]` is the
    /// sum of operand o's offsets; `negative` is the parity of the phases read.
    template <class F> void run(F &&f);

  private:
    struct Entry {
        Offsets offset{};
        bool odd = false;
    };
    struct Axis {
        std::int64_t twice = 0;
        std::int64_t sign = 1;
        std::size_t first = 0;  ///< its entries: entries_[first .. first + twice]
        std::int64_t reach = 0; ///< largest |charge| that the axes after it can still absorb
    };
    /// Where the walk stands on one axis: the index, the last index to visit, and the charge,
    /// offsets and phase parity of the axes before it.
    struct Level {
        std::size_t k = 0, last = 0;
        std::int64_t charge = 0;
        Offsets offsets{};
        bool negative = false;
    };
    /// Enters `level` (of an axis that is not the last) with its charge set: the range of
    /// indices whose charge the later axes can still cancel. False when it is empty.
    bool enter(Level &level, const Axis &axis) const noexcept;

    std::vector<Axis> axes_;
    std::vector<Entry> entries_;
    std::vector<Level> levels_;
};

/// The number of indices of all edges together: the entries of a walk over them.
std::size_t total_dimension(const std::vector<Edge> &edges);

/// An upper bound on the conserved index tuples of `edges` (the last index is fixed by the
/// others), clamped to `cap`: a reservation size, so that small walks grow no vector.
std::size_t conserved_bound(const std::vector<Edge> &edges, std::size_t cap);

/// Calls f(offset) for the first element of every conserved row (all OM entries of one index
/// tuple) of a contiguous canonical-direction basis for `edges`, in ascending order: the rows
/// that every copy of a basis known to be zero elsewhere must carry.
template <class F>
void for_each_conserved_row(const std::vector<Edge> &edges, const NDArray &basis, F &&f);

// ---------------------------------------------------------------------------------------------

inline bool SectorWalk::enter(Level &level, const Axis &axis) const noexcept {
    // The charge after index k is q = charge + sign * (2k - s); keep |q| <= reach. As k rises
    // q moves one way, so the indices allowed form one range.
    const std::int64_t s = axis.twice, r = axis.reach, q = level.charge;
    const std::int64_t lo_u = axis.sign > 0 ? -r - q : q - r; // bounds of u = 2k - s
    const std::int64_t hi_u = axis.sign > 0 ? r - q : q + r;
    // k = (u + s) / 2, rounded inwards; u + s may be negative, so divide with floor.
    auto floor_half = [](std::int64_t v) { return v >= 0 ? v / 2 : -((1 - v) / 2); };
    const std::int64_t lo = std::max<std::int64_t>(0, -floor_half(-(lo_u + s)));
    const std::int64_t hi = std::min<std::int64_t>(s, floor_half(hi_u + s));
    if (lo > hi) return false;
    level.k = static_cast<std::size_t>(lo);
    level.last = static_cast<std::size_t>(hi);
    return true;
}

template <class F> void SectorWalk::run(F &&f) {
    const std::size_t n = axes_.size();
    if (n == 0) {
        f(Offsets{}, false);
        return;
    }
    std::int64_t reach = 0;
    for (std::size_t i = n; i-- > 0;) {
        axes_[i].reach = reach;
        reach += axes_[i].twice;
    }
    levels_.assign(n, Level{});
    const Entry *entries = entries_.data();
    const Axis &tail = axes_[n - 1];
    // The last axis must cancel the charge: sign * (2k - s) = -charge.
    auto finish = [&](const Level &at) {
        const std::int64_t twice_k = tail.twice - tail.sign * at.charge;
        if (twice_k < 0 || twice_k > 2 * tail.twice || twice_k % 2 != 0) return;
        const Entry &e = entries[tail.first + static_cast<std::size_t>(twice_k / 2)];
        Offsets offs;
        for (std::size_t o = 0; o < kOperands; ++o) offs[o] = at.offsets[o] + e.offset[o];
        f(offs, at.negative != e.odd);
    };
    if (n == 1) {
        finish(levels_[0]);
        return;
    }

    // Depth-first without recursion (huge edge lists would exhaust the stack). Invariant:
    // levels_[0 .. i] stand at an index inside their range, and i + 1 < n.
    if (!enter(levels_[0], axes_[0])) return;
    std::size_t i = 0;
    for (;;) {
        const Level &at = levels_[i];
        const Axis &axis = axes_[i];
        const Entry &e = entries[axis.first + at.k];
        Level &next = levels_[i + 1];
        next.charge = at.charge + axis.sign * (2 * static_cast<std::int64_t>(at.k) - axis.twice);
        for (std::size_t o = 0; o < kOperands; ++o) next.offsets[o] = at.offsets[o] + e.offset[o];
        next.negative = at.negative != e.odd;
        if (i + 2 == n) {
            finish(next);
        } else if (enter(next, axes_[i + 1])) {
            ++i;
            continue;
        }
        // On to the next index of the deepest axis that has one left.
        while (levels_[i].k == levels_[i].last) {
            if (i == 0) return;
            --i;
        }
        ++levels_[i].k;
    }
}

template <class F>
void for_each_conserved_row(const std::vector<Edge> &edges, const NDArray &basis, F &&f) {
    const std::size_t n = edges.size();
    const std::vector<std::size_t> strides = basis.row_major_strides();
    SectorWalk walk(n, total_dimension(edges));
    for (std::size_t i = 0; i < n; ++i) {
        walk.add_axis(edges[i].j.twice(), canonical_direction(i, n));
        walk.read_basis_axis(i, 0, strides[i], false);
    }
    walk.run([&](const SectorWalk::Offsets &offs, bool) { f(offs[0]); });
}

} // namespace zelqua
