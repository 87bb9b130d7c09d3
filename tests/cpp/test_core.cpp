// Core internals: error texts, value types, the triangle rule, the OM enumeration, CGSpec and
// conjugation.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "builders/dualize/dualize.hpp"
#include "builders/om_basis/om_basis.hpp"
#include "core/cgspec.hpp"
#include "core/values.hpp"
#include "error/error.hpp"
#include "primitives/triangle/triangle.hpp"

using namespace zelqua;

namespace zelqua {
// Readable failure output for errors compared with EXPECT_EQ.
void PrintTo(const ZelquaError &e, std::ostream *os) { *os << e.to_string(); }
} // namespace zelqua

namespace {

/// Test names from the `name` field of a case.
struct CaseName {
    // Google Test builds each instance's name suffix from the case's `name` field, so every table
    // that passes CaseName must give non-empty, unique names made of letters, digits and
    // underscores only.
    template <class P> std::string operator()(const ::testing::TestParamInfo<P> &i) const {
        return i.param.name;
    }
};

// Takes the doubled spin, so S(3) is spin 3/2. It goes through Spin::unchecked, which throws
// AssertionFailure for negative input instead of returning an error, so a mistyped negative
// literal in a test fails loudly.
Spin S(std::int32_t d) { return Spin::unchecked(d); }

// Turns a list of doubled spins into Spin values in the same order, so test tables can be written
// as plain integers.
std::vector<Spin> spins_of(const std::vector<std::int32_t> &ds) {
    std::vector<Spin> out;
    for (auto d : ds) out.push_back(S(d));
    return out;
}

// The inverse of spins_of: reads each Spin back as its doubled integer, so results can be compared
// against integer tables with EXPECT_EQ.
std::vector<std::int32_t> doubled(const std::vector<Spin> &spins) {
    std::vector<std::int32_t> out;
    for (Spin s : spins) out.push_back(s.twice());
    return out;
}

// Applies the Spin-level overload to every configuration and keeps the order of the list, so an
// enumeration result becomes a nested integer table.
std::vector<std::vector<std::int32_t>> doubled(const std::vector<OMConfig> &configs) {
    std::vector<std::vector<std::int32_t>> out;
    for (const auto &c : configs) out.push_back(doubled(c));
    return out;
}

// Builds one incoming edge per doubled spin. Direction has no effect on the configurations, so
// most configuration tests use this helper.
std::vector<Edge> incoming_edges(const std::vector<std::int32_t> &ds) {
    std::vector<Edge> out;
    for (auto d : ds) out.push_back(Edge::incoming(S(d)));
    return out;
}

/// Edges from (doubled spin, sign) pairs.
std::vector<Edge> edges_of(const std::vector<std::pair<std::int32_t, int>> &list) {
    std::vector<Edge> out;
    // Any positive sign gives an incoming edge. Zero or a negative sign gives an outgoing one, so
    // the tables write +1 and -1.
    for (auto [d, sgn] : list) out.push_back(sgn > 0 ? Edge::incoming(S(d)) : Edge::outgoing(S(d)));
    return out;
}

// Reads the direction of each edge as +1 for incoming and -1 for outgoing via sign(), in edge
// order, for comparison with the expected sign tables.
std::vector<std::int32_t> signs_of(const CGSpec &spec) {
    std::vector<std::int32_t> out;
    for (const Edge &e : spec.edges()) out.push_back(sign(e.dir));
    return out;
}

// Turns a failed from_edges into a std::runtime_error carrying the error text. A bad fixture then
// aborts the test with a readable message rather than dereferencing an empty result.
CGSpec spec_or_die(std::vector<Edge> edges) {
    auto r = CGSpec::from_edges(std::move(edges));
    if (!r) throw std::runtime_error("from_edges failed: " + r.error().to_string());
    return *std::move(r);
}

/// The plain, unpruned depth-first walk over the triangle series, written from the definition
/// of an OM configuration; the production walk must give exactly this list.
std::vector<std::vector<std::int32_t>> reference_walk(const std::vector<std::int32_t> &s) {
    // Fewer than three spins give a single empty configuration with no coupling check at all. This
    // matches the Empty and TwoUnequal cases of the enumeration table.
    const std::size_t n = s.size();
    if (n <= 2) return {{}};
    // All doubled couplings of a and b, from |a-b| to a+b in steps of 2. For example, a=2 and b=2
    // give 0, 2, 4. The list is never empty.
    auto series = [](std::int32_t a, std::int32_t b) {
        std::vector<std::int32_t> out;
        for (std::int32_t c = a > b ? a - b : b - a; c <= a + b; c += 2) out.push_back(c);
        return out;
    };
    std::vector<std::vector<std::int32_t>> out;
    std::vector<std::int32_t> path;
    // `path` holds the internal spins chosen so far. path[0] couples s[0] with s[1], and each
    // further entry couples the previous entry with the next edge spin. A finished path therefore
    // has n-2 entries.
    std::function<void(std::size_t)> walk = [&](std::size_t next) {
        // `next` is the index of the edge spin to couple into the last internal spin.
        if (next == n - 1) {
            // The last edge must bring the running spin to 0. That is possible only when
            // path.back() equals s[n-1], and then 0 appears once in the series. So every kept
            // configuration ends with the last edge spin. For {1,1,1,1}, the path {2,3} is dropped
            // because series(3,1) is {2,4}.
            for (auto c : series(path.back(), s[n - 1]))
                if (c == 0) out.push_back(path);
            return;
        }
        // Every coupling is tried, with no pruning. The walk is exponential, so it is only run on
        // the small inputs of the exhaustive test.
        for (auto c : series(path.back(), s[next])) {
            path.push_back(c);
            walk(next + 1);
            path.pop_back();
        }
    };
    // The starting choices come in ascending order, and each level also iterates in ascending
    // order. The output is therefore already in lexicographic order. For {1,1,1,1}, this gives
    // {{0,1},{2,1}}.
    for (auto a1 : series(s[0], s[1])) {
        path = {a1};
        walk(2);
    }
    return out;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// ZelquaError text forms

struct ErrorTextCase {
    // Case label used by CaseName as the test name suffix.
    const char *name;
    // The error value under test, built with one of the ZelquaError factory functions.
    ZelquaError error;
    ErrorKind kind;
    // Exact expected output of to_string(), compared character for character.
    const char *text;
};

class ErrorText : public ::testing::TestWithParam<ErrorTextCase> {};

TEST_P(ErrorText, DisplayForm) {
    const auto &c = GetParam();
    // The factory must set the kind matching its name, not just produce the right text.
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.to_string(), c.text);
}

// One case per kind, plus extremes: INT32_MIN must print without overflow, UINT64_MAX must print
// in full, and an empty text leaves only the prefix. The braces in "something {} odd" show that
// payload text is printed as given and not treated as a format string.
INSTANTIATE_TEST_SUITE_P(
    AllKinds, ErrorText,
    ::testing::Values(
        ErrorTextCase{"InvalidSpin", ZelquaError::invalid_spin(-2), ErrorKind::InvalidSpin,
                      "Invalid spin quantum number: -2"},
        ErrorTextCase{"InvalidSpinMin",
                      ZelquaError::invalid_spin(std::numeric_limits<std::int32_t>::min()),
                      ErrorKind::InvalidSpin, "Invalid spin quantum number: -2147483648"},
        ErrorTextCase{"Triangle", ZelquaError::triangle_violation(1, 2, -7),
                      ErrorKind::TriangleViolation,
                      "Triangle inequality violated: j1=1, j2=2, j3=-7"},
        ErrorTextCase{"MagneticNumber", ZelquaError::invalid_magnetic_number(1, 3),
                      ErrorKind::InvalidMagneticNumber,
                      "Magnetic number 3 out of range for spin J=1"},
        ErrorTextCase{"InvalidContraction", ZelquaError::invalid_contraction("bad pair"),
                      ErrorKind::InvalidContraction, "Invalid contraction: bad pair"},
        ErrorTextCase{"EdgeNotFound", ZelquaError::edge_not_found("e{3}"), ErrorKind::EdgeNotFound,
                      "Edge ID not found: e{3}"},
        ErrorTextCase{"IncompatibleEdges", ZelquaError::incompatible_edges(1, 2),
                      ErrorKind::IncompatibleEdges,
                      "Incompatible edge spins for contraction: J1=1, J2=2"},
        ErrorTextCase{"InvalidCGTSpec", ZelquaError::invalid_cgt_spec("something {} odd"),
                      ErrorKind::InvalidCGTSpec, "Invalid CG specification: something {} odd"},
        ErrorTextCase{"InvalidCGTSpecEmpty", ZelquaError::invalid_cgt_spec(""),
                      ErrorKind::InvalidCGTSpec, "Invalid CG specification: "},
        ErrorTextCase{"DimensionMismatch", ZelquaError::dimension_mismatch("[2, 3]", "[3, 2]"),
                      ErrorKind::DimensionMismatch,
                      "Tensor shape mismatch: expected [2, 3], got [3, 2]"},
        ErrorTextCase{"IndexOutOfBounds", ZelquaError::index_out_of_bounds(5, 3),
                      ErrorKind::IndexOutOfBounds,
                      "Edge index 5 out of bounds (number of edges: 3)"},
        ErrorTextCase{"IndexOutOfBoundsMax",
                      ZelquaError::index_out_of_bounds(18446744073709551615ULL, 0),
                      ErrorKind::IndexOutOfBounds,
                      "Edge index 18446744073709551615 out of bounds (number of edges: 0)"},
        ErrorTextCase{"CacheError", ZelquaError::cache_error("disk I/O error"),
                      ErrorKind::CacheError, "Cache error: disk I/O error"}),
    CaseName());

// Pins each ErrorKind to its numeric position 0 to 9. Reordering or inserting an enumerator
// changes these values and fails here.
TEST(ErrorKinds, DeclarationOrderIsStable) {
    EXPECT_EQ(static_cast<int>(ErrorKind::InvalidSpin), 0);
    EXPECT_EQ(static_cast<int>(ErrorKind::TriangleViolation), 1);
    EXPECT_EQ(static_cast<int>(ErrorKind::InvalidMagneticNumber), 2);
    EXPECT_EQ(static_cast<int>(ErrorKind::InvalidContraction), 3);
    EXPECT_EQ(static_cast<int>(ErrorKind::EdgeNotFound), 4);
    EXPECT_EQ(static_cast<int>(ErrorKind::IncompatibleEdges), 5);
    EXPECT_EQ(static_cast<int>(ErrorKind::InvalidCGTSpec), 6);
    EXPECT_EQ(static_cast<int>(ErrorKind::DimensionMismatch), 7);
    EXPECT_EQ(static_cast<int>(ErrorKind::IndexOutOfBounds), 8);
    EXPECT_EQ(static_cast<int>(ErrorKind::CacheError), 9);
}

// Payload accessors are shared by shape: int0/int1 for the two integers, index/count for the
// bounds error, text/text2 for the two strings.
TEST(ErrorKinds, FieldsAreInspectable) {
    auto mag = ZelquaError::invalid_magnetic_number(4, -6);
    EXPECT_EQ(mag.int0(), 4);
    EXPECT_EQ(mag.int1(), -6);
    auto oob = ZelquaError::index_out_of_bounds(9, 2);
    EXPECT_EQ(oob.index(), 9u);
    EXPECT_EQ(oob.count(), 2u);
    auto dim = ZelquaError::dimension_mismatch("a", "b");
    EXPECT_EQ(dim.text(), "a");
    EXPECT_EQ(dim.text2(), "b");
    // Same kind, different payload: not equal.
    EXPECT_NE(ZelquaError::invalid_spin(-1), ZelquaError::invalid_spin(-2));
    // Equal payload text under different kinds must also compare unequal, so equality covers the
    // kind as well as the payload.
    EXPECT_NE(ZelquaError::invalid_contraction("x"), ZelquaError::cache_error("x"));
}

// ---------------------------------------------------------------------------------------------
// Spin

struct SpinCase {
    // Doubled spin, 2j, as passed to from_doubled.
    std::int32_t doubled;
    // Integer spins print as d/2 and half-integers as the fraction "d/2". For example, 4 prints
    // "2" and 5 prints "5/2".
    const char *text;
    // d/2 as a double. Every value in the table is an exact binary fraction, so the exact
    // EXPECT_EQ is sound.
    double value;
    // 2j+1, that is, doubled plus one. It is 64-bit, so doubled 2147483647 gives 2147483648
    // without wrapping.
    std::uint64_t dimension;
    bool integer;
};

class SpinValues : public ::testing::TestWithParam<SpinCase> {};

TEST_P(SpinValues, Members) {
    const auto &c = GetParam();
    // Uses the checked constructor, which returns an expected-like result. Only non-negative
    // values are in this table.
    auto r = Spin::from_doubled(c.doubled);
    ASSERT_TRUE(r.has_value());
    Spin s = *r;
    EXPECT_EQ(s.twice(), c.doubled);
    EXPECT_EQ(s.to_string(), c.text);
    EXPECT_EQ(s.value(), c.value);
    EXPECT_EQ(s.dimension(), c.dimension);
    EXPECT_EQ(s.is_integer(), c.integer);
    // Integer and half-integer are exact complements, decided by the parity of the doubled value.
    EXPECT_EQ(s.is_half_integer(), !c.integer);
}

// Runs up to INT32_MAX to check that value, text and dimension stay exact at the top of the 32-bit
// range.
INSTANTIATE_TEST_SUITE_P(
    Table, SpinValues,
    ::testing::Values(SpinCase{0, "0", 0.0, 1, true}, SpinCase{1, "1/2", 0.5, 2, false},
                      SpinCase{2, "1", 1.0, 3, true}, SpinCase{3, "3/2", 1.5, 4, false},
                      SpinCase{4, "2", 2.0, 5, true}, SpinCase{5, "5/2", 2.5, 6, false},
                      SpinCase{7, "7/2", 3.5, 8, false}, SpinCase{20, "10", 10.0, 21, true},
                      SpinCase{2147483646, "1073741823", 1073741823.0, 2147483647ULL, true},
                      SpinCase{2147483647, "2147483647/2", 1073741823.5, 2147483648ULL, false}));

// The error must carry the rejected doubled value itself, INT32_MIN included, not a clamped or
// absolute value.
TEST(Spin, NegativeValuesAreRejectedWithTheValue) {
    for (std::int32_t bad : {-1, -2, std::numeric_limits<std::int32_t>::min()}) {
        auto r = Spin::from_doubled(bad);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), ZelquaError::invalid_spin(bad));
    }
}

