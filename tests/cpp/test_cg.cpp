// Clebsch-Gordan coefficients: fixed-order bits, the exact road for overflowing arguments, and
// the CG_CACHE memo table.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/memory_budget.hpp"
#include "error/error.hpp"
#include "primitives/cg/cg.hpp"
#include "primitives/memo/bounded_memo.hpp"

using namespace zelqua;

namespace {

struct Args {
    std::int32_t j1, m1, j2, m2, j, m;
};

std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }

double cg(const Args &a) { return clebsch_gordan(a.j1, a.m1, a.j2, a.m2, a.j, a.m); }
CGEvaluation evaluate(const Args &a) {
    return evaluate_clebsch_gordan(a.j1, a.m1, a.j2, a.m2, a.j, a.m);
}

// Distance in representable doubles (both finite, same sign or zero).
std::uint64_t ulps_apart(double x, double y) {
    const auto key = [](double v) {
        const auto u = static_cast<std::int64_t>(bits(v));
        return u < 0 ? std::numeric_limits<std::int64_t>::min() - u : u;
    };
    const std::int64_t a = key(x), b = key(y);
    return a > b ? static_cast<std::uint64_t>(a - b) : static_cast<std::uint64_t>(b - a);
}

// A literal transcription of the fixed-order Racah evaluation: factorials as ascending products
// formed on every call, truncating conversions, sign table. The library must agree bit for bit
// wherever it takes that road. `finite` says whether t, P and the value all stayed finite.
struct Reference {
    double value;
    bool finite;
};

double ref_fact(std::int64_t n) {
    if (n < 0) return 0.0;
    double p = 1.0;
    for (std::int64_t i = 1; i <= n; ++i) p = p * static_cast<double>(i);
    return p;
}

std::int32_t ref_int(double x) {
    if (std::isnan(x)) return 0;
    if (x >= 2147483647.0) return 2147483647;
    if (x <= -2147483648.0) return -2147483647 - 1;
    return static_cast<std::int32_t>(std::trunc(x));
}

Reference reference_fixed_order(const Args &g) {
    const double J1 = g.j1 * 0.5, M1 = g.m1 * 0.5, J2 = g.j2 * 0.5, M2 = g.m2 * 0.5;
    const double J = g.j * 0.5, M = g.m * 0.5;
    const std::int32_t d = ref_int(J1 + J2 - J);
    const double t = ref_fact(d) * ref_fact(ref_int(J1 - J2 + J)) *
                     ref_fact(ref_int(-J1 + J2 + J)) / ref_fact(ref_int(J1 + J2 + J + 1));
    if (t == 0.0) return {0.0, true};
    const double P = ((J + J) + 1.0) * ref_fact(ref_int(J + M)) * ref_fact(ref_int(J - M)) *
                     ref_fact(ref_int(J1 - M1)) * ref_fact(ref_int(J1 + M1)) *
                     ref_fact(ref_int(J2 - M2)) * ref_fact(ref_int(J2 + M2));
    const double prefactor = std::sqrt(t) * std::sqrt(P);
    const std::int32_t a = ref_int(J1 - M1), b = ref_int(J2 + M2);
    const std::int32_t kmax = std::min(std::min(d, a), b);
    const std::int32_t kmin = std::max(std::max(ref_int(J1 - J + M2), ref_int(J2 - J - M1)), 0);
    const std::int32_t o1 = ref_int(M1 + (J - J2)), o2 = ref_int((J - J1) - M2);
    const double sign_table[2] = {-1.0, 1.0};
    double S = 0.0;
    for (std::int32_t k = kmin; k <= kmax; ++k) {
        const double den = ref_fact(k) * ref_fact(d - k) * ref_fact(a - k) * ref_fact(b - k) *
                           ref_fact(k + o1) * ref_fact(k + o2);
        S = S + sign_table[k % 2 == 0 ? 1 : 0] / den;
    }
    const double value = prefactor * S;
    return {value, std::isfinite(t) && std::isfinite(P) && std::isfinite(value)};
}

