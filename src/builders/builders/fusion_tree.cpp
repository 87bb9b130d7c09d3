// Fusion-tree tensors: chains of three-leg CG tensors contracted left to right.
#include <cstddef>
#include <span>

#include "builders/atomic/atomic.hpp"
#include "builders/builders/builders.hpp"
#include "error/strcat.hpp"

namespace zelqua {

Result<NDArray> contract_last_first(const NDArray &a, const NDArray &b) {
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

Result<NDArray> build_fusion_tree_recursive(const std::vector<Edge> &edges,
                                            const OMConfig &configuration) {
    const std::size_t n = edges.size();
    if (n < 4)
        return fail(ZelquaError::invalid_cgt_spec(
            str_cat("build_fusion_tree_recursive requires n >= 4, got n = ", n)));
    if (configuration.size() < n - 2)
        return fail(ZelquaError::invalid_cgt_spec(
            str_cat("build_fusion_tree_recursive requires an OM configuration of n - 2 = ", n - 2,
                    " internal spins, got ", configuration.size())));

    // ((T_1 . T_2) . T_3) ... with T_1 = cg3(s_1, s_2, a_1) and T_k = cg3(a_(k-1), s_(k+1), a_k):
    // step k appends edge k + 1 to the tree of the first k edges. The same products in the same
    // order as recursing on the first n - 1 edges, without the recursion depth.
    NDArray tree = build_cg3(edges[0].j, edges[1].j, configuration[0]);
    for (std::size_t k = 2; k <= n - 2; ++k) {
        const NDArray step = build_cg3(configuration[k - 2], edges[k].j, configuration[k - 1]);
        ZQ_ASSIGN_OR_RETURN(tree, contract_last_first(tree, step));
    }
    return tree;
}

} // namespace zelqua