// unchecked enforces non-negativity by throwing AssertionFailure, unlike from_doubled, which
// returns an error.
TEST(Spin, UncheckedRefusesNegativeAsAssertion) {
    EXPECT_THROW(Spin::unchecked(-1), AssertionFailure);
}

// Comparison is by doubled value, so S(1), spin 1/2, sorts before S(3), spin 3/2.
TEST(Spin, OrderFollowsDoubledValue) {
    EXPECT_EQ(S(3), S(3));
    EXPECT_NE(S(3), S(1));
    EXPECT_LT(S(1), S(3));
    EXPECT_FALSE(S(3) < S(3));
    EXPECT_GT(S(2147483647), S(0));
}

// ---------------------------------------------------------------------------------------------
// Direction and Edge

TEST(Direction, SignFlipAndNames) {
    // Incoming maps to +1 and Outgoing to -1, and flip is its own inverse. The conjugation tests
    // rely on this to negate sign tables.
    EXPECT_EQ(sign(Direction::Incoming), 1);
    EXPECT_EQ(sign(Direction::Outgoing), -1);
    EXPECT_EQ(flip(Direction::Incoming), Direction::Outgoing);
    EXPECT_EQ(flip(Direction::Outgoing), Direction::Incoming);
    for (Direction d : {Direction::Incoming, Direction::Outgoing}) {
        EXPECT_EQ(sign(flip(d)), -sign(d));
        EXPECT_EQ(flip(flip(d)), d);
    }
    EXPECT_STREQ(direction_name(Direction::Incoming), "incoming");
    EXPECT_STREQ(direction_name(Direction::Outgoing), "outgoing");
    // The positions fed into Edge hashes.
    EXPECT_EQ(static_cast<int>(Direction::Incoming), 0);
    EXPECT_EQ(static_cast<int>(Direction::Outgoing), 1);
    // Direction must stay one byte, alongside its fixed enumerator values.
    EXPECT_EQ(sizeof(Direction), 1u);
}