bool triangle(std::int32_t a, std::int32_t b, std::int32_t c) {
    return c >= std::abs(a - b) && c <= a + b && (a + b + c) % 2 == 0;
}

// Checks one argument with both coupled spins non-zero against the road rule: up to a doubled
// sum of 338 with a finite fixed-order evaluation, that evaluation's bits; otherwise the exact
// road, finite and within [-1, 1].
void check_road(const Args &a) {
    SCOPED_TRACE(testing::Message() << "(" << a.j1 << ", " << a.m1 << ", " << a.j2 << ", " << a.m2
                                    << ", " << a.j << ", " << a.m << ")");
    const CGEvaluation e = evaluate(a);
    const Reference r = reference_fixed_order(a);
    if (a.j1 + a.j2 + a.j <= 338 && r.finite) {
        ASSERT_EQ(e.road, CGRoad::FixedOrder);
        ASSERT_EQ(bits(e.value), bits(r.value));
    } else {
        ASSERT_EQ(e.road, CGRoad::Exact);
        ASSERT_TRUE(std::isfinite(e.value));
        ASSERT_LE(std::abs(e.value), 1.0);
    }
}

// ---------------------------------------------------------------------------------------------
// Documented values, bit for bit

struct ValueCase {
    Args args;
    double value;
    CGRoad road;
};

class DocumentedValues : public testing::TestWithParam<ValueCase> {};

TEST_P(DocumentedValues, BitForBitThroughTheCache) {
    const ValueCase &c = GetParam();
    EXPECT_EQ(evaluate(c.args).road, c.road);
    const double first = cg(c.args);
    EXPECT_EQ(bits(first), bits(c.value)) << first;
    EXPECT_EQ(bits(cg(c.args)), bits(first)); // a second call, served from CG_CACHE
}

INSTANTIATE_TEST_SUITE_P(
    Cg, DocumentedValues,
    testing::Values(ValueCase{{1, 1, 1, -1, 0, 0}, 0.7071067811865476, CGRoad::FixedOrder},
                    ValueCase{{1, -1, 1, 1, 0, 0}, -0.7071067811865476, CGRoad::FixedOrder},
                    ValueCase{{1, 1, 1, 1, 2, 2}, 0.9999999999999999, CGRoad::FixedOrder},
                    ValueCase{{2, 2, 2, -2, 0, 0}, 0.5773502691896257, CGRoad::FixedOrder},
                    ValueCase{{2, 0, 2, 0, 0, 0}, -0.5773502691896257, CGRoad::FixedOrder},
                    ValueCase{{2, 0, 2, 0, 2, 0}, 0.0, CGRoad::FixedOrder},
                    ValueCase{{2, 2, 2, -2, 4, 0}, 0.408248290463863, CGRoad::FixedOrder},
                    ValueCase{{2, 0, 2, 0, 4, 0}, 0.816496580927726, CGRoad::FixedOrder},
                    ValueCase{{2, 0, 1, 1, 1, 1}, -0.5773502691896258, CGRoad::FixedOrder},
                    ValueCase{{0, 0, 3, 1, 3, 1}, 1.0, CGRoad::Trivial},
                    ValueCase{{3, 1, 0, 0, 3, 1}, 1.0, CGRoad::Trivial},
                    ValueCase{{3, 1, 0, 0, 3, -1}, 0.0, CGRoad::SelectionRule},
                    ValueCase{{1, 1, 1, 1, 1, 2}, 0.0, CGRoad::SelectionRule},
                    ValueCase{{1, 1, 1, -1, 4, 0}, 0.0, CGRoad::SelectionRule},
                    // A stretched coefficient whose fixed order rounds above 1: kept as is.
                    ValueCase{{2, -2, 8, -8, 10, -10}, 1.0000000000000002, CGRoad::FixedOrder}));

