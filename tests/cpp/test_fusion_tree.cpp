// Three-leg CG tensors, the last-first contraction and fusion trees.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "basis_test_support.hpp"
#include "builders/atomic/atomic.hpp"
#include "builders/builders/builders.hpp"
#include "builders/om_basis/om_basis.hpp"
#include "primitives/cg/cg.hpp"
#include "support/arrays.hpp"

using namespace zelqua;
using zelqua::testing::contract_last_first;
using zelqua::testing::for_each_index;

namespace {

using Index = std::vector<std::size_t>;

// Compares exact bit patterns, so -0.0 and +0.0 differ and a value one unit in the last place off
// fails.
std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }
// Every spin in this file is given as twice its value, so 1 means spin 1/2 and an axis for
// twice-spin t has t + 1 entries.
Spin S(std::int32_t twice) { return Spin::unchecked(twice); }

std::vector<Edge> edges_of(const std::vector<std::int32_t> &spins) {
    std::vector<Edge> out;
    for (const std::int32_t s : spins) out.push_back(Edge::incoming(S(s)));
    return out;
}

OMConfig config_of(const std::vector<std::int32_t> &spins) {
    OMConfig out;
    for (const std::int32_t s : spins) out.push_back(S(s));
    return out;
}

// Every listed entry has exactly the listed bits, every other entry is +0.0.
void expect_sparse(const NDArray &t, const NDArray::Shape &shape,
                   const std::vector<std::pair<Index, double>> &entries) {
    // Expected zeros are +0.0, so an entry computed as -0.0 where none is listed fails the bit
    // comparison.
    ASSERT_EQ(t.shape(), shape);
    for_each_index(shape, [&](const Index &idx) {
        double expected = 0.0;
        // If an index were listed twice, the later value would win.
        for (const auto &[at, v] : entries)
            if (at == idx) expected = v;
        EXPECT_EQ(bits(t.at(idx)), bits(expected))
            << "at " << ::testing::PrintToString(idx) << ": " << t.at(idx) << " vs " << expected;
    });
}

// ---------------------------------------------------------------------------------------------
// build_cg3

struct Cg3Case {
    // j1 and j2 are the coupled twice-spins and j3 the result; shape is {j1 + 1, j2 + 1, j3 + 1},
    // and entries lists only the non-zero values.
    const char *name;
    std::int32_t j1, j2, j3;
    NDArray::Shape shape;
    std::vector<std::pair<Index, double>> entries;
};

class Cg3Values : public ::testing::TestWithParam<Cg3Case> {};

// The listed values are the exact bits build_cg3 must give, which is why some read
// 0.9999999999999999 rather than 1.0.
TEST_P(Cg3Values, BitForBit) {
    const Cg3Case &c = GetParam();
    expect_sparse(build_cg3(S(c.j1), S(c.j2), S(c.j3)), c.shape, c.entries);
}

// The last two cases expect all zeros: twice-spins 1 and 1 sum to even 2, so odd 1 cannot result,
// and 2 + 2 = 4 is below 6.
INSTANTIATE_TEST_SUITE_P(
    FusionTree, Cg3Values,
    ::testing::Values(Cg3Case{"HalfHalfToOne",
                              1,
                              1,
                              2,
                              {2, 2, 3},
                              {{{0, 0, 0}, 0.9999999999999999},
                               {{0, 1, 1}, 0.7071067811865475},
                               {{1, 0, 1}, 0.7071067811865475},
                               {{1, 1, 2}, 0.9999999999999999}}},
                      Cg3Case{"HalfHalfToZero",
                              1,
                              1,
                              0,
                              {2, 2, 1},
                              {{{0, 1, 0}, -0.7071067811865476}, {{1, 0, 0}, 0.7071067811865476}}},
                      Cg3Case{"OneHalfToHalf",
                              2,
                              1,
                              1,
                              {3, 2, 2},
                              {{{0, 1, 0}, -0.816496580927726},
                               {{1, 0, 0}, 0.5773502691896258},
                               {{1, 1, 1}, -0.5773502691896258},
                               {{2, 0, 1}, 0.816496580927726}}},
                      Cg3Case{"ZeroOneToOne",
                              0,
                              2,
                              2,
                              {1, 3, 3},
                              {{{0, 0, 0}, 1.0}, {{0, 1, 1}, 1.0}, {{0, 2, 2}, 1.0}}},
                      Cg3Case{"AllZero", 0, 0, 0, {1, 1, 1}, {{{0, 0, 0}, 1.0}}},
                      Cg3Case{
                          "IdentityMiddle",
                          3,
                          0,
                          3,
                          {4, 1, 4},
                          {{{0, 0, 0}, 1.0}, {{1, 0, 1}, 1.0}, {{2, 0, 2}, 1.0}, {{3, 0, 3}, 1.0}}},
                      Cg3Case{"ParityForbids", 1, 1, 1, {2, 2, 2}, {}},
                      Cg3Case{"TriangleForbids", 2, 2, 6, {3, 3, 7}, {}}),
    [](const ::testing::TestParamInfo<Cg3Case> &i) { return std::string(i.param.name); });

