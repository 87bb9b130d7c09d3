// Magnetic sectors: index maps of the sector walk.
#include "builders/sectors/sectors.hpp"

#include <algorithm>

namespace zelqua {

SectorWalk::SectorWalk(std::size_t axes, std::size_t entries) {
    axes_.reserve(axes);
    entries_.reserve(entries);
    levels_.reserve(axes);
}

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
        const std::size_t c = flipped ? s - k : k;
        e[k].offset[o] = c * stride;
        // B'[k] = (-1)^(s - k) B[s - k]: the factor's parity is that of the canonical index c.
        if (flipped) e[k].odd = e[k].odd != ((c & 1U) != 0);
    }
}

void SectorWalk::read_plain(std::size_t axis, std::size_t o, std::size_t stride) {
    Entry *e = entries_.data() + axes_[axis].first;
    for (std::size_t k = 0; k < dim(axis); ++k) e[k].offset[o] = k * stride;
}

void SectorWalk::read_flat(std::size_t first, std::size_t last, std::size_t o) {
    for (std::size_t t = last, stride = 1; t-- > first; stride *= dim(t)) read_plain(t, o, stride);
}

std::size_t total_dimension(const std::vector<Edge> &edges) {
    std::size_t total = 0;
    for (const Edge &e : edges) total += static_cast<std::size_t>(e.j.twice()) + 1;
    return total;
}

std::size_t conserved_bound(const std::vector<Edge> &edges, std::size_t cap) {
    if (edges.empty()) return std::min<std::size_t>(cap, 1);
    auto dim = [](const Edge &e) { return static_cast<std::size_t>(e.j.twice()) + 1; };
    const auto widest = std::max_element(
        edges.begin(), edges.end(), [&](const Edge &a, const Edge &b) { return dim(a) < dim(b); });
    // The product of the other dimensions, saturated at the cap.
    std::size_t bound = 1;
    for (auto it = edges.begin(); it != edges.end() && bound < cap; ++it)
        if (it != widest) bound *= dim(*it);
    return std::min(cap, bound);
}

std::vector<std::size_t> basis_strides(const NDArray &basis) {
    std::vector<std::size_t> strides(basis.rank());
    std::size_t s = 1;
    for (std::size_t i = basis.rank(); i-- > 0;) {
        strides[i] = s;
        s *= basis.shape()[i];
    }
    strides.pop_back(); // the OM axis
    return strides;
}

NDArray contiguous(const NDArray &basis) { return basis.is_c_contiguous() ? basis : basis.copy(); }

} // namespace zelqua
