// Shared helpers of the C++ tests: a fresh cache directory per test, spec construction, case
// printing, the index odometer, and dense reference computations by plain index loops.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/cgspec.hpp"
#include "error/error.hpp"
#include "primitives/ndarray/ndarray.hpp"

namespace zelqua::testing {

/// Points ZELQUA_CACHE_PATH at a new empty directory for the lifetime of the test and restores
/// the previous value afterwards.
template <class Base = ::testing::Test> class WithTempCache : public Base {
  protected:
    void SetUp() override {
        if (const char *old = std::getenv("ZELQUA_CACHE_PATH")) previous_ = old;
        std::string pattern =
            (std::filesystem::temp_directory_path() / "zelqua-cache-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        ASSERT_EQ(::setenv("ZELQUA_CACHE_PATH", dir_.c_str(), 1), 0);
    }
    void TearDown() override {
        if (previous_)
            ::setenv("ZELQUA_CACHE_PATH", previous_->c_str(), 1);
        else
            ::unsetenv("ZELQUA_CACHE_PATH");
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    const std::filesystem::path &cache_dir() const { return dir_; }
    std::filesystem::path db_file() const { return dir_ / "cgbasis.db"; }
    /// Points the cache below a regular file, where no directory can be made, so that every
    /// cache access fails: a check that still reports its own error ran before the cache.
    void break_cache() const {
        const auto blocker = dir_ / "file";
        std::ofstream(blocker) << "x";
        ASSERT_EQ(::setenv("ZELQUA_CACHE_PATH", (blocker / "sub").c_str(), 1), 0);
    }

  private:
    std::filesystem::path dir_;
    std::optional<std::string> previous_;
};

/// Test names from the `name` field of a case.
struct CaseName {
    template <class P> std::string operator()(const ::testing::TestParamInfo<P> &i) const {
        return i.param.name;
    }
};

inline Edge in(std::int32_t j_doubled) { return Edge::incoming(Spin::unchecked(j_doubled)); }
inline Edge out(std::int32_t j_doubled) { return Edge::outgoing(Spin::unchecked(j_doubled)); }

inline std::vector<Spin> spins_of(const std::vector<Edge> &edges) {
    std::vector<Spin> out;
    for (const Edge &e : edges) out.push_back(e.j);
    return out;
}

/// The value of a result that the test expects to succeed; a failure aborts the test with the
/// error's text (gtest reports the exception).
template <class T> T ok(Result<T> r) {
    if (!r) throw std::runtime_error("unexpected error: " + r.error().to_string());
    return std::move(*r);
}

inline CGSpec make_spec(std::vector<Edge> edges) {
    return ok(CGSpec::from_edges(std::move(edges)));
}

/// "<success>" or the error's display text, for EXPECT_EQ against an expected message.
template <class T> std::string error_text(const Result<T> &r) {
    return r ? std::string("<success>") : r.error().to_string();
}
template <class T> std::optional<ErrorKind> error_kind(const Result<T> &r) {
    return r ? std::nullopt : std::optional<ErrorKind>(r.error().kind());
}

/// Calls f(index) for every index tuple of `shape`, row-major.
template <class F> void for_each_index(const NDArray::Shape &shape, F &&f) {
    for (std::size_t d : shape)
        if (d == 0) return;
    std::vector<std::size_t> idx(shape.size(), 0);
    for (;;) {
        f(static_cast<const std::vector<std::size_t> &>(idx));
        std::size_t ax = shape.size();
        for (;;) {
            if (ax == 0) return;
            --ax;
            if (++idx[ax] < shape[ax]) break;
            idx[ax] = 0;
        }
    }
}

inline double max_abs_diff(const NDArray &a, const NDArray &b) {
    if (a.shape() != b.shape()) return INFINITY;
    const std::vector<double> x = a.to_row_major(), y = b.to_row_major();
    double m = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) m = std::max(m, std::abs(x[i] - y[i]));
    return m;
}

/// G[a, b] = sum over all edge indices of B[..., a] * B[..., b].
inline NDArray gram(const NDArray &basis) {
    const std::size_t om = basis.shape().back();
    NDArray::Shape edge_shape(basis.shape().begin(), basis.shape().end() - 1);
    NDArray g(NDArray::Shape{om, om});
    for_each_index(edge_shape, [&](const std::vector<std::size_t> &m) {
        std::vector<std::size_t> ia = m, ib = m;
        ia.push_back(0);
        ib.push_back(0);
        for (std::size_t a = 0; a < om; ++a) {
            ia.back() = a;
            for (std::size_t b = 0; b < om; ++b) {
                ib.back() = b;
                g.at({a, b}) += basis.at(ia) * basis.at(ib);
            }
        }
    });
    return g;
}

inline double distance_from_identity(const NDArray &m) {
    double worst = 0.0;
    for (std::size_t a = 0; a < m.shape()[0]; ++a)
        for (std::size_t b = 0; b < m.shape()[1]; ++b)
            worst = std::max(worst, std::abs(m.at({a, b}) - (a == b ? 1.0 : 0.0)));
    return worst;
}

/// M M^T for a matrix.
inline NDArray times_transpose(const NDArray &m) {
    const std::size_t r = m.shape()[0], c = m.shape()[1];
    NDArray out(NDArray::Shape{r, r});
    for (std::size_t i = 0; i < r; ++i)
        for (std::size_t j = 0; j < r; ++j)
            for (std::size_t k = 0; k < c; ++k) out.at({i, j}) += m.at({i, k}) * m.at({j, k});
    return out;
}

} // namespace zelqua::testing

namespace {
/// Parameterised cases print as their names in failure reports. In the unnamed namespace, which
/// is the test file's own, so that argument-dependent lookup finds it for the file's cases.
template <class Case>
requires requires(const Case &c) { c.name; }
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }
} // namespace