class Cg3Properties : public ::testing::TestWithParam<std::vector<std::int32_t>> {};

TEST_P(Cg3Properties, EntriesAreTheCoefficientsAndSwapGivesTheExchangeSign) {
    // Each parameter is {j1, j2, j3}; t is compared with the coefficient routine and with its own
    // leg-swapped build.
    const std::int32_t j1 = GetParam()[0], j2 = GetParam()[1], j3 = GetParam()[2];
    const NDArray t = build_cg3(S(j1), S(j2), S(j3));
    const NDArray swapped = build_cg3(S(j2), S(j1), S(j3));
    ASSERT_EQ(t.shape(),
              (NDArray::Shape{std::size_t(j1) + 1, std::size_t(j2) + 1, std::size_t(j3) + 1}));
    // (-1)^(j1 + j2 - j3) in real units; only meaningful when the three can couple.
    const double sign = ((j1 + j2 - j3) / 2) % 2 == 0 ? 1.0 : -1.0;
    for_each_index(t.shape(), [&](const Index &i) {
        // Maps an axis index to twice the projection: for twice-spin 1, index 0 gives -1 and index
        // 1 gives +1, so index 0 is the lowest projection.
        const auto m = [](std::size_t idx, std::int32_t s) {
            return 2 * static_cast<std::int32_t>(idx) - s;
        };
        ASSERT_EQ(bits(t.at(i)),
                  bits(clebsch_gordan(j1, m(i[0], j1), j2, m(i[1], j2), j3, m(i[2], j3))))
            << ::testing::PrintToString(i);
        // Equal up to the fixed order's cancellation error (below 3e-14 at these sums).
        ASSERT_NEAR(swapped.at({i[1], i[0], i[2]}), sign * t.at(i), 1e-13)
            << ::testing::PrintToString(i);
    });
}

// Includes a triangle-forbidden and a parity-forbidden triple, where both builds must be all zeros
// and still agree.
INSTANTIATE_TEST_SUITE_P(
    FusionTree, Cg3Properties,
    ::testing::Values(std::vector<std::int32_t>{1, 1, 0}, std::vector<std::int32_t>{1, 1, 2},
                      std::vector<std::int32_t>{1, 2, 1}, std::vector<std::int32_t>{5, 2, 3},
                      std::vector<std::int32_t>{7, 4, 9}, std::vector<std::int32_t>{9, 12, 7},
                      std::vector<std::int32_t>{2, 2, 6},     // triangle forbids
                      std::vector<std::int32_t>{3, 2, 2},     // parity forbids
                      std::vector<std::int32_t>{62, 62, 124}, // exact road
                      std::vector<std::int32_t>{40, 36, 60}));

// ---------------------------------------------------------------------------------------------
// contract_last_first

