// The array facility: size limits, views, and the blocked matrix product behind `contract`.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>

#include "error/error.hpp"
#include "primitives/ndarray/ndarray.hpp"
#include "support/arrays.hpp"

using namespace zelqua;
using zelqua::testing::contract;

TEST(NDArrayLimits, RefusesShapesItCannotHold) {
    const std::size_t big = std::size_t{1} << 32;
    EXPECT_THROW(NDArray(NDArray::Shape{big, big, big}), ArrayTooLarge);         // count overflows
    EXPECT_THROW(NDArray(NDArray::Shape{kMaxArrayElements + 1}), ArrayTooLarge); // over the cap
    // A zero-length axis makes the count 0, but the strides of the other axes still overflow.
    EXPECT_THROW(NDArray(NDArray::Shape{0, big, big}), ArrayTooLarge);
    EXPECT_EQ(NDArray(NDArray::Shape{0, 1000, 1000}).size(), 0u);
    EXPECT_EQ(NDArray(NDArray::Shape{}).size(), 1u);
}

TEST(NDArrayViews, ReversedAndPermutedViewsCopyToRowMajor) {
    NDArray a = NDArray::from_row_major({2, 3}, {0, 1, 2, 3, 4, 5});
    const std::size_t order[] = {1, 0};
    EXPECT_EQ(a.reversed_axis(1).to_row_major(), (std::vector<double>{2, 1, 0, 5, 4, 3}));
    EXPECT_EQ(a.permuted(order).copy().to_row_major(), (std::vector<double>{0, 3, 1, 4, 2, 5}));
    NDArray v = a.permuted(order).reversed_axis(0);
    EXPECT_FALSE(v.is_c_contiguous());
    EXPECT_EQ(v.copy().to_row_major(), (std::vector<double>{2, 5, 1, 4, 0, 3}));
    EXPECT_THROW(a.at({2, 0}), AssertionFailure);
}

// The blocked product must give the bits of the plain ascending-k sum, across panel edges.
TEST(NDArrayContract, BlockedProductMatchesThePlainSumBitForBit) {
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> value(-1.0, 1.0);
    const std::size_t rows = 5, k = 150, cols = 300;
    std::vector<double> a(rows * k), b(k * cols);
    for (double &x : a) x = rng() % 3 == 0 ? 0.0 : value(rng);
    for (double &x : b) x = value(rng);
    std::vector<double> c(rows * cols, 0.0);
    matmul(a.data(), b.data(), c.data(), rows, k, cols);
    for (std::size_t i = 0; i < rows; ++i)
        for (std::size_t j = 0; j < cols; ++j) {
            double sum = 0.0;
            for (std::size_t t = 0; t < k; ++t) sum = sum + a[i * k + t] * b[t * cols + j];
            ASSERT_EQ(c[i * cols + j], sum) << i << "," << j;
        }
}

// Every row length exercises a different mix of slice widths (16, 8, 4, 2 and a single lane);
// each must give the bits of the plain loop, term by term, and skip zero factors even against
// a NaN or an infinity.
class AddScaledTerms : public ::testing::TestWithParam<std::size_t> {};

TEST_P(AddScaledTerms, MatchesThePlainLoopBitForBit) {
    const std::size_t n = GetParam(), terms = 37;
    std::mt19937_64 rng(n);
    std::uniform_real_distribution<double> value(-1.0, 1.0);
    std::vector<std::vector<double>> rows(terms, std::vector<double>(n + 1));
    std::vector<double> x(terms);
    std::vector<const double *> ptrs(terms);
    for (std::size_t t = 0; t < terms; ++t) {
        x[t] = t % 4 == 1 ? 0.0 : value(rng);
        for (double &v : rows[t]) v = value(rng);
        if (t % 4 == 1 && n > 0) rows[t][n - 1] = t % 8 == 1 ? std::nan("") : INFINITY;
        ptrs[t] = rows[t].data() + 1; // rows need not be aligned
    }
    std::vector<double> c(n), expected(n);
    for (std::size_t j = 0; j < n; ++j) c[j] = expected[j] = value(rng);
    for (std::size_t t = 0; t < terms; ++t)
        if (x[t] != 0.0)
            for (std::size_t j = 0; j < n; ++j) expected[j] = expected[j] + x[t] * ptrs[t][j];
    add_scaled_terms(c.data(), n, x.data(), ptrs.data(), terms);
    for (std::size_t j = 0; j < n; ++j) ASSERT_EQ(c[j], expected[j]) << j;
}

INSTANTIATE_TEST_SUITE_P(RowLengths, AddScaledTerms,
                         ::testing::Values(0, 1, 2, 3, 5, 7, 15, 16, 17, 29, 30, 31, 42, 91));

TEST(NDArrayContract, FollowsTheTensordotAxisConvention) {
    // P[i, j, k] = i + 10 j + 100 k, Q[k, l, j] = 1 + k + l + j; contract P's (1, 2) with Q's (2,
    // 0).
    NDArray p(NDArray::Shape{2, 3, 4}), q(NDArray::Shape{4, 2, 3});
    for (std::size_t i = 0; i < 2; ++i)
        for (std::size_t j = 0; j < 3; ++j)
            for (std::size_t k = 0; k < 4; ++k) {
                p.at({i, j, k}) = static_cast<double>(i + 10 * j + 100 * k);
                q.at({k, i, j}) = static_cast<double>(1 + k + i + j);
            }
    const std::size_t ap[] = {1, 2}, aq[] = {2, 0};
    NDArray r = contract(p, q, ap, aq);
    ASSERT_EQ(r.shape(), (NDArray::Shape{2, 2}));
    for (std::size_t i = 0; i < 2; ++i)
        for (std::size_t l = 0; l < 2; ++l) {
            double expected = 0.0;
            for (std::size_t j = 0; j < 3; ++j)
                for (std::size_t k = 0; k < 4; ++k) expected += p.at({i, j, k}) * q.at({k, l, j});
            EXPECT_EQ(r.at({i, l}), expected);
        }
    const std::size_t repeated[] = {1, 1};
    EXPECT_THROW(contract(p, q, repeated, aq), AssertionFailure);
    const std::size_t one[] = {1};
    EXPECT_THROW(contract(p, q, one, aq), AssertionFailure);
}
