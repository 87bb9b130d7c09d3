// The Clebsch-Gordan series of SU(2).
#include "primitives/triangle/triangle.hpp"

#include <cstdlib>

namespace zelqua {

std::vector<Spin> allowed_triangle(Spin a, Spin b) {
    // Works in doubled spins: lo and hi share parity, so stepping by 2 lands on hi; a = 1/2 (1)
    // and b = 1 (2) give 1, 3, meaning 1/2 and 3/2.
    const std::int32_t lo = std::abs(a.twice() - b.twice());
    const std::int32_t hi = a.twice() + b.twice();
    std::vector<Spin> out;
    if (lo > hi) return out;
    // (hi - lo) / 2 + 1 is the exact count of spins pushed below.
    out.reserve(static_cast<std::size_t>((hi - lo) / 2 + 1));
    for (std::int32_t c = lo; c <= hi; c += 2) out.push_back(Spin::unchecked(c));
    return out;
}

} // namespace zelqua