TEST(Cg, OutOfRangeMagneticNumberGivesZero) {
    EXPECT_EQ(cg({2, 4, 2, -4, 0, 0}), 0.0);
    EXPECT_EQ(cg({400, 402, 400, -402, 0, 0}), 0.0); // same, on the exact road
}

// ---------------------------------------------------------------------------------------------
// Which road an argument takes

TEST(CgRoads, ExhaustiveSmallSpinsMatchTheFixedOrderBitForBit) {
    // Every argument of the right parity with doubled sum up to 40, magnetic numbers one step
    // beyond their range included.
    for (std::int32_t j1 = 1; j1 <= 38; ++j1)
        for (std::int32_t j2 = 1; j1 + j2 <= 39; ++j2)
            for (std::int32_t j = 0; j1 + j2 + j <= 40; ++j) {
                if (!triangle(j1, j2, j)) continue;
                for (std::int32_t m1 = -j1 - 2; m1 <= j1 + 2; m1 += 2)
                    for (std::int32_t m2 = -j2 - 2; m2 <= j2 + 2; m2 += 2)
                        ASSERT_NO_FATAL_FAILURE(check_road({j1, m1, j2, m2, j, m1 + m2}));
            }
}

TEST(CgRoads, SampleUpToTheOverflowBoundFollowsTheRule) {
    // Random valid arguments with doubled sums up to 360, a third with a stretched magnetic
    // number (where P overflows first, from a doubled sum of 198).
    std::mt19937 rng(12345);
    const auto pick = [&](std::int32_t lo, std::int32_t hi) {
        return lo + static_cast<std::int32_t>(rng() % static_cast<std::uint32_t>(hi - lo + 1));
    };
    int fixed = 0, exact = 0;
    for (int n = 0; n < 3000;) {
        const std::int32_t j1 = pick(1, 180), j2 = pick(1, 180), j = pick(0, 360);
        if (!triangle(j1, j2, j) || j1 + j2 + j > 360) continue;
        std::int32_t m1 = j1 - 2 * pick(0, j1), m2 = j2 - 2 * pick(0, j2);
        if (n % 3 == 0) m1 = n % 2 == 0 ? j1 : -j1;
        if (std::abs(m1 + m2) > j) continue;
        ++n;
        const Args a{j1, m1, j2, m2, j, m1 + m2};
        ASSERT_NO_FATAL_FAILURE(check_road(a));
        (evaluate(a).road == CGRoad::FixedOrder ? fixed : exact) += 1;
    }
    EXPECT_GT(fixed, 100); // both roads were exercised
    EXPECT_GT(exact, 100);
}

struct RoadCase {
    const char *name;
    Args args;
    CGRoad road;
    std::optional<double> value;
};

class Roads : public testing::TestWithParam<RoadCase> {};

