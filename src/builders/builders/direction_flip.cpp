// The dense direction flip of one edge of a basis.
#include <string>

#include "builders/builders/builders.hpp"
#include "builders/directions/directions.hpp"
#include "error/cancel.hpp"
#include "error/strcat.hpp"

namespace zelqua {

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
    // One pass into a fresh row-major array, seen as [outer, s + 1, inner] blocks, so repeated
    // flips never walk strided views.
    const NDArray src = basis.contiguous();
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
            const double factor = flip_phase(s, k);
            const double *in = from + (o * d + (s - k)) * inner;
            double *dst = to + (o * d + k) * inner;
            for (std::size_t i = 0; i < inner; ++i) dst[i] = factor * in[i];
            poll_cancel(static_cast<std::int64_t>(inner));
        }
    return out;
}

} // namespace zelqua
