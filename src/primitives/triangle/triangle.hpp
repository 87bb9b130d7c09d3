// The Clebsch-Gordan series of SU(2): which spins two spins can couple to.
#pragma once

#include <vector>

#include "core/values.hpp"

namespace zelqua {

/// Every c with |a - b| <= c <= a + b and c - |a - b| even, ascending (doubled values).
/// Callers keep a + b below 2147483646; larger sums are rejected when a spec is built.
std::vector<Spin> allowed_triangle(Spin a, Spin b);

} // namespace zelqua
