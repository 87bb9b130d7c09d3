// Size limits of canonical bases and of arrays built from them: decided from specs alone, before
// anything is built.
#pragma once

#include <cstddef>
#include <vector>

#include "core/cgspec.hpp"
#include "error/error.hpp"
#include "primitives/ndarray/ndarray.hpp"

namespace zelqua {

/// Largest canonical basis (in elements) that is built; larger requests fail before allocating.
inline constexpr std::size_t kMaxBasisElements = std::size_t{1} << 26;

/// The shape of the canonical basis of a spec, [d_0, ..., d_(n-1), om].
NDArray::Shape basis_shape(const CGSpec &spec);
/// Refuses (InvalidCGTSpec, naming `what`) an array of `shape` beyond kMaxBasisElements.
Status check_element_limit(const char *what, const NDArray::Shape &shape);
/// Refuses a spec whose canonical basis would exceed kMaxBasisElements (InvalidCGTSpec), from
/// its shape alone, before anything is built.
Status check_basis_size(const CGSpec &spec);
/// Refuses (InvalidCGTSpec) an edge list with no canonical basis whatever the cache holds: fewer
/// than two edges.
Status check_basis_edge_count(const std::vector<Edge> &edges);
/// Refuses (InvalidCGTSpec) two edges of different spins, which have no basis.
Status check_two_edge_spins(const std::vector<Edge> &edges);

} // namespace zelqua
