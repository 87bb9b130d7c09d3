// CGSpec construction, inversion of directions and shape.
#include "core/cgspec.hpp"

#include <unordered_set>

#include "error/strcat.hpp"

namespace zelqua {

std::string quoted_spin_list(const std::vector<Spin> &spins) {
    return "[" + join(spins, ", ", [](Spin s) { return "\"" + s.to_string() + "\""; }) + "]";
}

// Checks run in a fixed order, the spin sum, then the enumeration bounds, then conservation, and
// the first that fails is the error; on success the configurations are moved into one shared
// vector that every copy of the spec will point to.
Result<CGSpec> CGSpec::from_edges(std::vector<Edge> edges) {
    std::vector<Spin> spins;
    spins.reserve(edges.size());
    std::int64_t sum = 0;
    for (const Edge &e : edges) {
        spins.push_back(e.j);
        sum += e.j.twice();
    }
    // The sum bound applies only to three or more edges, so a two-edge spec with a larger sum
    // passes here and is judged by the enumeration alone.
    if (spins.size() >= 3 && sum > kMaxDoubledSpinSum)
        return fail(ZelquaError::invalid_cgt_spec(
            str_cat("Edge spins ", quoted_spin_list(spins),
                    " are outside the supported range: the doubled spins must sum to at most ",
                    kMaxDoubledSpinSum, ", got ", sum, ".")));
    auto configs = enumerate_alpha_bounded(spins, kMaxOMConfigs, kMaxOMEntries);
    // A missing result means the enumeration passed kMaxOMConfigs or kMaxOMEntries; an empty one
    // means it finished and found no coupling.
    if (!configs)
        return fail(ZelquaError::invalid_cgt_spec(str_cat(
            "Edge spins ", quoted_spin_list(spins), " have too many OM configurations (more than ",
            kMaxOMConfigs, " configurations or ", kMaxOMEntries, " internal spins in total).")));
    if (configs->empty())
        return fail(ZelquaError::invalid_cgt_spec(str_cat(
            "Edge spins ", quoted_spin_list(spins),
            " do not satisfy SU(2) angular momentum conservation. Cannot construct valid fusion "
            "tree coupling to j=0. Common causes: an odd number of half-integer spins or "
            "incompatible spin values.")));
    return CGSpec(std::move(edges),
                  std::make_shared<const std::vector<OMConfig>>(std::move(*configs)));
}

// A function-local static, so the reference that om_configs() returns for a moved-from spec never
// dangles.
const std::vector<OMConfig> &CGSpec::no_configs() noexcept {
    static const std::vector<OMConfig> none;
    return none;
}

// Nothing is checked here, so the configurations may be empty or of the wrong length;
// with_inverted_axes is where such a mismatch surfaces.
CGSpec CGSpec::from_parts_unchecked(std::vector<Edge> edges, std::vector<OMConfig> om_configs) {
    return CGSpec(std::move(edges),
                  std::make_shared<const std::vector<OMConfig>>(std::move(om_configs)));
}

Result<CGSpec> CGSpec::with_inverted_axes(const std::vector<std::uint64_t> &axes) const {
    const std::size_t n = edges_.size();
    // Every index is checked before any edge is copied or flipped, so an out-of-range axis leaves
    // nothing half-changed.
    for (std::uint64_t axis : axes)
        if (axis >= n) return fail(ZelquaError::index_out_of_bounds(axis, n));
    // A set, so that an index named twice is flipped once rather than flipped back.
    std::unordered_set<std::uint64_t> flipped(axes.begin(), axes.end());
    std::vector<Edge> edges = edges_;
    for (std::size_t i = 0; i < n; ++i)
        if (flipped.contains(i)) edges[i].dir = flip(edges[i].dir);
    // The configurations depend on the spins only, so they carry over unchanged.
    const std::size_t expected = n >= 2 ? n - 2 : 0;
    // Four edges expect two internal spins in each configuration, and one or two edges expect
    // none; a spec from from_parts_unchecked that breaks this fails here.
    for (const OMConfig &config : om_configs())
        if (config.size() != expected)
            return fail(ZelquaError::invalid_cgt_spec(str_cat(
                "Expected ", expected, " internal spins for ", n, " edges, got ", config.size())));
    return CGSpec(std::move(edges), om_configs_);
}

// Spins 1/2, 1/2 and 1 with one configuration give {2, 2, 3, 1}.
std::vector<std::uint64_t> CGSpec::shape() const {
    std::vector<std::uint64_t> out;
    out.reserve(edges_.size() + 1);
    for (const Edge &e : edges_) out.push_back(e.j.dimension());
    out.push_back(om_dimension());
    return out;
}

std::vector<Spin> CGSpec::spins() const {
    std::vector<Spin> out;
    out.reserve(edges_.size());
    for (const Edge &e : edges_) out.push_back(e.j);
    return out;
}

std::vector<std::int32_t> CGSpec::spins_doubled() const {
    std::vector<std::int32_t> out;
    out.reserve(edges_.size());
    for (const Edge &e : edges_) out.push_back(e.j.twice());
    return out;
}

std::vector<std::int32_t> CGSpec::direction_signs() const {
    std::vector<std::int32_t> out;
    out.reserve(edges_.size());
    for (const Edge &e : edges_) out.push_back(sign(e.dir));
    return out;
}

} // namespace zelqua
