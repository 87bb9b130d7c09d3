// The size limit of canonical bases, decided from a shape before anything is allocated.
#include <string>

#include "builders/builders/size_limits.hpp"
#include "error/strcat.hpp"

namespace zelqua {

// Checks run on specs and edge lists before any canonical basis is allocated. basis_shape copies
// the spec's dimensions into an NDArray shape. check_basis_size compares that shape's element
// count with kMaxBasisElements. The edge checks refuse lists of fewer than two edges, or two edges
// of unequal spins. Each check returns an empty Status on success and an InvalidCGTSpec failure
// otherwise.
NDArray::Shape basis_shape(const CGSpec &spec) {
    NDArray::Shape shape;
    for (std::uint64_t d : spec.shape()) shape.push_back(static_cast<std::size_t>(d));
    return shape;
}

Status check_element_limit(const char *what, const NDArray::Shape &shape) {
    const auto count = NDArray::element_count(shape);
    // A missing count is refused and reported as more than 2^64 elements; a count exactly at the
    // limit, 2^26, passes.
    if (!count || *count > kMaxBasisElements)
        return fail(ZelquaError::invalid_cgt_spec(
            str_cat(what, " of shape ", shape_text(shape), " has ",
                    count ? std::to_string(*count) : std::string("more than 2^64"),
                    " elements, more than the limit of ", kMaxBasisElements)));
    return {};
}

Status check_basis_size(const CGSpec &spec) {
    return check_element_limit("Canonical basis", basis_shape(spec));
}

Status check_basis_edge_count(const std::vector<Edge> &edges) {
    if (edges.size() < 2)
        return fail(ZelquaError::invalid_cgt_spec(str_cat(
            "Cannot build canonical basis with ", edges.size(), " external edges (minimum is 2)")));
    return {};
}

Status check_two_edge_spins(const std::vector<Edge> &edges) {
    // Lists of any length but two pass here, and so do two edges of equal spins, such as j=1/2 and
    // j=1/2; j=1/2 and j=1 fail.
    if (edges.size() != 2 || edges[0].j == edges[1].j) return {};
    return fail(ZelquaError::invalid_cgt_spec(
        str_cat("Two-edge CG tensor requires equal spins, got j=", edges[0].j.twice(),
                "/2 and j=", edges[1].j.twice(), "/2")));
}

} // namespace zelqua
