// Magnetic sectors: index maps of the sector walk.
#include "builders/sectors/sectors.hpp"

#include <algorithm>

namespace zelqua {

// The constructor only reserves capacity; `levels_` gets one slot per axis because `run` later
// assigns a level for each axis.
SectorWalk::SectorWalk(std::size_t axes, std::size_t entries) {
    axes_.reserve(axes);
    entries_.reserve(entries);
    levels_.reserve(axes);
}

// Each axis appends twice_spin + 1 zero-offset, even-parity entries to the shared table, so an
// axis with twice = 2 owns three entries starting at `first`.
std::size_t SectorWalk::add_axis(std::int32_t twice_spin, Direction dir) {
    Axis axis;
    axis.twice = twice_spin;
    axis.sign = dir == Direction::Incoming ? 1 : -1;
    axis.first = entries_.size();
    entries_.resize(entries_.size() + static_cast<std::size_t>(twice_spin) + 1);
    axes_.push_back(axis);
    return axes_.size() - 1;
}

void SectorWalk::read_basis_axis(std::size_t axis, std::size_t o, std::size_t stride,
                                 bool flipped) {
    const std::size_t d = dim(axis), s = d - 1;
    Entry *e = entries_.data() + axes_[axis].first;
    for (std::size_t k = 0; k < d; ++k) {
        e[k].offset[o] = (flipped ? s - k : k) * stride;
        // The parity is toggled rather than set, so phases from flips by several operands on one
        // axis combine.
        if (flipped) e[k].odd = e[k].odd != flip_phase_is_negative(s, k);
    }
}

void SectorWalk::read_plain(std::size_t axis, std::size_t o, std::size_t stride) {
    Entry *e = entries_.data() + axes_[axis].first;
    for (std::size_t k = 0; k < dim(axis); ++k) e[k].offset[o] = k * stride;
}

void SectorWalk::read_flat(std::size_t first, std::size_t last, std::size_t o) {
    // The loop walks from the last axis back to the first, multiplying the stride by each
    // dimension: for dims 2 and 3, the second axis gets stride 1 and the first gets stride 3.
    for (std::size_t t = last, stride = 1; t-- > first; stride *= dim(t)) read_plain(t, o, stride);
}

std::size_t total_dimension(const std::vector<Edge> &edges) {
    std::size_t total = 0;
    for (const Edge &e : edges) total += static_cast<std::size_t>(e.j.twice()) + 1;
    return total;
}

std::size_t conserved_bound(const std::vector<Edge> &edges, std::size_t cap) {
    // With no edges the walk yields exactly one empty tuple.
    if (edges.empty()) return std::min<std::size_t>(cap, 1);
    auto dim = [](const Edge &e) { return static_cast<std::size_t>(e.j.twice()) + 1; };
    const auto widest = std::max_element(
        edges.begin(), edges.end(), [&](const Edge &a, const Edge &b) { return dim(a) < dim(b); });
    // The product of the other dimensions, saturated at the cap.
    std::size_t bound = 1;
    // The loop stops once the bound reaches the cap, which keeps the product from growing far
    // beyond it. For dims 3, 2 and 4 it skips the widest (4) and gives 6.
    for (auto it = edges.begin(); it != edges.end() && bound < cap; ++it)
        if (it != widest) bound *= dim(*it);
    return std::min(cap, bound);
}

} // namespace zelqua
