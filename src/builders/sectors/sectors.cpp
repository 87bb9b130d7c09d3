// Magnetic sectors: index maps of the sector walk.
#include "builders/sectors/sectors.hpp"

namespace zelqua {

WalkAxis::WalkAxis(std::int32_t twice_spin, Direction dir)
    : twice(twice_spin), charge_sign(dir == Direction::Incoming ? 1 : -1),
      odd(static_cast<std::size_t>(twice_spin) + 1, 0) {}

void WalkAxis::read_basis_axis(std::size_t o, std::size_t stride, bool flipped) {
    const std::size_t d = dim(), s = d - 1;
    offset[o].resize(d);
    for (std::size_t k = 0; k < d; ++k) {
        const std::size_t c = flipped ? s - k : k;
        offset[o][k] = c * stride;
        // B'[k] = (-1)^(s - k) B[s - k]: the factor's parity is that of the canonical index c.
        if (flipped) odd[k] = static_cast<std::uint8_t>(odd[k] ^ (c & 1U));
    }
}

void WalkAxis::read_plain(std::size_t o, std::size_t stride) {
    const std::size_t d = dim();
    offset[o].resize(d);
    for (std::size_t k = 0; k < d; ++k) offset[o][k] = k * stride;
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