TEST(Direction, FromSign) {
    // Only +1 and -1 convert. The result is expected-like, so value() is used directly on the
    // accepted inputs.
    EXPECT_EQ(direction_from_sign(1).value(), Direction::Incoming);
    EXPECT_EQ(direction_from_sign(-1).value(), Direction::Outgoing);
    // Zero, other magnitudes and both 32-bit extremes must be refused. Each refusal reports the
    // sign in the InvalidCGTSpec text.
    for (std::int32_t bad : {0, 2, -2, std::numeric_limits<std::int32_t>::max(),
                             std::numeric_limits<std::int32_t>::min()}) {
        auto r = direction_from_sign(bad);
        ASSERT_FALSE(r.has_value()) << bad;
        EXPECT_EQ(r.error().kind(), ErrorKind::InvalidCGTSpec);
        EXPECT_EQ(r.error().text(), "Invalid direction sign: " + std::to_string(bad));
    }
    // The message is nested: the direction text becomes the payload of the "Invalid CG
    // specification: " prefix.
    EXPECT_EQ(direction_from_sign(0).error().to_string(),
              "Invalid CG specification: Invalid direction sign: 0");
}

// Edge equality compares both the spin j and the direction dir. Changing either one makes edges
// unequal.
TEST(Edge, ConstructionAndEquality) {
    Edge in = Edge::incoming(S(1));
    Edge out = Edge::outgoing(S(1));
    EXPECT_TRUE(in.is_incoming());
    EXPECT_FALSE(in.is_outgoing());
    EXPECT_TRUE(out.is_outgoing());
    EXPECT_FALSE(out.is_incoming());
    EXPECT_EQ(in.j, S(1));
    EXPECT_EQ(out.dir, Direction::Outgoing);
    EXPECT_NE(in, out);
    // An edge built from a checked Spin equals one built through S, so the two constructors give
    // the same Spin.
    EXPECT_EQ(in, Edge::incoming(Spin::from_doubled(1).value()));
    EXPECT_NE(in, Edge::incoming(S(3)));
}

// ---------------------------------------------------------------------------------------------
// Contraction

TEST(Contraction, ListsAreKeptAsGiven) {
    // create stores both axis lists exactly as given, with repeats, order and the full 64-bit
    // range kept. No bounds check is made against any tensor here.
    auto c = Contraction::create({3, 1, 3}, {0, 0, 18446744073709551615ULL});
    EXPECT_EQ(c.axes_a(), (std::vector<std::uint64_t>{3, 1, 3}));
    EXPECT_EQ(c.axes_b(), (std::vector<std::uint64_t>{0, 0, 18446744073709551615ULL}));
    EXPECT_EQ(Contraction::create({}, {}), Contraction::create({}, {}));
    // Equality is element by element and order-sensitive on each list: swapping entries within
    // either list makes Contraction values unequal.
    EXPECT_NE(Contraction::create({1, 0}, {2, 3}), Contraction::create({0, 1}, {2, 3}));
    EXPECT_NE(Contraction::create({0, 1}, {2, 3}), Contraction::create({0, 1}, {3, 2}));
    EXPECT_EQ(Contraction::create({0, 1}, {2, 3}), Contraction::create({0, 1}, {2, 3}));
}

