// Canonical bases: building, caching by spins, direction phases, refusal of foreign rows and of
// requests too large to hold.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "basis_test_support.hpp"
#include "builders/builders/builders.hpp"
#include "builders/cache/cache.hpp"
#include "builders/om_basis/om_basis.hpp"
#include "support/arrays.hpp"
#include "support/cache_reads.hpp"

using namespace zelqua;
using namespace zelqua::testing;

namespace {

const double kInvSqrt2 = 1.0 / std::sqrt(2.0);

class CanonicalBasis : public WithTempCache<> {};

// ---------------------------------------------------------------------------------------------
// Refusals that need no cache, and refusals from the build.

struct RefusalCase {
    std::string name;
    std::vector<Edge> edges;
    ErrorKind kind;
    std::string text;
    bool cache_touched; ///< whether the cache file exists afterwards
};

class CanonicalBasisRefusal : public WithTempCache<::testing::TestWithParam<RefusalCase>> {};

// A failed request must leave no row behind. The cache file exists afterwards only for cases that
// get past the edge-count check. NoEdges and OneEdge are refused before the cache is opened; the
// UnusableCache test below shows the same order.
TEST_P(CanonicalBasisRefusal, FailsWithKindAndTextAndStoresNothing) {
    const RefusalCase &c = GetParam();
    // The edge argument is twice the spin. For example, in(1) and out(2) are reported as j=1/2 and
    // j=2/2.
    auto r = build_canonical_basis_data(c.edges);
    EXPECT_EQ(error_kind(r), c.kind);
    EXPECT_EQ(error_text(r), c.text);
    EXPECT_EQ(std::filesystem::exists(db_file()), c.cache_touched);
    // When the cache was opened, querying by the same spins must find nothing. This proves the
    // refused build stored no row.
    if (c.cache_touched) {
        EXPECT_FALSE(ok(query_canonical_basis(spins_of(c.edges))).has_value());
    }
}

// Edge dimensions are the argument plus one, and the trailing axis is the number of
// configurations. For example, in(8192), out(8192) gives 8193 x 8193 x 1 = 67125249 elements. In
// the last case each dimension is 2^29 + 1, so their product passes 2^64 before any limit
// comparison. That is why the message states the bound rather than a count.
INSTANTIATE_TEST_SUITE_P(
    Cases, CanonicalBasisRefusal,
    ::testing::Values(
        RefusalCase{"NoEdges",
                    {},
                    ErrorKind::InvalidCGTSpec,
                    "Invalid CG specification: Cannot build canonical basis with 0 external edges "
                    "(minimum is 2)",
                    false},
        RefusalCase{"OneEdge",
                    {in(3)},
                    ErrorKind::InvalidCGTSpec,
                    "Invalid CG specification: Cannot build canonical basis with 1 external edges "
                    "(minimum is 2)",
                    false},
        RefusalCase{"TwoEdgesOfDifferentSpins",
                    {in(1), out(2)},
                    ErrorKind::InvalidCGTSpec,
                    "Invalid CG specification: Two-edge CG tensor requires equal spins, got "
                    "j=1/2 and j=2/2",
                    true},
        RefusalCase{"ThreeHalfSpins",
                    {in(1), in(1), out(1)},
                    ErrorKind::InvalidCGTSpec,
                    "Invalid CG specification: Edge spins [\"1/2\", \"1/2\", \"1/2\"] do not "
                    "satisfy SU(2) angular momentum conservation. Cannot construct valid fusion "
                    "tree coupling to j=0. Common causes: an odd number of half-integer spins or "
                    "incompatible spin values.",
                    true},
        // 8193 x 8193 x 1 elements: just above the limit of 2^26.
        RefusalCase{"TwoEdgesBeyondTheLimit",
                    {in(8192), out(8192)},
                    ErrorKind::InvalidCGTSpec,
                    "Invalid CG specification: Canonical basis of shape [8193, 8193, 1] has "
                    "67125249 elements, more than the limit of 67108864",
                    true},
        // The product of the dimensions does not fit 64 bits.
        RefusalCase{"ElementCountOverflows",
                    {in(1 << 29), in(1 << 29), out(1 << 29)},
                    ErrorKind::InvalidCGTSpec,
                    "Invalid CG specification: Canonical basis of shape [536870913, 536870913, "
                    "536870913, 1] has more than 2^64 elements, more than the limit of 67108864",
                    true}),
    CaseName{});

// Once the cache is broken, every request of two or more edges reports CacheError. This includes
// requests whose spins alone would be refused. A single edge still reports InvalidCGTSpec, which
// pins the order: edge count first, then the cache, then the spin checks.
TEST_F(CanonicalBasis, UnusableCacheFailsEveryRequestWithTwoOrMoreEdges) {
    // The cache is asked before any spin check.
    break_cache();
    for (const auto &edges : {std::vector<Edge>{in(1), out(1)}, std::vector<Edge>{in(1), out(2)},
                              std::vector<Edge>{in(1), in(1), out(1)}}) {
        auto r = build_canonical_basis_data(edges);
        EXPECT_EQ(error_kind(r), ErrorKind::CacheError) << error_text(r);
    }
    // One edge never reaches the cache, so breaking it has no effect here.
    EXPECT_EQ(error_kind(build_canonical_basis_data({in(1)})), ErrorKind::InvalidCGTSpec);
}

// ---------------------------------------------------------------------------------------------
// Values.

struct TwoEdgeCase {
    std::string name;
    std::vector<Edge> edges;
    // The expected result with its trailing configuration axis of length 1 dropped from the
    // indexing.
    std::vector<double> slice; ///< row-major 2 x 2
};

class TwoEdgeDirections : public WithTempCache<::testing::TestWithParam<TwoEdgeCase>> {};

// Canonical directions are all incoming except the last, which is outgoing. Flipping one edge
// applies the phase of reference_flip on that axis with s=1: B'[k] = (-1)^(1-k) B[1-k]. For
// LastFlipped, row 0 becomes [-B00... wait, row 0 becomes [0, a] and row 1 becomes [-a, 0] with a
// = kInvSqrt2. Flipping both edges multiplies two such phases, and the canonical slice comes back.
TEST_P(TwoEdgeDirections, PhaseFollowsEachFlippedEdge) {
    const TwoEdgeCase &c = GetParam();
    NDArray b = ok(build_canonical_basis_data(c.edges));
    // Two spin-1/2 axes of length 2, plus one configuration.
    ASSERT_EQ(b.shape(), (NDArray::Shape{2, 2, 1}));
    EXPECT_EQ(b.to_row_major(), c.slice);
    // Whatever the directions, the canonical-direction basis is what is stored.
    NDArray stored = *ok(query_canonical_basis(spins_of(c.edges)));
    EXPECT_EQ(stored.to_row_major(), (std::vector<double>{kInvSqrt2, 0, 0, kInvSqrt2}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TwoEdgeDirections,
    ::testing::Values(TwoEdgeCase{"Canonical", {in(1), out(1)}, {kInvSqrt2, 0, 0, kInvSqrt2}},
                      TwoEdgeCase{"LastFlipped", {in(1), in(1)}, {0, kInvSqrt2, -kInvSqrt2, 0}},
                      TwoEdgeCase{"FirstFlipped", {out(1), out(1)}, {0, -kInvSqrt2, kInvSqrt2, 0}},
                      TwoEdgeCase{"BothFlipped", {out(1), in(1)}, {kInvSqrt2, 0, 0, kInvSqrt2}}),
    CaseName{});

// The spin-1 last edge has dimension 3. Each nonzero entry is therefore the coupling coefficient
// divided by sqrt(3); the 1/sqrt(3) and kInvSqrt2/sqrt(3) values show this.
TEST_F(CanonicalBasis, ThreeEdgesAreTheCGTensorOverSqrtOfLastDimension) {
    NDArray b = ok(build_canonical_basis_data({in(1), in(1), out(2)}));
    ASSERT_EQ(b.shape(), (NDArray::Shape{2, 2, 3, 1}));
    EXPECT_DOUBLE_EQ(b.at({1, 1, 2, 0}), 1.0 / std::sqrt(3.0));
    EXPECT_DOUBLE_EQ(b.at({0, 1, 1, 0}), kInvSqrt2 / std::sqrt(3.0));
    EXPECT_DOUBLE_EQ(b.at({1, 0, 1, 0}), kInvSqrt2 / std::sqrt(3.0));
    EXPECT_EQ(b.at({1, 1, 1, 0}), 0.0); // m does not add up
}

// Four spin-1/2 edges give two configurations, so the trailing axis has length 2. Index 4 of each
// at() call selects the slice.
TEST_F(CanonicalBasis, FourHalfSpinsOrderSlicesByConfiguration) {
    NDArray b = ok(build_canonical_basis_data({in(1), in(1), in(1), out(1)}));
    ASSERT_EQ(b.shape(), (NDArray::Shape{2, 2, 2, 2, 2}));
    // Every constant is divided by sqrt(2), the dimension of the spin-1/2 last edge, as in the
    // three-edge test.
    const double s = 0.7071067811865476 / std::sqrt(2.0), t = 0.8164965809277259 / std::sqrt(2.0),
                 u = 0.408248290463863 / std::sqrt(2.0);
    // Slice 0: internal spins [0, 1] (singlet on the first pair). Slice 1: [1, 1/2].
    EXPECT_DOUBLE_EQ(b.at({0, 1, 0, 0, 0}), -s);
    EXPECT_DOUBLE_EQ(b.at({1, 0, 1, 1, 0}), s);
    // An entry that must vanish in slice 0 while the same edge indices are nonzero in slice 1.
    EXPECT_EQ(b.at({0, 0, 1, 0, 0}), 0.0);
    EXPECT_DOUBLE_EQ(b.at({0, 0, 1, 0, 1}), -t);
    EXPECT_DOUBLE_EQ(b.at({1, 0, 0, 0, 1}), u);
    EXPECT_DOUBLE_EQ(b.at({1, 1, 0, 1, 1}), t);
}

// The first build_canonical_basis_data call computes and stores. compute_canonical_basis_data
// gives an independent computation from the spec alone. The second build must return the stored
// row with exactly equal doubles, not just close ones.
TEST_F(CanonicalBasis, CacheHitReturnsExactlyWhatTheBuildReturned) {
    const std::vector<Edge> edges{in(2), in(1), in(3), out(2)};
    NDArray first = ok(build_canonical_basis_data(edges));
    NDArray built = ok(compute_canonical_basis_data(make_spec(edges)));
    EXPECT_EQ(first.to_row_major(), built.to_row_major());
    NDArray second = ok(build_canonical_basis_data(edges)); // served from the cache
    EXPECT_EQ(second.to_row_major(), first.to_row_major());
}

// Both edge lists share the spins [1/2, 1, 1/2, 1], but only the second is in canonical direction.
// A first request in flipped directions must still store the canonical basis. A later canonical
// request then reads that same row back.
TEST_F(CanonicalBasis, FirstCallWithFlippedDirectionsStoresTheCanonicalBasis) {
    const std::vector<Edge> flipped{out(1), in(2), out(1), in(2)};
    const std::vector<Edge> canonical{in(1), in(2), in(1), out(2)};
    ok(build_canonical_basis_data(flipped));
    NDArray stored = *ok(query_canonical_basis(spins_of(flipped)));
    NDArray fresh = ok(compute_canonical_basis_data(make_spec(canonical)));
    EXPECT_EQ(stored.to_row_major(), fresh.to_row_major());
    EXPECT_EQ(ok(build_canonical_basis_data(canonical)).to_row_major(), fresh.to_row_major());
}

// A spin-0 axis has length 1 and s=0. The phase (-1)^(0-0) is +1 and index 0 maps to 0, so the
// flip leaves every value unchanged.
TEST_F(CanonicalBasis, FlippedSpinZeroEdgeChangesNothing) {
    NDArray a = ok(build_canonical_basis_data({in(0), in(2), out(2)}));
    NDArray b = ok(build_canonical_basis_data({out(0), in(2), out(2)}));
    EXPECT_EQ(a.to_row_major(), b.to_row_major());
}

// The slices are an orthonormal family whatever the directions: each is a normalised fusion
// tree divided by the square root of the last dimension, and a flip is a signed permutation.
struct OrthonormalCase {
    std::string name;
    std::vector<Edge> edges;
    // Expected length of the trailing configuration axis.
    std::size_t om;
};

class Orthonormality : public WithTempCache<::testing::TestWithParam<OrthonormalCase>> {};

// Whether the basis is freshly built or read back from the cache, the slices must be orthonormal
// to within 1e-13.
TEST_P(Orthonormality, GramMatrixIsTheIdentity) {
    const OrthonormalCase &c = GetParam();
    NDArray b = ok(build_canonical_basis_data(c.edges));
    ASSERT_EQ(b.shape().back(), c.om);
    EXPECT_LT(distance_from_identity(gram(b)), 1e-13);
    // The same from the cache.
    EXPECT_LT(distance_from_identity(gram(ok(build_canonical_basis_data(c.edges)))), 1e-13);
}

// Cases mix spin 0, half-integer and integer spins, and all-outgoing edges. The expected counts
// range from 1 for any two- or three-edge case up to 7 for four spin-3/2 edges.
INSTANTIATE_TEST_SUITE_P(
    Cases, Orthonormality,
    ::testing::Values(OrthonormalCase{"TwoSpin3Halves", {in(3), out(3)}, 1},
                      OrthonormalCase{"TwoSpin2BothIncoming", {in(4), in(4)}, 1},
                      OrthonormalCase{"ThreeMixed", {in(2), out(3), in(5)}, 1},
                      OrthonormalCase{"FourHalves", {in(1), in(1), in(1), out(1)}, 2},
                      OrthonormalCase{"FourSpin1AllOutgoing", {out(2), out(2), out(2), out(2)}, 3},
                      OrthonormalCase{"FourMixedSpins", {in(1), out(2), in(3), in(2)}, 2},
                      OrthonormalCase{
                          "SixHalves", {in(1), out(1), in(1), out(1), in(1), out(1)}, 5},
                      OrthonormalCase{"FiveWithSpinZero", {in(2), in(0), out(2), in(1), out(1)}, 2},
                      OrthonormalCase{"FourSpin3", {in(6), in(6), out(6), in(6)}, 7}),
    CaseName{});

// ---------------------------------------------------------------------------------------------
// The references: the production build must give, bit for bit, what the straightforward
// per-configuration build gives (the recursive fusion tree of each configuration, divided by the
// square root of the last dimension), over configurations that enumerate_alpha lists unbounded.

struct ReferenceCase {
    std::string name;
    // Twice-spin values. The test makes every edge incoming except the last, which is outgoing, so
    // each case is in canonical direction.
    std::vector<std::int32_t> spins;
};

// Uses no cache fixture. It only calls compute_canonical_basis_data and
// build_fusion_tree_recursive, neither of which goes through build_canonical_basis_data.
class ReferenceBuild : public ::testing::TestWithParam<ReferenceCase> {};

TEST_P(ReferenceBuild, ProductionBuildIsTheRecursiveTreeBitForBit) {
    std::vector<Edge> edges;
    for (std::size_t i = 0; i < GetParam().spins.size(); ++i)
        edges.push_back(i + 1 < GetParam().spins.size() ? in(GetParam().spins[i])
                                                        : out(GetParam().spins[i]));
    const CGSpec spec = make_spec(edges);
    // The production spec must list the same configurations, in the same order, as
    // enumerate_alpha. Slice index a relies on that order.
    EXPECT_EQ(spec.om_configs(), enumerate_alpha(spins_of(edges)));
    const NDArray basis = ok(compute_canonical_basis_data(spec));
    // The divisor is the square root of the last edge's dimension. For example, the last spin 1/2
    // in FourHalves gives sqrt(2).
    const double r = std::sqrt(static_cast<double>(edges.back().j.dimension()));
    for (std::size_t a = 0; a < spec.om_configs().size(); ++a) {
        const NDArray tree = ok(build_fusion_tree_recursive(edges, spec.om_configs()[a]));
        for_each_index(tree.shape(), [&](const std::vector<std::size_t> &m) {
            std::vector<std::size_t> at = m;
            // The basis has one more axis than the tree: the configuration index, appended last.
            at.push_back(a);
            // Comparing bit patterns is stricter than ==. It rejects -0.0 against 0.0 and any
            // last-bit rounding difference, so the production build must divide exactly tree.at(m)
            // / r.
            ASSERT_EQ(std::bit_cast<std::uint64_t>(basis.at(at)),
                      std::bit_cast<std::uint64_t>(tree.at(m) / r));
        });
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ReferenceBuild,
                         ::testing::Values(ReferenceCase{"FourHalves", {1, 1, 1, 1}},
                                           ReferenceCase{"FourSpin1", {2, 2, 2, 2}},
                                           ReferenceCase{"FourMixed", {1, 2, 3, 2}},
                                           ReferenceCase{"FourSpin5", {10, 10, 10, 10}},
                                           ReferenceCase{"FiveMixed", {3, 1, 2, 2, 4}},
                                           ReferenceCase{"FiveWithSpinZero", {2, 0, 2, 1, 1}},
                                           ReferenceCase{"SixHalves", {1, 1, 1, 1, 1, 1}},
                                           ReferenceCase{"SixMixed", {4, 3, 5, 2, 2, 4}},
                                           ReferenceCase{"SevenMixed", {5, 4, 7, 2, 1, 3, 2}},
                                           ReferenceCase{"EightSpin1", {2, 2, 2, 2, 2, 2, 2, 2}}),
                         CaseName{});

// ---------------------------------------------------------------------------------------------
// The direction phase itself.

// B'[..., k, ...] = (-1)^(s - k) B[..., s - k, ...] on `axis`, by plain indexing.
NDArray reference_flip(const NDArray &b, std::size_t axis, std::size_t s) {
    // This is the independent reference: each output element is read from its mirrored position on
    // axis. It requires shape[axis] == s + 1 so that s - k stays in range.
    NDArray out(b.shape());
    for_each_index(b.shape(), [&](const std::vector<std::size_t> &idx) {
        std::vector<std::size_t> src = idx;
        src[axis] = s - idx[axis];
        // For s=2, index 0 gets +B[2], index 1 gets -B[1] and index 2 gets +B[0].
        out.at(idx) = ((s - idx[axis]) % 2 == 0 ? 1.0 : -1.0) * b.at(src);
    });
    return out;
}

// Values 1, 2, 3, ... in for_each_index order make every element distinct and nonzero. Any
// misplaced element or wrong sign therefore changes the result.
NDArray counting_array(const NDArray::Shape &shape) {
    NDArray a(shape);
    double v = 1.0;
    for_each_index(shape, [&](const std::vector<std::size_t> &idx) { a.at(idx) = v++; });
    return a;
}

// The flip must follow the index formula for contiguous input and also for views with reversed or
// permuted axes. The inputs are unchanged after flipping.
TEST(InvertEdgeDirection, MatchesTheIndexFormulaOnContiguousAndStridedInput) {
    const NDArray base = counting_array({3, 4, 2, 5});
    const std::vector<std::size_t> order{2, 0, 3, 1};
    const std::vector<NDArray> inputs{
        base,
        base.reversed_axis(1), // negative stride
        base.permuted(order),  // relabelled axes, shape [2, 3, 5, 4]
        base.reversed_axis(3).permuted(order).reversed_axis(0),
    };
    for (std::size_t n = 0; n < inputs.size(); ++n) {
        const NDArray &input = inputs[n];
        const std::vector<double> before = input.to_row_major();
        for (std::size_t axis = 0; axis < input.rank(); ++axis) {
            // The spin argument must match the axis length, which is 2j+1. Here s = length - 1.
            const std::size_t s = input.shape()[axis] - 1;
            NDArray flipped =
                invert_edge_direction_full_basis(input, axis, static_cast<std::int32_t>(s));
            EXPECT_EQ(flipped.to_row_major(), reference_flip(input, axis, s).to_row_major())
                << "input " << n << ", axis " << axis;
        }
        // Flipping returns a new array and must not write through to a view's data.
        EXPECT_EQ(input.to_row_major(), before) << "input " << n << " was modified";
    }
}

// Applying the formula twice gives (-1)^(s-k) * (-1)^(s-(s-k)) = (-1)^s on every element. On shape
// [2, 3, 4] that is -1, +1 and -1 for axes 0, 1 and 2.
TEST(InvertEdgeDirection, FlippingTwiceGivesTheFrobeniusSchurSign) {
    const NDArray base = counting_array({2, 3, 4});
    for (std::size_t axis = 0; axis < 3; ++axis) {
        const auto s = static_cast<std::int32_t>(base.shape()[axis] - 1);
        NDArray twice = invert_edge_direction_full_basis(
            invert_edge_direction_full_basis(base, axis, s), axis, s);
        EXPECT_EQ(twice.to_row_major(), multiplied(base, s % 2 == 0 ? 1.0 : -1.0).to_row_major());
    }
}

// Writing into the input after the flip must leave the result unchanged. This shows the result
// shares no storage with its input.
TEST(InvertEdgeDirection, ResultOwnsItsBuffer) {
    NDArray input = counting_array({2, 2});
    NDArray flipped = invert_edge_direction_full_basis(input, 0, 1);
    const std::vector<double> before = flipped.to_row_major();
    input.at({0, 0}) = 99.0;
    EXPECT_EQ(flipped.to_row_major(), before);
}

// An axis of length 3 needs s=2, so both s=1 and s=3 throw. Axis 2 is out of range for a rank-2
// array.
TEST(InvertEdgeDirection, AxisLengthThatDisagreesWithTheSpinIsAnInvariantViolation) {
    const NDArray base = counting_array({2, 3});
    EXPECT_THROW(invert_edge_direction_full_basis(base, 1, 1), AssertionFailure);
    EXPECT_THROW(invert_edge_direction_full_basis(base, 1, 3), AssertionFailure);
    EXPECT_THROW(invert_edge_direction_full_basis(base, 2, 1), AssertionFailure);
}

// ---------------------------------------------------------------------------------------------
// Rows that this system did not write.

struct ForeignRowCase {
    std::string name;
    std::vector<Edge> edges;
    NDArray::Shape stored_shape;
    // The message must name this expected shape: edge axes of length arg + 1, followed by the
    // configuration count.
    std::string expected; ///< the expected-shape part of the message
};

class ForeignRow : public WithTempCache<::testing::TestWithParam<ForeignRowCase>> {};

// store_canonical_basis writes any array under the spins key. This stands in for a row this system
// did not write. The build must check the stored shape against the spins and refuse with
// CacheError.
TEST_P(ForeignRow, ShapeThatDoesNotFitTheSpinsIsACacheError) {
    const ForeignRowCase &c = GetParam();
    const std::vector<Spin> spins = spins_of(c.edges);
    ASSERT_TRUE(store_canonical_basis(spins, counting_array(c.stored_shape)).has_value());
    auto r = build_canonical_basis_data(c.edges);
    EXPECT_EQ(error_kind(r), ErrorKind::CacheError);
    // Formats the stored shape as "[a, b, ...]" to match the message.
    std::string shape = "[";
    for (std::size_t i = 0; i < c.stored_shape.size(); ++i)
        shape += (i ? ", " : "") + std::to_string(c.stored_shape[i]);
    shape += "]";
    EXPECT_EQ(error_text(r),
              "Cache error: Stored basis does not match its key: the row for spins " +
                  quoted_spin_list(spins) + " holds an array of shape " + shape + ", expected " +
                  c.expected);
    // The row is left alone: the next request fails the same way.
    EXPECT_EQ(error_text(build_canonical_basis_data(c.edges)), error_text(r));
}

// EmptyArray stores shape [0] and WrongOMLength stores a trailing axis of 3 where 2 configurations
// exist. SpinsWithoutConfiguration has no valid shape at all, so the message quotes the spin error
// in place of an expected shape.
INSTANTIATE_TEST_SUITE_P(
    Cases, ForeignRow,
    ::testing::Values(
        ForeignRowCase{"TooFewAxes", {in(2), in(2), out(2)}, {3, 3, 3}, "[3, 3, 3, 1]"},
        ForeignRowCase{"TooManyAxes", {in(1), out(1)}, {2, 2, 1, 1}, "[2, 2, 1]"},
        ForeignRowCase{"ShortEdgeAxis", {in(2), in(2), out(2)}, {3, 2, 3, 1}, "[3, 3, 3, 1]"},
        ForeignRowCase{"LongEdgeAxis", {in(1), out(1)}, {2, 5, 1}, "[2, 2, 1]"},
        ForeignRowCase{
            "WrongOMLength", {in(1), in(1), in(1), out(1)}, {2, 2, 2, 2, 3}, "[2, 2, 2, 2, 2]"},
        ForeignRowCase{"EmptyArray", {in(1), out(1)}, {0}, "[2, 2, 1]"},
        ForeignRowCase{"SpinsWithoutConfiguration",
                       {in(1), in(1), out(1)},
                       {2, 2, 2, 1},
                       "none, as the spins have no basis (Edge spins [\"1/2\", \"1/2\", "
                       "\"1/2\"] do not satisfy SU(2) angular momentum conservation. Cannot "
                       "construct valid fusion tree coupling to j=0. Common causes: an odd "
                       "number of half-integer spins or incompatible spin values.)"}),
    CaseName{});

// The stored row passes the check on shape alone. Its counting values, which are not a basis, are
// returned unchanged for canonical directions.
TEST_F(CanonicalBasis, ForeignRowOfTheRightShapeIsUsedAsStored) {
    const std::vector<Edge> edges{in(1), in(1), out(2)};
    const NDArray foreign = counting_array({2, 2, 3, 1});
    ASSERT_TRUE(store_canonical_basis(spins_of(edges), foreign).has_value());
    EXPECT_EQ(ok(build_canonical_basis_data(edges)).to_row_major(), foreign.to_row_major());
}

} // namespace
