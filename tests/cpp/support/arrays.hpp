// Array operations that only the tests use: the general pairwise contraction (NumPy's tensordot
// convention), the last-first contraction of the fusion-tree reference, and scaling. Each is
// built on the library's one product kernel, matmul, so its bits are those of the library.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "error/error.hpp"
#include "error/strcat.hpp"
#include "primitives/ndarray/ndarray.hpp"

namespace zelqua::testing {

/// Pairwise contraction with NumPy's tensordot convention: the free axes of `p` in ascending
/// order, then those of `q`. Carried out as one matrix product after reordering axes. Axis lists
/// of different lengths, repeated or out-of-range entries, or mismatched lengths are an
/// AssertionFailure.
inline NDArray contract(const NDArray &p, const NDArray &q, std::span<const std::size_t> axes_p,
                        std::span<const std::size_t> axes_q) {
    if (axes_p.size() != axes_q.size())
        assert_eq_failed(std::to_string(axes_p.size()), std::to_string(axes_q.size()),
                         "contraction axis lists must have the same length");
    auto check_axes = [](const NDArray &a, std::span<const std::size_t> axes, const char *which) {
        for (std::size_t ax : axes)
            if (ax >= a.rank())
                assert_failed(str_cat("contraction axis ", ax, " out of range for the ", which,
                                      " operand of rank ", a.rank()));
        if (const auto ax = repeated_axis(axes, a.rank()))
            assert_failed(
                str_cat("contraction axis ", *ax, " repeated for the ", which, " operand"));
        std::vector<bool> seen(a.rank(), false);
        for (std::size_t ax : axes) seen[ax] = true;
        std::vector<std::size_t> free_axes;
        for (std::size_t ax = 0; ax < a.rank(); ++ax)
            if (!seen[ax]) free_axes.push_back(ax);
        return free_axes;
    };
    const std::vector<std::size_t> free_p = check_axes(p, axes_p, "first");
    const std::vector<std::size_t> free_q = check_axes(q, axes_q, "second");
    std::size_t k = 1;
    for (std::size_t i = 0; i < axes_p.size(); ++i) {
        const std::size_t dp = p.shape()[axes_p[i]], dq = q.shape()[axes_q[i]];
        if (dp != dq)
            assert_eq_failed(std::to_string(dp), std::to_string(dq),
                             "contracted axes must have the same length");
        k *= dp;
    }
    // Reorder as [free..., contracted...] x [contracted..., free...], copy each to row-major,
    // and multiply as matrices.
    std::vector<std::size_t> order_p(free_p), order_q(axes_q.begin(), axes_q.end());
    order_p.insert(order_p.end(), axes_p.begin(), axes_p.end());
    order_q.insert(order_q.end(), free_q.begin(), free_q.end());
    NDArray::Shape out_shape;
    std::size_t rows = 1, cols = 1;
    for (std::size_t ax : free_p) {
        out_shape.push_back(p.shape()[ax]);
        rows *= p.shape()[ax];
    }
    for (std::size_t ax : free_q) {
        out_shape.push_back(q.shape()[ax]);
        cols *= q.shape()[ax];
    }
    NDArray out(out_shape); // checks the result's size before any work
    if (rows == 0 || cols == 0 || k == 0) return out;
    const NDArray a = p.permuted(order_p).copy();
    const NDArray b = q.permuted(order_q).copy();
    matmul(a.data(), b.data(), out.data(), rows, k, cols);
    return out;
}

/// Contracts the last axis of `a` with the first axis of `b` as a row-major matrix product
/// (`matmul`: ascending k, separate multiply and add, the zero rule of add_scaled).
inline Result<NDArray> contract_last_first(const NDArray &a, const NDArray &b) {
    if (a.rank() == 0 || b.rank() == 0)
        return fail(ZelquaError::invalid_contraction("Cannot contract scalar tensors"));
    const std::size_t inner = a.shape().back();
    if (inner != b.shape().front())
        return fail(ZelquaError::invalid_contraction(
            str_cat("Incompatible contraction dimensions: ", inner, " vs ", b.shape().front())));

    NDArray::Shape shape(a.shape().begin(), a.shape().end() - 1);
    shape.insert(shape.end(), b.shape().begin() + 1, b.shape().end());
    NDArray out = NDArray::zeros(shape);

    // Both counts divide the result's count, which the array facility has already checked.
    const std::span<const std::size_t> a_shape(a.shape()), b_shape(b.shape());
    const std::size_t rows = *NDArray::element_count(a_shape.first(a_shape.size() - 1));
    const std::size_t cols = *NDArray::element_count(b_shape.subspan(1));
    if (rows == 0 || cols == 0) return out;

    // The operands are normally fresh row-major arrays; a view is copied once.
    const NDArray ac = a.contiguous();
    const NDArray bc = b.contiguous();
    const double *pa = ac.data();
    const double *pb = bc.data();
    double *pc = out.data();

    // The one product kernel: every entry sums A[r, k] * B[k, c] in ascending k.
    matmul(pa, pb, pc, rows, inner, cols);
    return out;
}

/// A fresh array with every element multiplied by `factor`.
inline NDArray multiplied(const NDArray &a, double factor) {
    NDArray out = a.copy();
    double *p = out.data();
    for (std::size_t i = 0; i < out.size(); ++i) p[i] = p[i] * factor;
    return out;
}

} // namespace zelqua::testing
