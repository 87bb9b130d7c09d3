// Edge directions of canonical bases: the canonical pattern that the cache stores, and the phase
// that flipping one edge's direction applies. Every reader of a basis (dense flips, sector walks,
// conjugation) takes both from here.
#pragma once

#include <cstddef>
#include <vector>

#include "core/values.hpp"

namespace zelqua {

/// The canonical direction of edge i of n: incoming, except the last edge, which is outgoing.
inline Direction canonical_direction(std::size_t i, std::size_t n) noexcept {
    return i + 1 < n ? Direction::Incoming : Direction::Outgoing;
}

/// Whether edge i of n has the canonical direction.
inline bool is_canonical_direction(Direction dir, std::size_t i, std::size_t n) noexcept {
    return dir == canonical_direction(i, n);
}

/// The edges with their spins kept and their directions replaced by the canonical ones.
inline std::vector<Edge> canonical_edges(std::vector<Edge> edges) {
    for (std::size_t i = 0; i < edges.size(); ++i)
        edges[i].dir = canonical_direction(i, edges.size());
    return edges;
}

/// The direction phase of an edge of doubled spin s: index k of the flipped axis holds what
/// canonical index s - k held, times (-1)^(s - k). Whether that factor is -1: the parity of
/// s - k, so no power is ever evaluated.
inline bool flip_phase_is_negative(std::size_t s, std::size_t k) noexcept {
    return ((s - k) & 1U) != 0;
}

/// The factor itself: exactly +1.0 or -1.0.
inline double flip_phase(std::size_t s, std::size_t k) noexcept {
    return flip_phase_is_negative(s, k) ? -1.0 : +1.0;
}

} // namespace zelqua