struct UnequalCase {
    // Axis lists of differing length. Both constructors must refuse them.
    std::vector<std::uint64_t> a, b;
    // Exact AssertionFailure::what() text expected from create.
    const char *what;
};

class ContractionUnequal : public ::testing::TestWithParam<UnequalCase> {};

TEST_P(ContractionUnequal, FromAxesRefusesAndCreateAsserts) {
    const auto &c = GetParam();
    // from_axes reports the mismatch as an InvalidContraction error, giving the two lengths in
    // a-then-b order.
    const auto checked = Contraction::from_axes(c.a, c.b);
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().kind(), ErrorKind::InvalidContraction);
    EXPECT_EQ(checked.error().text(), "axes_a and axes_b must have the same length, got " +
                                          std::to_string(c.a.size()) + " and " +
                                          std::to_string(c.b.size()));
    // try/catch rather than EXPECT_THROW, so the assertion message can be compared exactly. An
    // exception of any other type escapes, and Google Test reports it as a failure.
    try {
        (void)Contraction::create(c.a, c.b);
        FAIL() << "no assertion";
    } catch (const AssertionFailure &e) {
        EXPECT_STREQ(e.what(), c.what);
    }
}

// The message lists left (length of axes_a) and right (length of axes_b). "left:" is indented by
// two spaces and "right:" by one, so that the colons line up.
INSTANTIATE_TEST_SUITE_P(
    Table, ContractionUnequal,
    ::testing::Values(
        UnequalCase{{0, 1},
                    {2},
                    "assertion `left == right` failed: Contraction axes must have same length\n"
                    "  left: 2\n right: 1"},
        UnequalCase{{0},
                    {0, 1},
                    "assertion `left == right` failed: Contraction axes must have same length\n"
                    "  left: 1\n right: 2"},
        UnequalCase{{},
                    {7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7},
                    "assertion `left == right` failed: Contraction axes must have same length\n"
                    "  left: 0\n right: 12"}));

// ---------------------------------------------------------------------------------------------
// Triangle rule

struct TriangleCase {
    // Doubled spins a and b, and the expected doubled couplings in ascending order.
    std::int32_t a, b;
    std::vector<std::int32_t> expected;
};

class Triangle : public ::testing::TestWithParam<TriangleCase> {};

TEST_P(Triangle, Series) {
    const auto &c = GetParam();
    // allowed_triangle gives |a-b| to a+b in steps of 2, as Spin values. For example, 4 and 2 give
    // 2, 4, 6, meaning spins 1, 2, 3.
    EXPECT_EQ(doubled(allowed_triangle(S(c.a), S(c.b))), c.expected);
    // Symmetric in its arguments.
    EXPECT_EQ(doubled(allowed_triangle(S(c.b), S(c.a))), c.expected);
}

// The last two cases sit near INT32_MAX. 2147483644 plus 1 gives 2147483645, which still fits, so
// the series must not overflow there.
INSTANTIATE_TEST_SUITE_P(Table, Triangle,
                         ::testing::Values(TriangleCase{1, 1, {0, 2}}, TriangleCase{2, 1, {1, 3}},
                                           TriangleCase{4, 2, {2, 4, 6}}, TriangleCase{0, 3, {3}},
                                           TriangleCase{0, 0, {0}}, TriangleCase{7, 0, {7}},
                                           TriangleCase{3, 3, {0, 2, 4, 6}},
                                           TriangleCase{5, 2, {3, 5, 7}},
                                           TriangleCase{1073741822, 1, {1073741821, 1073741823}},
                                           TriangleCase{2147483644, 1, {2147483643, 2147483645}}));

// Exhaustive over doubled spins 0 to 12. The series has min(a,b)+1 entries, runs from |a-b| to
// a+b, and rises by exactly 2 each step. For example, a=3 and b=3 give 0, 2, 4, 6: four entries.
TEST(Triangle, LengthIsSmallerSpinPlusOne) {
    for (std::int32_t a = 0; a <= 12; ++a)
        for (std::int32_t b = 0; b <= 12; ++b) {
            auto series = doubled(allowed_triangle(S(a), S(b)));
            ASSERT_EQ(series.size(), static_cast<std::size_t>(std::min(a, b) + 1)) << a << "," << b;
            EXPECT_EQ(series.front(), std::abs(a - b));
            EXPECT_EQ(series.back(), a + b);
            for (std::size_t i = 1; i < series.size(); ++i) EXPECT_EQ(series[i] - series[i - 1], 2);
        }
}

// ---------------------------------------------------------------------------------------------
// OM enumeration

struct EnumCase {
    // Test name suffix.
    const char *name;
    // Doubled edge spins in order.
    std::vector<std::int32_t> spins;
    // Expected configurations: each inner list holds the internal doubled spins, and the outer
    // list is in enumeration order.
    std::vector<std::vector<std::int32_t>> expected;
};

class Enumerate : public ::testing::TestWithParam<EnumCase> {};

TEST_P(Enumerate, WorkedExamples) {
    const auto &c = GetParam();
    // enumerate_alpha must match the table exactly, including the order of the configurations.
    EXPECT_EQ(doubled(enumerate_alpha(spins_of(c.spins))), c.expected);
}

// {{}} and {} differ. Fewer than three spins always give one empty configuration, even for spins
// that cannot couple, such as {1,2}. Three or more spins with no way to reach 0 give an empty
// list. For SpinZeroLast {2,2,0}, the first coupling must equal the last spin 0, so only {0} is
// left.
INSTANTIATE_TEST_SUITE_P(
    Table, Enumerate,
    ::testing::Values(
        EnumCase{"Empty", {}, {{}}}, EnumCase{"OneHalf", {1}, {{}}}, EnumCase{"One5", {5}, {{}}},
        EnumCase{"TwoUnequal", {1, 2}, {{}}}, EnumCase{"TwoOddTotal", {1, 0}, {{}}},
        EnumCase{"HalfHalfOne", {1, 1, 2}, {{2}}}, EnumCase{"ThreeHalves", {1, 1, 1}, {}},
        EnumCase{"ThreeOnes", {2, 2, 2}, {{2}}}, EnumCase{"ThreeNoTriangle", {2, 2, 6}, {}},
        EnumCase{"FourHalves", {1, 1, 1, 1}, {{0, 1}, {2, 1}}},
        EnumCase{"FourOnes", {2, 2, 2, 2}, {{0, 2}, {2, 2}, {4, 2}}},
        EnumCase{"SpinZeroMiddle", {2, 0, 2}, {{2}}}, EnumCase{"SpinZeroFirst", {0, 2, 2}, {{2}}},
        EnumCase{"SpinZeroLast", {2, 2, 0}, {{0}}}, EnumCase{"AllZero", {0, 0, 0, 0}, {{0, 0}}},
        EnumCase{"SpinZeroInside", {1, 0, 1, 2, 2}, {{1, 0, 2}, {1, 2, 2}}},
        EnumCase{"FiveHalves", {1, 1, 1, 1, 1}, {}}, EnumCase{"OddHalfInts", {1, 2, 2}, {}},
        EnumCase{"SixHalves",
                 {1, 1, 1, 1, 1, 1},
                 {{0, 1, 0, 1}, {0, 1, 2, 1}, {2, 1, 0, 1}, {2, 1, 2, 1}, {2, 3, 2, 1}}},
        EnumCase{"Mixed", {3, 1, 2, 2}, {{2, 2}, {4, 2}}}),
    CaseName());