// Contraction by plain index loops: entry by entry, k ascending from 0.0.
NDArray reference_contract(const NDArray &a, const NDArray &b) {
    // The result keeps every axis of a but its last and every axis of b but its first: {2, 3} with
    // {3, 2, 2} gives {2, 2, 2}.
    NDArray::Shape shape(a.shape().begin(), a.shape().end() - 1);
    shape.insert(shape.end(), b.shape().begin() + 1, b.shape().end());
    NDArray out(shape);
    // ra is how many of the result's leading indices belong to a; inner is the length of the
    // summed axis.
    const std::size_t ra = a.rank() - 1, inner = a.shape().back();
    for_each_index(shape, [&](const Index &idx) {
        Index ia(idx.begin(), idx.begin() + static_cast<std::ptrdiff_t>(ra));
        // ib reserves its first slot for k, followed by b's free indices from the tail of idx.
        Index ib(1, 0);
        ib.insert(ib.end(), idx.begin() + static_cast<std::ptrdiff_t>(ra), idx.end());
        ia.push_back(0);
        // Starts from +0.0 and adds k = 0, 1, ... in order, with each product stored in p before
        // the add, the summing order the next test requires.
        double acc = 0.0;
        for (std::size_t k = 0; k < inner; ++k) {
            ia.back() = k;
            ib.front() = k;
            const double p = a.at(ia) * b.at(ib);
            acc = acc + p;
        }
        out.at(idx) = acc;
    });
    return out;
}

// Ascending: 0 + 1 = 1, 1 + 1e100 rounds to 1e100, minus 1e100 gives 0; the rank-1 by rank-1
// contraction is a scalar.
TEST(ContractLastFirst, SumsInAscendingOrderWithoutFusedOperations) {
    // 0 + 1 + 1e100 - 1e100 is 0 in ascending order (the 1 is absorbed), 1 in any other.
    const NDArray a = NDArray::from_row_major({3}, {1.0, 1e100, -1e100});
    const NDArray b = NDArray::from_row_major({3}, {1.0, 1.0, 1.0});
    const auto r = contract_last_first(a, b);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->rank(), 0u);
    EXPECT_EQ(bits(r->at(Index{})), bits(0.0));
    // -fl(x^2) + x * x: 0 with a rounded product, the rounding error 2^-60 with a fused one.
    const double x = 1.0 + std::ldexp(1.0, -30);
    const double x2 = x * x;
    const NDArray c = NDArray::from_row_major({1, 2}, {-1.0, x});
    const NDArray d = NDArray::from_row_major({2, 1}, {x2, x});
    EXPECT_EQ(bits(contract_last_first(c, d)->at({0, 0})), bits(0.0));
}

TEST(ContractLastFirst, ShapesViewsAndNonFiniteValues) {
    // b is filled with 0.25 * i - 1, running from -1.0 to 1.75 over its 12 entries.
    const NDArray a = NDArray::from_row_major({2, 3}, {1, -2, 0, 0.5, 0, 3});
    NDArray b({3, 2, 2});
    for (std::size_t i = 0; i < b.size(); ++i) b.data()[i] = 0.25 * static_cast<double>(i) - 1.0;
    const auto r = contract_last_first(a, b);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->shape(), (NDArray::Shape{2, 2, 2}));
    EXPECT_EQ(r->to_row_major(), reference_contract(a, b).to_row_major());

    // Views (a reversed axis) are read through their strides.
    const NDArray av = a.reversed_axis(1), bv = b.reversed_axis(0);
    EXPECT_EQ(contract_last_first(av, bv)->to_row_major(),
              reference_contract(av.copy(), bv.copy()).to_row_major());

    // The zero rule of every contraction: a zero factor contributes nothing, even against an
    // infinity or NaN; non-finite values met by a non-zero propagate.
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // With z = [0, 1]: against [inf, 2] the 0 * inf term is skipped and the sum is 1 * 2 = 2;
    // against [2, inf] it is inf.
    const NDArray z = NDArray::from_row_major({1, 2}, {0.0, 1.0});
    EXPECT_EQ(contract_last_first(z, NDArray::from_row_major({2, 1}, {inf, 2.0}))->at({0, 0}), 2.0);
    EXPECT_EQ(contract_last_first(z, NDArray::from_row_major({2, 1}, {nan, 2.0}))->at({0, 0}), 2.0);
    EXPECT_EQ(contract_last_first(z, NDArray::from_row_major({2, 1}, {2.0, inf}))->at({0, 0}), inf);
    EXPECT_TRUE(std::isnan(
        contract_last_first(z, NDArray::from_row_major({2, 1}, {2.0, nan}))->at({0, 0})));

    // An empty contracted axis gives zeros; an empty free axis an empty result.
    const auto empty_k = contract_last_first(NDArray({2, 0}), NDArray({0, 3}));
    ASSERT_TRUE(empty_k.has_value());
    EXPECT_EQ(empty_k->shape(), (NDArray::Shape{2, 3}));
    EXPECT_EQ(empty_k->to_row_major(), std::vector<double>(6, 0.0));
    EXPECT_EQ(contract_last_first(NDArray({0, 2}), NDArray({2, 4}))->shape(),
              (NDArray::Shape{0, 4}));
}

