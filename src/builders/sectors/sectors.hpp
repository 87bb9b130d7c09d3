// Magnetic sectors: the index tuples of a canonical basis where magnetic numbers are conserved,
// read for any edge directions through index maps and signs instead of flipped copies.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/values.hpp"
#include "primitives/ndarray/ndarray.hpp"

namespace zelqua {

/// One axis of a sector walk. Index k stands for the doubled magnetic number 2k - s, which
/// enters the conserved sum with `charge_sign` (+1 for an incoming edge, -1 for an outgoing
/// one). Each of up to kMaxWalkOperands operands reads index k at `offset[o][k]` (in elements,
/// stride included), and `odd[k]` says whether reading it flips the entry's sign.
struct WalkAxis {
    static constexpr std::size_t kMaxWalkOperands = 3;
    std::int32_t twice = 0;
    int charge_sign = 1;
    std::array<std::vector<std::size_t>, kMaxWalkOperands> offset;
    std::vector<std::uint8_t> odd;

    WalkAxis(std::int32_t twice_spin, Direction dir);
    std::size_t dim() const noexcept { return static_cast<std::size_t>(twice) + 1; }
    /// Operand `o` reads this axis as an axis of a canonical-direction basis with `stride`:
    /// when the edge's direction differs from the canonical one, index k reads canonical index
    /// s - k with the factor (-1)^(s - k) (the direction phase), else index k as it is.
    void read_basis_axis(std::size_t o, std::size_t stride, bool flipped);
    /// Operand `o` reads index k at k * stride (a plain flattened index, no phase).
    void read_plain(std::size_t o, std::size_t stride);
};

/// Calls f(offsets, negative) for every index tuple, in lexicographic order of the axes as
/// given, whose magnetic numbers sum to zero with their charge signs. `offsets[o]` is the sum of
/// operand o's offsets; `negative` is the parity of the phases read. Unused operands read 0.
template <class F> void walk_conserved(const std::vector<WalkAxis> &axes, F &&f);

/// Whether edge i of n has the canonical direction (incoming, the last edge outgoing).
inline bool is_canonical_direction(Direction dir, std::size_t i, std::size_t n) {
    return dir == (i + 1 < n ? Direction::Incoming : Direction::Outgoing);
}

/// Row-major strides (in elements) of the edge axes of a canonical basis, OM axis last.
std::vector<std::size_t> basis_strides(const NDArray &basis);

/// A canonical-direction basis as a contiguous row-major block: the array itself when it is
/// one, else a private copy. The result is only read.
NDArray contiguous(const NDArray &basis);

// ---------------------------------------------------------------------------------------------

namespace detail {

template <class F> struct Walker {
    const std::vector<WalkAxis> &axes;
    F &f;
    std::vector<std::int64_t> reach; // reach[i]: largest |charge| that axes i.. can still absorb

    void run() {
        const std::size_t n = axes.size();
        reach.assign(n + 1, 0);
        for (std::size_t i = n; i-- > 0;) reach[i] = reach[i + 1] + axes[i].twice;
        std::array<std::size_t, WalkAxis::kMaxWalkOperands> offs{};
        if (n == 0) {
            f(offs, false);
            return;
        }
        step(0, 0, offs, false);
    }

    void step(std::size_t i, std::int64_t charge,
              const std::array<std::size_t, WalkAxis::kMaxWalkOperands> &offs, bool negative) {
        const WalkAxis &ax = axes[i];
        const std::int64_t s = ax.twice, sign = ax.charge_sign;
        auto visit = [&](std::size_t k) {
            std::array<std::size_t, WalkAxis::kMaxWalkOperands> next = offs;
            for (std::size_t o = 0; o < WalkAxis::kMaxWalkOperands; ++o)
                if (!ax.offset[o].empty()) next[o] += ax.offset[o][k];
            return next;
        };
        if (i + 1 == axes.size()) {
            // The last axis must cancel the charge: sign * (2k - s) = -charge.
            const std::int64_t twice_k = s - sign * charge;
            if (twice_k < 0 || twice_k > 2 * s || twice_k % 2 != 0) return;
            const auto k = static_cast<std::size_t>(twice_k / 2);
            f(visit(k), negative != (ax.odd[k] != 0));
            return;
        }
        for (std::size_t k = 0; k <= static_cast<std::size_t>(s); ++k) {
            const std::int64_t q = charge + sign * (2 * static_cast<std::int64_t>(k) - s);
            if (q > reach[i + 1] || q < -reach[i + 1]) continue;
            step(i + 1, q, visit(k), negative != (ax.odd[k] != 0));
        }
    }
};

} // namespace detail

template <class F> void walk_conserved(const std::vector<WalkAxis> &axes, F &&f) {
    detail::Walker<F> w{axes, f, {}};
    w.run();
}

} // namespace zelqua
