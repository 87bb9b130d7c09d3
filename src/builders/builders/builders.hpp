// Fusion-tree tensors and canonical bases.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "builders/builders/size_limits.hpp"
#include "builders/cache/cache.hpp"
#include "core/cgspec.hpp"
#include "error/error.hpp"
#include "primitives/ndarray/ndarray.hpp"

namespace zelqua {

// ---- Fusion trees (fusion_tree.cpp)

/// The left-associative fusion tree of n >= 4 edges for one OM configuration; shape
/// [s_1 + 1, ..., s_(n-1) + 1, a_(n-2) + 1]. Directions and the last edge's spin are not read.
Result<NDArray> build_fusion_tree_recursive(const std::vector<Edge> &edges,
                                            const OMConfig &configuration);

// ---- Read-through of bases (read_through.cpp)

/// The canonical-direction basis for the spins of `spec` (directions are not read): from the
/// cache, or built and stored. Read-only: it may share its buffer with other holders.
Result<NDArray> canonical_direction_basis(const CGSpec &spec);
/// canonical_direction_basis for each spec in turn, with the same results and failures, in
/// the same order; the cache serves as many of them as it holds under one access.
Result<std::vector<NDArray>> canonical_direction_bases(std::initializer_list<const CGSpec *> specs);
/// The canonical basis of the CGSpec, for its actual directions, in a fresh buffer of its own.
Result<NDArray> build_canonical_basis_data(const CGSpec &spec);
/// The same for a list of edges, whose CGSpec is enumerated here; spins without one fail with
/// the enumeration's error, after the cache was consulted (a row for them is refused).
Result<NDArray> build_canonical_basis_data(const std::vector<Edge> &edges);

// ---- The cold build (tree_build.cpp)

/// The canonical-direction basis of the spins of a spec (its directions are not read).
Result<NDArray> compute_canonical_basis_data(const CGSpec &spec);

// ---- Directions (direction_flip.cpp; the rule and its phase: builders/directions)

/// The direction phase of one edge: axis reversed, entries multiplied by (-1)^(s - k).
NDArray invert_edge_direction_full_basis(const NDArray &basis, std::size_t axis,
                                         std::int32_t j_doubled);

// ---- Copies of kept bases (basis_copy.cpp)

/// A fresh copy of a stored canonical-direction basis for `edges`, the same bits as
/// NDArray::copy; large kept bases found to be zero outside their sectors copy only the sector
/// rows.
NDArray copy_canonical_basis(const std::vector<Edge> &edges, const StoredBasis &stored);

} // namespace zelqua