// The mismatch message quotes a's last axis (3) before b's first (2).
TEST(ContractLastFirst, RejectsScalarsAndMismatchedAxes) {
    const NDArray scalar, matrix({2, 3}), other({2, 3});
    for (const auto &[x, y] : {std::pair{&scalar, &matrix}, std::pair{&matrix, &scalar}}) {
        const auto r = contract_last_first(*x, *y);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), ErrorKind::InvalidContraction);
        EXPECT_EQ(r.error().text(), "Cannot contract scalar tensors");
    }
    const auto r = contract_last_first(matrix, other);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidContraction);
    EXPECT_EQ(r.error().text(), "Incompatible contraction dimensions: 3 vs 2");
}

// ---------------------------------------------------------------------------------------------
// build_fusion_tree_recursive

struct TreeCase {
    // configuration holds the internal twice-spins, one per intermediate coupling.
    const char *name;
    std::vector<std::int32_t> configuration;
    std::vector<std::pair<Index, double>> entries;
};

class FourHalfSpins : public ::testing::TestWithParam<TreeCase> {};

// Four spin-1/2 edges give a {2, 2, 2, 2} tree: three edge axes and, last, the axis of the final
// internal spin (twice-spin 1).
TEST_P(FourHalfSpins, BitForBit) {
    const TreeCase &c = GetParam();
    const auto tree =
        build_fusion_tree_recursive(edges_of({1, 1, 1, 1}), config_of(c.configuration));
    ASSERT_TRUE(tree.has_value());
    expect_sparse(*tree, {2, 2, 2, 2}, c.entries);
}

// Named for the first internal spin: two spin-1/2 legs coupled to 0 (Singlet) or to 1 (Triplet).
INSTANTIATE_TEST_SUITE_P(FusionTree, FourHalfSpins,
                         ::testing::Values(TreeCase{"Singlet",
                                                    {0, 1},
                                                    {{{0, 1, 0, 0}, -0.7071067811865476},
                                                     {{0, 1, 1, 1}, -0.7071067811865476},
                                                     {{1, 0, 0, 0}, 0.7071067811865476},
                                                     {{1, 0, 1, 1}, 0.7071067811865476}}},
                                           TreeCase{"Triplet",
                                                    {2, 1},
                                                    {{{0, 0, 1, 0}, -0.8164965809277259},
                                                     {{0, 1, 0, 0}, 0.408248290463863},
                                                     {{1, 0, 0, 0}, 0.408248290463863},
                                                     {{0, 1, 1, 1}, -0.408248290463863},
                                                     {{1, 0, 1, 1}, -0.408248290463863},
                                                     {{1, 1, 0, 1}, 0.8164965809277259}}}),
                         [](const ::testing::TestParamInfo<TreeCase> &i) {
                             return std::string(i.param.name);
                         });

class FusionTrees : public ::testing::TestWithParam<std::vector<std::int32_t>> {};