TEST_P(Roads, TakesTheDocumentedRoad) {
    const RoadCase &c = GetParam();
    const CGEvaluation e = evaluate(c.args);
    EXPECT_EQ(e.road, c.road);
    EXPECT_TRUE(std::isfinite(e.value));
    if (c.value) {
        EXPECT_EQ(bits(e.value), bits(*c.value)) << e.value;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cg, Roads,
    testing::Values(
        RoadCase{"LastFiniteStretched", {1, 1, 97, 97, 98, 98}, CGRoad::FixedOrder, {}},
        RoadCase{"FirstOverflow", {1, 1, 98, 98, 99, 99}, CGRoad::Exact, 1.0},
        RoadCase{"OverflowAllMZero", {62, 0, 62, 0, 124, 0}, CGRoad::Exact, 0.37741250682968935},
        RoadCase{"AboveTheSumBound", {170, 0, 168, 0, 2, 0}, CGRoad::Exact, {}},
        RoadCase{"ExactOutOfRangeM", {400, 402, 400, -402, 0, 0}, CGRoad::Exact, 0.0},
        RoadCase{"ExactWrongParity", {341, 0, 341, 0, 2, 0}, CGRoad::Exact, 0.0},
        RoadCase{
            "HugeSpin", {1, 1, 1073741822, 0, 1073741823, 1}, CGRoad::Exact, 0.7071067815158197},
        RoadCase{"TrivialHugeSpin",
                 {0, 0, 2147483646, -2147483646, 2147483646, -2147483646},
                 CGRoad::Trivial,
                 1.0},
        // m1 + m2 wraps to m in 32 bits; the rules are applied to the true sum.
        RoadCase{"NoWrapInSelectionRules",
                 {2147483647, 2147483647, 2147483647, 2147483647, 2, -2},
                 CGRoad::SelectionRule,
                 0.0},
        // 4097 Racah terms: every doubled spin above 8192, beyond any array.
        RoadCase{"BeyondTheExactBudget", {8192, 0, 8192, 0, 8192, 0}, CGRoad::BeyondBudget, 0.0}),
    [](const testing::TestParamInfo<RoadCase> &i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------------------------
// The exact road against exact rational evaluation

struct ExactCase {
    Args args;
    double value; // the exact coefficient correctly rounded (benchmarks/cg_accuracy.py --exact)
};

class ExactRoad : public testing::TestWithParam<ExactCase> {};

TEST_P(ExactRoad, WithinOneUlpOfTheExactValue) {
    const ExactCase &c = GetParam();
    const CGEvaluation e = evaluate(c.args);
    EXPECT_EQ(e.road, CGRoad::Exact);
    EXPECT_LE(ulps_apart(e.value, c.value), 1u) << e.value << " vs " << c.value;
}

INSTANTIATE_TEST_SUITE_P(
    Cg, ExactRoad,
    testing::Values(ExactCase{{62, 0, 62, 0, 124, 0}, 0.37741250682968935},
                    ExactCase{{2, 0, 98, 98, 98, 98}, -0.9899494936611666},
                    ExactCase{{1, -1, 99, 99, 98, 98}, -0.99498743710662},
                    ExactCase{{100, 0, 100, 0, 200, 0}, 0.3352843206952006},
                    ExactCase{{101, 1, 101, -1, 202, 0}, 0.33282205859563974},
                    ExactCase{{200, -100, 200, 40, 400, -60}, 8.108097225795709e-07},
                    ExactCase{{300, 300, 300, -100, 600, 200}, 4.073458538767475e-42},
                    ExactCase{{400, 0, 400, 0, 800, 0}, 0.2374154384951938},
                    ExactCase{{400, -398, 400, 2, 800, -396}, 2.447911851745582e-37},
                    ExactCase{{300, 0, 300, 0, 300, 0}, -0.06988832494247511},
                    ExactCase{{402, 0, 402, 0, 402, 0}, 0.0},
                    ExactCase{{401, -1, 403, 5, 402, 4}, -0.0005153601018600901},
                    ExactCase{{500, 500, 500, -500, 1000, 0}, 1.9234744598808758e-150},
                    ExactCase{{1070, 1070, 1070, -1070, 2140, 0}, 6.03e-322}, // subnormal
                    ExactCase{{1068, 1068, 1068, -1068, 2136, 0}, 2.406e-321},
                    ExactCase{{23168, 0, 1, 1, 23167, 1}, -0.7070915212614055},
                    ExactCase{{1000, -20, 998, 30, 1600, 10}, -0.01621162152177494},
                    ExactCase{{3001, 1001, 2999, -999, 4000, 2}, 0.023721343646463704},
                    ExactCase{{1200, 600, 800, -200, 1990, 400}, 3.575011197129092e-27},
                    ExactCase{{12000, -11000, 6, 4, 11998, -10996}, 0.530166590177273}));

TEST(CgExact, StretchedFamilyUpToDoubledSpin400) {
    // <j m1; j m2 | 2j m>: all positive, each m = 0 column a unit vector, and consecutive
    // entries in the ratio sqrt((J - M1)(J + M2) / ((J + M1 + 1)(J - M2 + 1))) (real units,
    // M1 -> M1 + 1, M2 -> M2 - 1). The outer entries leave the fixed order first as j grows.
    for (std::int32_t j = 1; j <= 400; ++j) {
        SCOPED_TRACE(testing::Message() << "j = " << j);
        long double norm = 0.0L;
        double previous = 0.0;
        for (std::int32_t m1 = -j; m1 <= j; m1 += 2) {
            const Args a{j, m1, j, -m1, 2 * j, 0};
            const CGEvaluation e = evaluate(a);
            ASSERT_TRUE(e.road == CGRoad::FixedOrder || e.road == CGRoad::Exact);
            ASSERT_GT(e.value, 0.0);
            ASSERT_LE(e.value, 1.0);
            norm += static_cast<long double>(e.value) * e.value;
            if (m1 > -j) {
                const double J = j * 0.5, M1 = (m1 - 2) * 0.5, M2 = -M1;
                const double ratio =
                    std::sqrt((J - M1) * (J + M2) / ((J + M1 + 1.0) * (J - M2 + 1.0)));
                ASSERT_NEAR(e.value / previous, ratio, 1e-13 * ratio);
            }
            previous = e.value;
        }
        ASSERT_NEAR(static_cast<double>(norm), 1.0, 1e-13);
        // The top entry is exactly 1; the fixed order may miss it by its rounding.
        const CGEvaluation top = evaluate({j, j, j, j, 2 * j, 2 * j});
        if (top.road == CGRoad::Exact) {
            ASSERT_EQ(top.value, 1.0);
        } else {
            ASSERT_LE(ulps_apart(top.value, 1.0), 2u);
        }
    }
}

struct OrthoCase {
    std::int32_t j1, j2;
    double tolerance;
};

class CgOrthogonality : public testing::TestWithParam<OrthoCase> {};

TEST_P(CgOrthogonality, ColumnsAreOrthonormal) {
    // sum_m1 <j1 m1; j2 M-m1 | J M> <j1 m1; j2 M-m1 | J' M> = delta(J, J') for a few M.
    const auto [j1, j2, tolerance] = GetParam();
    const std::int32_t lo = std::abs(j1 - j2), hi = j1 + j2;
    for (const std::int32_t m : {lo % 2, lo, hi - 2 * (std::min(j1, j2) / 2)}) {
        std::vector<std::vector<double>> columns;
        for (std::int32_t J = std::max(lo, std::abs(m)); J <= hi; J += 2) {
            std::vector<double> col;
            for (std::int32_t m1 = -j1; m1 <= j1; m1 += 2) {
                const std::int32_t m2 = m - m1;
                col.push_back(std::abs(m2) <= j2 ? cg({j1, m1, j2, m2, J, m}) : 0.0);
            }
            columns.push_back(std::move(col));
        }
        for (std::size_t a = 0; a < columns.size(); ++a)
            for (std::size_t b = a; b < columns.size(); ++b) {
                long double dot = 0.0L;
                for (std::size_t i = 0; i < columns[a].size(); ++i)
                    dot += static_cast<long double>(columns[a][i]) * columns[b][i];
                ASSERT_NEAR(static_cast<double>(dot), a == b ? 1.0 : 0.0, tolerance)
                    << "M = " << m << ", columns " << a << ", " << b;
            }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cg, CgOrthogonality,
    testing::Values(OrthoCase{100, 98, 1e-9},   // both roads; the fixed order loses ~1e-10
                    OrthoCase{180, 171, 1e-13}, // every coefficient on the exact road
                    OrthoCase{41, 301, 1e-13}, OrthoCase{1, 4001, 1e-13}));

TEST(CgExact, RandomLargeArgumentsStayFiniteAndBounded) {
    // Log-uniform doubled spins up to 2^30: finite, within [-1, 1], and no call takes long
    // (up to 4096 Racah terms exactly, beyond that reported without evaluation).
    std::mt19937 rng(777);
    const auto spin = [&] {
        const double e = std::ldexp(static_cast<double>(rng()), -32) * 30.0;
        return static_cast<std::int32_t>(std::exp2(e));
    };
    for (int n = 0; n < 200;) {
        const std::int32_t j1 = spin(), j2 = spin();
        const std::int64_t jlo = std::abs(j1 - j2), jhi = static_cast<std::int64_t>(j1) + j2;
        const std::int64_t j = jlo + 2 * static_cast<std::int64_t>(rng() % ((jhi - jlo) / 2 + 1));
        if (static_cast<std::int64_t>(j1) + j2 + j >= 2147483647) continue;
        const std::int32_t m1 =
            j1 - 2 * static_cast<std::int32_t>(rng() % (static_cast<std::uint32_t>(j1) + 1));
        const std::int64_t m2lo = std::max<std::int64_t>(-j2, -j - m1);
        const std::int64_t m2hi = std::min<std::int64_t>(j2, j - m1);
        if (m2lo > m2hi) continue;
        const std::int64_t m2 =
            m2lo + 2 * static_cast<std::int64_t>(rng() % ((m2hi - m2lo) / 2 + 1));
        ++n;
        const Args a{j1,
                     m1,
                     j2,
                     static_cast<std::int32_t>(m2),
                     static_cast<std::int32_t>(j),
                     static_cast<std::int32_t>(m1 + m2)};
        const CGEvaluation e = evaluate(a);
        ASSERT_TRUE(std::isfinite(e.value) && std::abs(e.value) <= 1.0)
            << a.j1 << " " << a.m1 << " " << a.j2 << " " << a.m2 << " " << a.j << " " << a.m;
    }
}

// ---------------------------------------------------------------------------------------------
// CG_CACHE

TEST(CgCache, StoresEvaluatedValuesButNotSelectionRuleZeros) {
    const Args fresh{37, 5, 41, -3, 44, 2};
    ASSERT_FALSE(cg_cache_contains(37, 5, 41, -3, 44, 2));
    const std::size_t before = cg_cache_size();
    const double v = cg(fresh);
    EXPECT_TRUE(cg_cache_contains(37, 5, 41, -3, 44, 2));
    EXPECT_EQ(cg_cache_size(), before + 1);
    EXPECT_EQ(bits(cg(fresh)), bits(v));
    EXPECT_EQ(cg_cache_size(), before + 1);

    for (const Args &zero :
         {Args{3, 1, 0, 0, 3, -1}, Args{1, 1, 1, 1, 1, 2}, Args{1, 1, 1, -1, 4, 0}}) {
        EXPECT_EQ(cg(zero), 0.0);
        EXPECT_FALSE(cg_cache_contains(zero.j1, zero.m1, zero.j2, zero.m2, zero.j, zero.m));
    }
    EXPECT_EQ(cg_cache_size(), before + 1);

    // A coupled spin 0 is read off without the table.
    EXPECT_EQ(cg(Args{0, 0, 5, 1, 5, 1}), 1.0);
    EXPECT_FALSE(cg_cache_contains(0, 0, 5, 1, 5, 1));
    // Vanishing out-of-range values and exact-road values are stored.
    for (const Args &stored : {Args{6, 8, 6, -8, 0, 0}, Args{62, 2, 62, -2, 124, 0}}) {
        cg(stored);
        EXPECT_TRUE(
            cg_cache_contains(stored.j1, stored.m1, stored.j2, stored.m2, stored.j, stored.m));
    }
}

TEST(CgCache, ConcurrentCallersSeeTheSameValues) {
    std::vector<Args> args;
    for (std::int32_t j = 2; j <= 60; j += 2)
        for (std::int32_t m1 = -19; m1 <= 19; m1 += 2)
            for (std::int32_t m2 = -21; m2 <= 21; m2 += 2)
                if (std::abs(m1 + m2) <= j && triangle(19, 21, j))
                    args.push_back({19, m1, 21, m2, j, m1 + m2});
    std::vector<double> expected;
    for (const Args &a : args) expected.push_back(evaluate(a).value);

    std::vector<std::vector<double>> seen(4);
    std::vector<std::thread> threads;
    for (auto &out : seen)
        threads.emplace_back([&args, &out] {
            for (const Args &a : args) out.push_back(cg(a));
        });
    for (auto &t : threads) t.join();
    for (const auto &out : seen)
        for (std::size_t i = 0; i < args.size(); ++i) ASSERT_EQ(bits(out[i]), bits(expected[i]));
}

// The bounded memo under the budget: what it forgets is computed again, so only its size and
// its answers for what it holds are observable.
struct IntKey {
    std::int32_t v = 0; // 0: an empty slot
    friend bool operator==(const IntKey &, const IntKey &) = default;
};
struct IntKeyHash {
    std::size_t operator()(const IntKey &k) const noexcept {
        return static_cast<std::size_t>(static_cast<std::uint32_t>(k.v)) * 0x9e3779b97f4a7c15u;
    }
};

/// Sets ZELQUA_MEMORY_LIMIT for the scope and makes the account read it.
class BudgetScope {
  public:
    explicit BudgetScope(const char *value) {
        const char *saved = std::getenv("ZELQUA_MEMORY_LIMIT");
        had_ = saved != nullptr;
        if (had_) saved_ = saved;
        setenv("ZELQUA_MEMORY_LIMIT", value, 1);
        memory_account().refresh();
    }
    ~BudgetScope() {
        if (had_)
            setenv("ZELQUA_MEMORY_LIMIT", saved_.c_str(), 1);
        else
            unsetenv("ZELQUA_MEMORY_LIMIT");
        memory_account().refresh();
    }

  private:
    bool had_ = false;
    std::string saved_;
};

TEST(BoundedMemo, GrowsWhileTheBudgetHasRoomAndShrinksToItsFloorWithout) {
    constexpr std::size_t kFloor = 64 * 1024;
    using Memo = BoundedMemo<IntKey, IntKeyHash>;
    Memo memo({MemoryHolder::WignerMemo, kFloor, std::size_t{1} << 30, 1});
    const BudgetScope budget("64M");
    for (std::int32_t i = 1; i <= 100000; ++i) memo.store({i}, 0.5 * i);
    EXPECT_GT(memo.bytes(), kFloor) << "never grew although the budget had room";
    EXPECT_LE(memo.bytes(), std::size_t{64} << 20);
    EXPECT_EQ(memory_account().used(MemoryHolder::WignerMemo), memo.bytes());
    // Whatever it holds is right: a slot answers only for its own key.
    std::size_t held = 0;
    for (std::int32_t i = 1; i <= 100000; ++i) {
        double v = 0.0;
        if (memo.find({i}, v)) {
            ASSERT_EQ(v, 0.5 * i);
            ++held;
        }
    }
    EXPECT_EQ(held, memo.entries());
    EXPECT_GT(held, 50000U) << "growth dropped what the table held";

    {
        const BudgetScope none("0");
        memo.store({100001}, 1.0);
        EXPECT_LE(memo.bytes(), kFloor);
        double v = 0.0;
        EXPECT_TRUE(memo.find({100001}, v));
    }
    memo.clear();
    EXPECT_EQ(memo.bytes(), 0U);
    EXPECT_EQ(memo.entries(), 0U);
    EXPECT_EQ(memory_account().used(MemoryHolder::WignerMemo), 0U);
}

} // namespace
