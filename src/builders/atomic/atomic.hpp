// The three-leg Clebsch-Gordan tensor.
#pragma once

#include "core/values.hpp"
#include "primitives/ndarray/ndarray.hpp"

namespace zelqua {

/// T[i1, i2, i3] = <j1 m1; j2 m2 | j3 m3> with m = 2i - j on every axis; shape
/// [j1 + 1, j2 + 1, j3 + 1] (doubled). Never fails: forbidden couplings give zeros.
NDArray build_cg3(Spin j1, Spin j2, Spin j3);

} // namespace zelqua
