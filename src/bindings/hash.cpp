// The standard hash of the classes: SipHash-1-3 over a fixed byte image of the value.
#include "bindings/bindings.hpp"

namespace zelqua::py {

Py_hash_t standard_hash(std::span<const std::uint8_t> bytes) noexcept {
    // SipHash-1-3, both keys zero: one compression round per block, three finalisation rounds.
    auto rotl = [](std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); };
    std::uint64_t v0 = 0x736f6d6570736575ULL, v1 = 0x646f72616e646f6dULL,
                  v2 = 0x6c7967656e657261ULL, v3 = 0x7465646279746573ULL;
    auto round = [&] {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    };
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t m = 0;
        for (int k = 0; k < 8; ++k)
            m |= static_cast<std::uint64_t>(bytes[i + static_cast<std::size_t>(k)]) << (8 * k);
        v3 ^= m;
        round();
        v0 ^= m;
    }
    std::uint64_t last = static_cast<std::uint64_t>(n) << 56;
    for (std::size_t k = 0; i + k < n; ++k)
        last |= static_cast<std::uint64_t>(bytes[i + k]) << (8 * k);
    v3 ^= last;
    round();
    v0 ^= last;
    v2 ^= 0xff;
    round();
    round();
    round();
    const auto h = static_cast<Py_hash_t>(v0 ^ v1 ^ v2 ^ v3);
    return h == -1 ? -2 : h;
}

} // namespace zelqua::py