// The expected tree is built by hand: cg3(s0, s1, a0), then for k = 2 up to n - 2 a contraction
// with cg3(a[k-2], s[k], a[k-1]); for n = 4 that is one step, with cg3(a0, s2, a1).
TEST_P(FusionTrees, EveryConfigurationIsTheLeftToRightChainOfThreeLegTensors) {
    const std::vector<std::int32_t> &spins = GetParam();
    std::vector<Spin> as_spins;
    for (const std::int32_t s : spins) as_spins.push_back(S(s));
    const std::vector<OMConfig> configs = enumerate_alpha(as_spins);
    ASSERT_FALSE(configs.empty());
    for (const OMConfig &a : configs) {
        std::string trace = "configuration";
        for (const Spin &x : a) trace += " " + x.to_string();
        SCOPED_TRACE(trace);
        NDArray expected = build_cg3(as_spins[0], as_spins[1], a[0]);
        for (std::size_t k = 2; k + 1 < spins.size(); ++k)
            expected = reference_contract(expected, build_cg3(a[k - 2], as_spins[k], a[k - 1]));
        const auto tree = build_fusion_tree_recursive(edges_of(spins), a);
        ASSERT_TRUE(tree.has_value());
        // The shape takes the first n - 1 edge spins and then the last internal spin; the last
        // edge's spin never enters.
        NDArray::Shape shape;
        for (std::size_t i = 0; i + 1 < spins.size(); ++i)
            shape.push_back(std::size_t(spins[i]) + 1);
        shape.push_back(std::size_t(a.back().twice()) + 1);
        ASSERT_EQ(tree->shape(), shape);
        // Comparing vectors with == would fail on any NaN, so this bitwise claim holds only
        // because none occur.
        ASSERT_EQ(tree->to_row_major(), expected.to_row_major()); // bit for bit (no NaN here)
    }
}

INSTANTIATE_TEST_SUITE_P(FusionTree, FusionTrees,
                         ::testing::Values(std::vector<std::int32_t>{2, 2, 2, 2},
                                           std::vector<std::int32_t>{1, 2, 3, 2},
                                           std::vector<std::int32_t>{3, 1, 2, 2, 4},
                                           std::vector<std::int32_t>{1, 1, 1, 1, 1, 1},
                                           std::vector<std::int32_t>{2, 0, 2, 1, 1},
                                           std::vector<std::int32_t>{4, 3, 5, 2, 2, 4}));

// With n = 4 only two internal spins are read: flipping every direction, making the last edge
// outgoing spin 7/2, and appending 5 and 9 to the configuration must all leave the tree unchanged.
TEST(FusionTree, IgnoresDirectionsTheLastSpinAndSurplusInternalSpins) {
    const std::vector<Edge> edges = edges_of({2, 1, 3, 2});
    const OMConfig config = config_of({3, 2});
    const std::vector<double> base = build_fusion_tree_recursive(edges, config)->to_row_major();

    std::vector<Edge> flipped = edges;
    for (Edge &e : flipped) e = Edge{e.j, flip(e.dir)};
    flipped.back() = Edge::outgoing(S(7));
    EXPECT_EQ(build_fusion_tree_recursive(flipped, config)->to_row_major(), base);
    EXPECT_EQ(build_fusion_tree_recursive(edges, config_of({3, 2, 5, 9}))->to_row_major(), base);
}

TEST(FusionTree, RejectsTooFewEdgesOrInternalSpins) {
    // Sizes 0, 1 and 3 are each below the minimum of four edges and give the same error kind, with
    // n quoted.
    for (const std::size_t n : {0u, 1u, 3u}) {
        const auto r = build_fusion_tree_recursive(std::vector<Edge>(n, Edge::incoming(S(2))),
                                                   config_of({2, 2}));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), ErrorKind::InvalidCGTSpec);
        EXPECT_EQ(r.error().text(),
                  "build_fusion_tree_recursive requires n >= 4, got n = " + std::to_string(n));
    }
    // Five edges need 5 - 2 = 3 internal spins; two are given.
    const auto r = build_fusion_tree_recursive(edges_of({1, 1, 1, 1, 2}), config_of({0, 1}));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidCGTSpec);
    EXPECT_EQ(r.error().text(),
              "build_fusion_tree_recursive requires an OM configuration of n - 2 = 3 internal "
              "spins, got 2");
}

} // namespace
