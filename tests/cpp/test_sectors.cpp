// The sector walk against brute force: every index tuple of the axes, in row-major order, kept
// when the magnetic numbers cancel, with the offsets and phase parity summed by hand.
#include <gtest/gtest.h>

#include <cstdint>
#include <tuple>
#include <vector>

#include "builders/sectors/sectors.hpp"

namespace zelqua {
namespace {

struct AxisCase {
    std::int32_t twice;
    Direction dir;
    bool flipped; // operand 0 reads the axis as a flipped basis axis
};

struct Visit {
    SectorWalk::Offsets offsets;
    bool negative;
    bool operator==(const Visit &) const = default;
};

// Strides as a row-major basis and as a plain flattened index, so that every tuple has its
// own offsets.
std::vector<Visit> walked(const std::vector<AxisCase> &axes) {
    SectorWalk walk(axes.size(), 0);
    std::size_t stride0 = 1, stride1 = 1;
    std::vector<std::size_t> s0(axes.size()), s1(axes.size());
    for (std::size_t i = axes.size(); i-- > 0;) {
        s0[i] = stride0;
        s1[i] = 7 * stride1;
        stride0 *= static_cast<std::size_t>(axes[i].twice) + 1;
        stride1 *= static_cast<std::size_t>(axes[i].twice) + 1;
    }
    for (std::size_t i = 0; i < axes.size(); ++i) {
        EXPECT_EQ(walk.add_axis(axes[i].twice, axes[i].dir), i);
        walk.read_basis_axis(i, 0, s0[i], axes[i].flipped);
        walk.read_plain(i, 1, s1[i]);
    }
    std::vector<Visit> out;
    walk.run([&](const SectorWalk::Offsets &offs, bool negative) {
        out.push_back({offs, negative});
    });
    return out;
}

std::vector<Visit> brute_force(const std::vector<AxisCase> &axes) {
    const std::size_t n = axes.size();
    std::vector<std::size_t> k(n, 0);
    std::vector<Visit> out;
    for (;;) {
        std::int64_t charge = 0;
        Visit v{{0, 0, 0}, false};
        std::size_t stride0 = 1, stride1 = 1;
        for (std::size_t i = n; i-- > 0;) {
            const std::int64_t s = axes[i].twice;
            const auto ki = static_cast<std::int64_t>(k[i]);
            charge += (axes[i].dir == Direction::Incoming ? 1 : -1) * (2 * ki - s);
            const std::size_t c = axes[i].flipped ? static_cast<std::size_t>(s - ki) : k[i];
            v.offsets[0] += c * stride0;
            v.offsets[1] += 7 * k[i] * stride1;
            if (axes[i].flipped && (c & 1U)) v.negative = !v.negative;
            stride0 *= static_cast<std::size_t>(s) + 1;
            stride1 *= static_cast<std::size_t>(s) + 1;
        }
        if (charge == 0) out.push_back(v);
        std::size_t i = n;
        while (i > 0 && k[i - 1] == static_cast<std::size_t>(axes[i - 1].twice)) k[--i] = 0;
        if (i == 0) return out;
        ++k[i - 1];
    }
}

constexpr Direction In = Direction::Incoming, Out = Direction::Outgoing;

class SectorWalkCases : public ::testing::TestWithParam<std::vector<AxisCase>> {};

TEST_P(SectorWalkCases, VisitsExactlyTheConservedTuplesInRowMajorOrder) {
    EXPECT_EQ(walked(GetParam()), brute_force(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(
    Axes, SectorWalkCases,
    ::testing::Values(
        std::vector<AxisCase>{},                               // one empty tuple
        std::vector<AxisCase>{{0, In, false}},                 // a single spin 0
        std::vector<AxisCase>{{2, Out, true}},                 // a single spin 1: m = 0
        std::vector<AxisCase>{{1, In, false}, {1, Out, true}}, // a pair
        std::vector<AxisCase>{{1, In, false}, {1, In, false}}, // two incoming: m1 = -m2
        std::vector<AxisCase>{{1, In, false}, {2, In, false}}, // odd total: nothing
        std::vector<AxisCase>{{3, In, true}, {3, Out, false}, {6, In, true}, {0, Out, false}},
        std::vector<AxisCase>{
            {2, Out, false}, {0, In, true}, {4, In, true}, {2, Out, true}, {2, In, false}},
        std::vector<AxisCase>{{5, In, false},
                              {1, Out, true},
                              {1, Out, false},
                              {7, Out, true},
                              {1, In, false},
                              {3, In, true}},
        std::vector<AxisCase>{{1, In, true},
                              {1, In, false},
                              {1, In, true},
                              {1, In, false},
                              {1, In, true},
                              {1, In, false},
                              {1, In, true},
                              {1, Out, true}}));

// Depth is the number of edges, and specs of tens of thousands of spin-0 edges exist: the walk
// must not recurse per axis.
TEST(SectorWalk, HugeEdgeListsNeedNoStack) {
    constexpr std::size_t kAxes = 1'000'000;
    SectorWalk walk(kAxes + 2, kAxes + 6);
    walk.add_axis(2, In);
    for (std::size_t i = 0; i < kAxes; ++i) walk.add_axis(0, In);
    walk.add_axis(2, Out);
    for (std::size_t i = 0; i < kAxes + 2; ++i) walk.read_plain(i, 0, 1);
    std::vector<std::size_t> seen;
    walk.run([&](const SectorWalk::Offsets &offs, bool) { seen.push_back(offs[0]); });
    EXPECT_EQ(seen, (std::vector<std::size_t>{0, 2, 4})); // k = (0, 0), (1, 1), (2, 2)
}

} // namespace
} // namespace zelqua