// Compares the enumerator with reference_walk on every list of 3 to 5 doubled spins from 0 to 4.
TEST(Enumerate, MatchesPlainWalkOnEverySmallSpinList) {
    // Every list of 3 to 5 spins from 0 to 4 (doubled): the production walk must give exactly
    // the configurations of the plain walk, in the same order, and in ascending order.
    std::vector<std::int32_t> s;
    // `checked` counts lists tried. `nonempty` counts lists with at least one configuration.
    std::size_t checked = 0, nonempty = 0;
    // Recursively fills `s` with every sequence of values 0 to 4 up to length `len`, and tests
    // each full sequence.
    std::function<void(std::size_t)> each = [&](std::size_t len) {
        if (s.size() == len) {
            auto got = doubled(enumerate_alpha(spins_of(s)));
            auto want = reference_walk(s);
            ASSERT_EQ(got, want) << ::testing::PrintToString(s);
            // The comparison is lexicographic vector comparison and strict, so the list must also
            // be free of duplicates.
            for (std::size_t i = 1; i < got.size(); ++i) ASSERT_LT(got[i - 1], got[i]);
            for (const auto &cfg : got) {
                ASSERT_EQ(cfg.size(), len - 2);
                // A configuration must couple back to the last edge spin to reach 0, so its final
                // entry equals that spin.
                ASSERT_EQ(cfg.back(), s.back());
            }
            // Counts odd doubled spins, that is, half-integer spins. An odd count can never couple
            // to 0, so the enumeration must be empty.
            std::int32_t odd = 0;
            for (auto v : s) odd += v % 2;
            if (odd % 2 == 1) {
                ASSERT_TRUE(got.empty()) << ::testing::PrintToString(s);
            }
            ++checked;
            // Requires more than 1000 non-empty results at the end, so the match cannot pass only
            // on empty cases.
            nonempty += !got.empty();
            return;
        }
        for (std::int32_t v = 0; v <= 4; ++v) {
            s.push_back(v);
            each(len);
            s.pop_back();
        }
    };
    // 5^3 + 5^4 + 5^5 = 125 + 625 + 3125 = 3875 lists. This is checked below to confirm every
    // sequence was visited.
    for (std::size_t len = 3; len <= 5; ++len) each(len);
    EXPECT_EQ(checked, 125u + 625u + 3125u);
    EXPECT_GT(nonempty, 1000u);
}

TEST(Enumerate, LongChainOfSpinOneHalfEdgesCountsCatalan) {
    // 2k spin-1/2 edges have Catalan(k) configurations.
    const std::size_t catalan[] = {1, 1, 2, 5, 14, 42, 132, 429, 1430, 4862, 16796};
    for (std::size_t k = 2; k <= 10; ++k) {
        auto got = enumerate_alpha(spins_of(std::vector<std::int32_t>(2 * k, 1)));
        EXPECT_EQ(got.size(), catalan[k]) << k;
    }
}

// The two limits are inclusive: a count of configurations, then a total count of internal entries.
// Four ones give 3 configurations of 2 entries, that is 6 entries, so (3, 6) passes. A limit of 2
// configurations or 5 entries gives no result.
TEST(EnumerateBounded, GivesUpOverItsLimits) {
    const auto four_ones = spins_of({2, 2, 2, 2}); // 3 configurations of 2 entries each
    auto exact = enumerate_alpha_bounded(four_ones, 3, 6);
    ASSERT_TRUE(exact.has_value());
    EXPECT_EQ(doubled(*exact), (std::vector<std::vector<std::int32_t>>{{0, 2}, {2, 2}, {4, 2}}));
    EXPECT_FALSE(enumerate_alpha_bounded(four_ones, 2, 1000).has_value());
    EXPECT_FALSE(enumerate_alpha_bounded(four_ones, 1000, 5).has_value());
    // Fewer than three spins and inputs without configurations are never over a limit.
    EXPECT_EQ(enumerate_alpha_bounded(spins_of({1, 2}), 0, 0)->size(), 1u);
    EXPECT_TRUE(enumerate_alpha_bounded(spins_of({1, 1, 1}), 0, 0)->empty());
}

// ---------------------------------------------------------------------------------------------
// CGSpec

struct FromEdgesCase {
    const char *name;
    std::vector<std::int32_t> spins;
    std::vector<std::vector<std::int32_t>> configs;
    // Expected tensor shape: the dimension 2j+1 of each edge in order, then the number of
    // configurations.
    std::vector<std::uint64_t> shape;
};

class FromEdges : public ::testing::TestWithParam<FromEdgesCase> {};

TEST_P(FromEdges, ConfigsAndShape) {
    const auto &c = GetParam();
    auto edges = incoming_edges(c.spins);
    auto r = CGSpec::from_edges(edges);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    // from_edges keeps the edges unchanged and in the given order.
    EXPECT_EQ(r->edges(), edges);
    EXPECT_EQ(r->num_external(), c.spins.size());
    EXPECT_EQ(r->om_dimension(), c.configs.size());
    EXPECT_EQ(doubled(r->om_configs()), c.configs);
    // For example, FourOnes has four edges of dimension 3, followed by 3 configurations, giving
    // {3,3,3,3,3}.
    EXPECT_EQ(r->shape(), c.shape);
    EXPECT_EQ(r->spins_doubled(), c.spins);
}

