// The three-leg Clebsch-Gordan tensor.
#include "builders/atomic/atomic.hpp"

#include <cstddef>
#include <cstdint>

#include "primitives/cg/cg.hpp"

namespace zelqua {

NDArray build_cg3(Spin j1, Spin j2, Spin j3) {
    const std::int32_t s1 = j1.twice(), s2 = j2.twice(), s3 = j3.twice();
    const std::size_t n1 = static_cast<std::size_t>(s1) + 1;
    const std::size_t n2 = static_cast<std::size_t>(s2) + 1;
    const std::size_t n3 = static_cast<std::size_t>(s3) + 1;
    NDArray out = NDArray::zeros({n1, n2, n3});
    if (out.size() == 0) return out;

    // Only m3 = m1 + m2 can be non-zero; every other entry is a selection-rule zero, which the
    // zero-filled array already holds with the same bits (+0.0). Row-major, so entry
    // [i1, i2, i3] sits at (i1 * n2 + i2) * n3 + i3.
    // m = 2i - s always lies in [-s, s], so it fits the argument type; formed in 64 bits.
    const auto magnetic = [](std::size_t i, std::int32_t s) {
        return static_cast<std::int32_t>(2 * static_cast<std::int64_t>(i) - s);
    };
    double *data = out.data();
    for (std::size_t i1 = 0; i1 < n1; ++i1) {
        const std::int32_t m1 = magnetic(i1, s1);
        for (std::size_t i2 = 0; i2 < n2; ++i2) {
            const std::int32_t m2 = magnetic(i2, s2);
            // i3 = (m1 + m2 + s3) / 2 when that is a whole index in range.
            const std::int64_t twice_i3 = static_cast<std::int64_t>(m1) + m2 + s3;
            if (twice_i3 < 0 || twice_i3 % 2 != 0 || twice_i3 / 2 >= static_cast<std::int64_t>(n3))
                continue;
            const std::size_t i3 = static_cast<std::size_t>(twice_i3 / 2);
            data[(i1 * n2 + i2) * n3 + i3] = clebsch_gordan(s1, m1, s2, m2, s3, magnetic(i3, s3));
        }
    }
    return out;
}

} // namespace zelqua
