// Fusion-tree tensors: chains of three-leg CG tensors contracted left to right.
#include <cstddef>
#include <utility>

#include "builders/atomic/atomic.hpp"
#include "builders/builders/builders.hpp"
#include "error/strcat.hpp"

namespace zelqua {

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
    // Each product is the dense row-major matrix product of the tree so far, [rows, a], with the
    // step, [a, rest]: every entry sums its terms in ascending a (the rule of add_scaled).
    NDArray tree = build_cg3(edges[0].j, edges[1].j, configuration[0]);
    for (std::size_t k = 2; k <= n - 2; ++k) {
        const NDArray step = build_cg3(configuration[k - 2], edges[k].j, configuration[k - 1]);
        NDArray::Shape shape(tree.shape().begin(), tree.shape().end() - 1);
        shape.insert(shape.end(), step.shape().begin() + 1, step.shape().end());
        NDArray next(shape);
        const std::size_t inner = step.shape()[0];
        matmul(tree.data(), step.data(), next.data(), tree.size() / inner, inner,
               step.size() / inner);
        tree = std::move(next);
    }
    return tree;
}

} // namespace zelqua