// Empty gives {1} because no edges still means one empty configuration. TwoUnequal {1,4} is
// accepted with one empty configuration. TwoHuge needs 64-bit dimensions of 2147483648.
INSTANTIATE_TEST_SUITE_P(
    Table, FromEdges,
    ::testing::Values(
        FromEdgesCase{"Empty", {}, {{}}, {1}}, FromEdgesCase{"OneHalf", {1}, {{}}, {2, 1}},
        FromEdgesCase{"TwoUnequal", {1, 4}, {{}}, {2, 5, 1}},
        FromEdgesCase{"HalfHalfOne", {1, 1, 2}, {{2}}, {2, 2, 3, 1}},
        FromEdgesCase{"FourOnes", {2, 2, 2, 2}, {{0, 2}, {2, 2}, {4, 2}}, {3, 3, 3, 3, 3}},
        FromEdgesCase{"FourHalves", {1, 1, 1, 1}, {{0, 1}, {2, 1}}, {2, 2, 2, 2, 2}},
        FromEdgesCase{
            "TwoHuge", {2147483647, 2147483647}, {{}}, {2147483648ULL, 2147483648ULL, 1}}),
    CaseName());

// Configurations depend only on the spins, but spec equality also compares directions.
// direction_signs() reports +1 or -1 per edge in order.
TEST(CGSpec, DirectionsDoNotChangeConfigurations) {
    auto in = spec_or_die(incoming_edges({2, 2, 2, 2}));
    auto mixed = spec_or_die(edges_of({{2, -1}, {2, 1}, {2, -1}, {2, -1}}));
    EXPECT_EQ(in.om_configs(), mixed.om_configs());
    EXPECT_NE(in, mixed);
    EXPECT_EQ(mixed.direction_signs(), (std::vector<std::int32_t>{-1, 1, -1, -1}));
}

struct NoCouplingCase {
    // Doubled spins that cannot couple to 0.
    std::vector<std::int32_t> spins;
    // Expected list as printed by quoted_spin_list.
    const char *list;
};

class FromEdgesNoCoupling : public ::testing::TestWithParam<NoCouplingCase> {};

TEST_P(FromEdgesNoCoupling, Message) {
    const auto &c = GetParam();
    auto r = CGSpec::from_edges(incoming_edges(c.spins));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidCGTSpec);
    // The whole explanatory message is fixed. Only the quoted spin list changes from case to case.
    EXPECT_EQ(r.error().text(),
              std::string("Edge spins ") + c.list +
                  " do not satisfy SU(2) angular momentum conservation. Cannot construct valid "
                  "fusion tree coupling to j=0. Common causes: an odd number of half-integer "
                  "spins or incompatible spin values.");
}

// The third case has three half-integer spins, an odd count, so it fails on parity alone.
INSTANTIATE_TEST_SUITE_P(Table, FromEdgesNoCoupling,
                         ::testing::Values(NoCouplingCase{{1, 1, 1}, R"(["1/2", "1/2", "1/2"])"},
                                           NoCouplingCase{{2, 2, 6}, R"(["1", "1", "3"])"},
                                           NoCouplingCase{{0, 3, 4, 5, 1},
                                                          R"(["0", "3/2", "2", "5/2", "1/2"])"}));

// Worked sums: 1073741822 + 0 + 1073741822 = 2147483644 is accepted, with the single configuration
// {1073741822}. A sum of 2147483645 passes the range check but fails coupling, because it holds
// one half-integer spin.
TEST(CGSpec, SpinSumLimit) {
    // Three or more edges whose doubled spins sum past 2147483645 are refused before any
    // arithmetic can leave the 32-bit range; the limit itself is accepted.
    auto at_limit = CGSpec::from_edges(incoming_edges({1073741822, 0, 1073741822}));
    ASSERT_TRUE(at_limit.has_value()) << at_limit.error().to_string();
    EXPECT_EQ(doubled(at_limit->om_configs()),
              (std::vector<std::vector<std::int32_t>>{{1073741822}}));
    auto odd_limit = CGSpec::from_edges(incoming_edges({1073741822, 1, 1073741822}));
    ASSERT_FALSE(odd_limit.has_value()); // sum 2147483645, odd number of half-integers
    EXPECT_NE(odd_limit.error().text().find("do not satisfy"), std::string::npos);

    // Each list goes past the limit in its own way: just over it, a pairwise sum above 32 bits,
    // INT32_MAX with zeros, many small spins plus one large one, and a five-edge total of
    // 2147483648. All must be refused as InvalidCGTSpec.
    const std::vector<std::vector<std::int32_t>> over = {
        {1073741823, 0, 1073741823}, // 2147483646
        {2147483647, 2147483647, 0}, // does not fit 32 bits
        {2147483647, 2147483647, 2147483647, 2147483647},
        {2147483647, 0, 0},
        {1, 1, 1, 2147483644},
        {715827882, 715827882, 715827882, 0, 2},
    };
    for (const auto &spins : over) {
        auto r = CGSpec::from_edges(incoming_edges(spins));
        ASSERT_FALSE(r.has_value()) << ::testing::PrintToString(spins);
        EXPECT_EQ(r.error().kind(), ErrorKind::InvalidCGTSpec) << ::testing::PrintToString(spins);
    }
}

// The first internal spin can take every doubled value from 0 to 2^22 in steps of 2, and each of
// these couples to the last edge, giving 2^21 + 1 configurations. from_edges must report an error
// instead of building that list.
TEST(CGSpec, TooManyConfigurationsIsReportedNotExhausted) {
    // Four edges of spin 2^20 (doubled 2^21) have 2^21 + 1 configurations, over the bound.
    auto r = CGSpec::from_edges(incoming_edges({1 << 21, 1 << 21, 1 << 21, 1 << 21}));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidCGTSpec);
}

struct InvertCase {
    const char *name;
    // (doubled spin, sign) pairs for edges_of.
    std::vector<std::pair<std::int32_t, int>> edges;
    // Edge indices to flip. They may repeat and need not be sorted.
    std::vector<std::uint64_t> axes;
    // Expected sign of each edge after the flip.
    std::vector<std::int32_t> signs;
};

class WithInvertedAxes : public ::testing::TestWithParam<InvertCase> {};

TEST_P(WithInvertedAxes, Flips) {
    const auto &c = GetParam();
    const auto spec = spec_or_die(edges_of(c.edges));
    const auto before = spec;
    // Called on a const spec, it returns a new spec. Spins and configurations carry over, and
    // `spec` must equal its earlier copy afterwards.
    auto r = spec.with_inverted_axes(c.axes);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(signs_of(*r), c.signs);
    EXPECT_EQ(r->spins_doubled(), spec.spins_doubled());
    EXPECT_EQ(r->om_configs(), spec.om_configs());
    EXPECT_EQ(spec, before);
    // The result equals the input exactly when the flip leaves every sign as it was, as with the
    // Nothing case.
    EXPECT_EQ(*r == spec, signs_of(spec) == c.signs);
}

// Repeats do not cancel. Twice {0,0} and ThreeTimes {2,2,2} each flip their edge once, and
// Unsorted flips edges 0, 2 and 3 once each. So the index list acts as a set.
INSTANTIATE_TEST_SUITE_P(
    Table, WithInvertedAxes,
    ::testing::Values(
        InvertCase{"Nothing", {{1, 1}, {1, 1}, {2, -1}}, {}, {1, 1, -1}},
        InvertCase{"Twice", {{1, 1}, {1, 1}, {2, -1}}, {0, 0}, {-1, 1, -1}},
        InvertCase{"ThreeTimes", {{1, 1}, {1, 1}, {2, -1}}, {2, 2, 2}, {1, 1, 1}},
        InvertCase{"FirstTwo", {{1, 1}, {1, 1}, {2, -1}}, {0, 1}, {-1, -1, -1}},
        InvertCase{"Unsorted", {{2, 1}, {2, 1}, {2, 1}, {2, 1}}, {3, 0, 2, 0}, {-1, 1, -1, -1}},
        InvertCase{"NoEdges", {}, {}, {}}, InvertCase{"OneEdge", {{3, -1}}, {0}, {1}}),
    CaseName());

// Indices are checked in list order, and the first one out of range is reported with the edge
// count. In {7,4} both are out of range, and 7 is reported. The spec stays unchanged.
TEST(WithInvertedAxesErrors, FirstOutOfRangeIndexIsReported) {
    const auto spec = spec_or_die(edges_of({{1, 1}, {1, 1}, {2, -1}}));
    const auto before = spec;
    // Each case pairs an index list with the index that must appear in the error.
    struct {
        std::vector<std::uint64_t> axes;
        std::uint64_t index;
    } cases[] = {{{3}, 3},
                 {{1, 7}, 7},
                 {{7, 4}, 7},
                 {{0, 18446744073709551615ULL, 5}, 18446744073709551615ULL}};
    for (const auto &c : cases) {
        auto r = spec.with_inverted_axes(c.axes);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), ZelquaError::index_out_of_bounds(c.index, 3));
    }
    EXPECT_EQ(spec.with_inverted_axes({1, 7}).error().to_string(),
              "Edge index 7 out of bounds (number of edges: 3)");
    auto empty = spec_or_die({});
    // With no edges, every index is out of range, including 0, and the count reported is 0.
    EXPECT_EQ(empty.with_inverted_axes({0}).error(), ZelquaError::index_out_of_bounds(0, 0));
    EXPECT_EQ(spec, before);
}

struct ConsistencyCase {
    const char *name;
    std::vector<std::int32_t> spins;
    std::vector<std::vector<std::int32_t>> configs;
    // nullptr means the spec must be accepted and returned as is. Otherwise this is the exact
    // InvalidCGTSpec text.
    const char *message; // nullptr: consistent
};

class WithInvertedAxesConsistency : public ::testing::TestWithParam<ConsistencyCase> {};

TEST_P(WithInvertedAxesConsistency, ConfigurationLengths) {
    const auto &c = GetParam();
    std::vector<OMConfig> configs;
    for (const auto &cfg : c.configs) configs.push_back(spins_of(cfg));
    // from_parts_unchecked takes configurations as given, without enumeration, so bad lengths can
    // be fed to with_inverted_axes.
    auto spec = CGSpec::from_parts_unchecked(incoming_edges(c.spins), configs);
    // An empty index list still checks that every configuration has max(n-2, 0) entries.
    auto r = spec.with_inverted_axes({});
    if (c.message == nullptr) {
        ASSERT_TRUE(r.has_value()) << r.error().to_string();
        EXPECT_EQ(*r, spec);
    } else {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), ZelquaError::invalid_cgt_spec(c.message));
    }
}

// The first bad configuration is reported. In FourEdgesFirstBadSecond, {2} is reported and {2,2,2}
// is never reached. Only lengths are checked: ThreeEdgesOk's {2} is not re-enumerated. With fewer
// than three edges, the expected count is 0.
INSTANTIATE_TEST_SUITE_P(
    Table, WithInvertedAxesConsistency,
    ::testing::Values(
        ConsistencyCase{"ThreeEdgesOk", {1, 1, 2}, {{2}}, nullptr},
        ConsistencyCase{"TwoEdgesOk", {1, 1}, {{}}, nullptr},
        ConsistencyCase{"ThreeEdgesEmptyConfig",
                        {1, 1, 2},
                        {{}},
                        "Expected 1 internal spins for 3 edges, got 0"},
        ConsistencyCase{"FourEdgesFirstBadSecond",
                        {2, 2, 2, 2},
                        {{0, 2}, {2}, {2, 2, 2}},
                        "Expected 2 internal spins for 4 edges, got 1"},
        ConsistencyCase{
            "OneEdgeNonEmpty", {1}, {{1}}, "Expected 0 internal spins for 1 edges, got 1"},
        ConsistencyCase{
            "NoEdgesNonEmpty", {}, {{}, {0, 0}}, "Expected 0 internal spins for 0 edges, got 2"},
        ConsistencyCase{
            "TwoEdgesNonEmpty", {2, 2}, {{2}}, "Expected 0 internal spins for 2 edges, got 1"}),
    CaseName());

// The configuration {} is also too short for three edges, yet the out-of-range index is reported,
// so index checking runs before configuration checking.
TEST(WithInvertedAxesConsistency, IndexCheckComesFirst) {
    auto spec = CGSpec::from_parts_unchecked(incoming_edges({1, 1, 2}), {{}});
    EXPECT_EQ(spec.with_inverted_axes({3}).error(), ZelquaError::index_out_of_bounds(3, 3));
}

// Equality covers edges, directions and the full configuration list, counts and repeats included.
TEST(CGSpec, Equality) {
    auto a = spec_or_die(edges_of({{1, 1}, {1, 1}, {2, -1}}));
    auto b = spec_or_die(edges_of({{1, 1}, {1, 1}, {2, -1}}));
    EXPECT_EQ(a, b);
    auto flipped = a.with_inverted_axes({2}).value();
    EXPECT_EQ(flipped.om_configs(), a.om_configs());
    EXPECT_NE(flipped, a);
    // Equal edges but different configuration lists: unequal.
    auto other = CGSpec::from_parts_unchecked(a.edges(), {spins_of({0})});
    EXPECT_NE(other, a);
    // A repeated configuration makes the list longer, so it is unequal too.
    EXPECT_NE(CGSpec::from_parts_unchecked(a.edges(), {spins_of({2}), spins_of({2})}), a);
    EXPECT_NE(spec_or_die(incoming_edges({1, 1})), spec_or_die(incoming_edges({1, 1, 0})));
    // No edges versus one spin-0 edge: both have one empty configuration, but the edges differ.
    EXPECT_NE(spec_or_die(incoming_edges({})), spec_or_die(incoming_edges({0})));
}

TEST(CGSpec, QuotedSpinList) {
    // Each spin is written with Spin::to_string in double quotes, separated by ", " and enclosed
    // in brackets. No spins give "[]".
    EXPECT_EQ(quoted_spin_list({}), "[]");
    EXPECT_EQ(quoted_spin_list(spins_of({1, 1, 1})), R"(["1/2", "1/2", "1/2"])");
    EXPECT_EQ(quoted_spin_list(spins_of({0, 2, 7})), R"(["0", "1", "7/2"])");
}

// ---------------------------------------------------------------------------------------------
// Conjugation

TEST(FsPhase, ParityOfDoubledSpin) {
    // +1 for an even doubled spin and -1 for an odd one, up to INT32_MAX.
    EXPECT_EQ(fs_phase_for_spin(S(0)), 1.0);
    EXPECT_EQ(fs_phase_for_spin(S(1)), -1.0);
    EXPECT_EQ(fs_phase_for_spin(S(2)), 1.0);
    EXPECT_EQ(fs_phase_for_spin(S(3)), -1.0);
    EXPECT_EQ(fs_phase_for_spin(S(2147483646)), 1.0);
    EXPECT_EQ(fs_phase_for_spin(S(2147483647)), -1.0);
}

struct ConjugateCase {
    const char *name;
    // (doubled spin, sign) pairs for edges_of.
    std::vector<std::pair<std::int32_t, int>> edges;
    // Expected phase, exactly +1.0 or -1.0.
    double phase;
};

class Conjugate : public ::testing::TestWithParam<ConjugateCase> {};

TEST_P(Conjugate, PhaseAndEdges) {
    const auto &c = GetParam();
    const auto spec = spec_or_die(edges_of(c.edges));
    const auto before = spec;
    // The result holds a phase and a conjugate spec, and the input spec is left unchanged.
    auto r = compute_conjugate(spec);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(r->phase, c.phase);
    EXPECT_EQ(r->conjugate.spins_doubled(), spec.spins_doubled());
    auto want_signs = signs_of(spec);
    for (auto &s : want_signs) s = -s;
    // Conjugation flips every direction and keeps spins and configurations.
    EXPECT_EQ(signs_of(r->conjugate), want_signs);
    EXPECT_EQ(r->conjugate.om_configs(), spec.om_configs());
    EXPECT_EQ(spec, before);
    // Conjugating twice gives the original back; the phase of the round trip is the
    // product of the two phases, which is not asserted (it is not an involution in general).
    auto back = compute_conjugate(r->conjugate);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->conjugate, spec);
}

// The expected phases follow one pattern. Compare each edge with the canonical layout, where every
// edge is incoming except the last, which is outgoing. Then multiply fs_phase_for_spin over the
// edges that differ. FourOutgoingHalves differs on three half-integer edges, giving -1.
// AllFlippedMixed differs on two half-integer edges, giving +1.
INSTANTIATE_TEST_SUITE_P(
    Table, Conjugate,
    ::testing::Values(ConjugateCase{"Canonical", {{1, 1}, {1, 1}, {2, -1}}, 1.0},
                      ConjugateCase{"FirstOutgoingHalf", {{1, -1}, {1, 1}, {2, -1}}, -1.0},
                      ConjugateCase{"LastIncomingInteger", {{1, 1}, {1, 1}, {2, 1}}, 1.0},
                      ConjugateCase{
                          "FourOutgoingHalves", {{1, -1}, {1, -1}, {1, -1}, {1, -1}}, -1.0},
                      ConjugateCase{"TwoDifferingHalves", {{1, -1}, {1, -1}, {1, 1}, {1, -1}}, 1.0},
                      ConjugateCase{"LastIncomingHalf", {{1, 1}, {1, 1}, {1, 1}, {1, 1}}, -1.0},
                      ConjugateCase{"OneIncomingHalf", {{1, 1}}, -1.0},
                      ConjugateCase{"OneOutgoingHalf", {{1, -1}}, 1.0},
                      ConjugateCase{"OneIncomingInteger", {{2, 1}}, 1.0},
                      ConjugateCase{"NoEdges", {}, 1.0},
                      ConjugateCase{"CanonicalMixed", {{3, 1}, {1, 1}, {2, 1}, {4, -1}}, 1.0},
                      ConjugateCase{"AllFlippedMixed", {{3, -1}, {1, -1}, {2, -1}, {4, 1}}, 1.0},
                      ConjugateCase{"OnlyIntegersDiffer", {{3, 1}, {2, -1}, {1, 1}, {4, 1}}, 1.0},
                      ConjugateCase{"OneHalfDiffers", {{3, -1}, {2, 1}, {1, 1}, {4, -1}}, -1.0}),
    CaseName());

// Builds the canonical directions for each list, with the last edge outgoing and the rest
// incoming. No edge differs, so the phase is +1 whatever the spins.
TEST(Conjugate, CanonicalDirectionsAlwaysGivePlusOne) {
    // Every edge incoming except the last, which is outgoing: +1 whatever the spins.
    const std::vector<std::vector<std::int32_t>> lists = {
        {1, 1}, {1, 1, 2}, {3, 1, 2}, {1, 1, 1, 1}, {3, 3, 1, 1, 2}, {5, 1, 3, 1, 2, 2}};
    for (const auto &spins : lists) {
        std::vector<std::pair<std::int32_t, int>> e;
        for (std::size_t i = 0; i < spins.size(); ++i)
            e.push_back({spins[i], i + 1 == spins.size() ? -1 : 1});
        auto r = compute_conjugate(spec_or_die(edges_of(e)));
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->phase, 1.0) << ::testing::PrintToString(spins);
    }
}

// Three spin-1/2 edges cannot couple. compute_conjugate returns exactly the error from_edges gives
// for the same edges, so a spec built with from_parts_unchecked is checked again there.
TEST(Conjugate, SpecThatNeverPassedFromEdgesFails) {
    auto spec = CGSpec::from_parts_unchecked(incoming_edges({1, 1, 1}), {{}});
    auto r = compute_conjugate(spec);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), CGSpec::from_edges(incoming_edges({1, 1, 1})).error());
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidCGTSpec);
}
