// CGSpec: the edges of one Clebsch-Gordan tensor and the OM configurations of its fusion tree.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "builders/om_basis/om_basis.hpp"
#include "core/values.hpp"

namespace zelqua {

/// Largest sum of doubled edge spins a spec of three or more edges may have: the triangle series
/// is stepped in 32-bit arithmetic, whose range a larger sum would leave.
inline constexpr std::int64_t kMaxDoubledSpinSum = 2147483645;
/// Bounds on the OM enumeration, so that no spec can exhaust memory while it is being built.
inline constexpr std::size_t kMaxOMConfigs = std::size_t{1} << 20;
inline constexpr std::size_t kMaxOMEntries = std::size_t{1} << 25;

/// Specification of a CG tensor. Immutable; operations that alter it return a new value.
class CGSpec {
  public:
    /// Enumerates the OM configurations of the edge spins; InvalidCGTSpec when there is none,
    /// when the spins leave the supported range, or when there are too many configurations.
    static Result<CGSpec> from_edges(std::vector<Edge> edges);
    /// Builds a spec from parts without enumerating; only for tests of the consistency check.
    static CGSpec from_parts_unchecked(std::vector<Edge> edges, std::vector<OMConfig> om_configs);

    /// A CGSpec with the directions at `axes` flipped (each index once, however often named).
    Result<CGSpec> with_inverted_axes(const std::vector<std::uint64_t> &axes) const;
    /// Edge dimensions 2j + 1 in order, then the OM dimension.
    std::vector<std::uint64_t> shape() const;

    std::size_t num_external() const noexcept { return edges_.size(); }
    std::size_t om_dimension() const noexcept { return om_configs().size(); }
    const std::vector<Edge> &edges() const noexcept { return edges_; }
    const std::vector<OMConfig> &om_configs() const noexcept {
        return om_configs_ ? *om_configs_ : no_configs(); // empty only when moved from
    }
    std::vector<Spin> spins() const;
    std::vector<std::int32_t> spins_doubled() const;
    std::vector<std::int32_t> direction_signs() const;

    friend bool operator==(const CGSpec &a, const CGSpec &b) {
        return a.edges_ == b.edges_ && a.om_configs() == b.om_configs();
    }

  private:
    using Configs = std::shared_ptr<const std::vector<OMConfig>>;
    CGSpec(std::vector<Edge> edges, Configs configs)
        : edges_(std::move(edges)), om_configs_(std::move(configs)) {}
    static const std::vector<OMConfig> &no_configs() noexcept;

    std::vector<Edge> edges_; ///< Position i is axis i of every tensor of this spec.
    /// Never empty; n - 2 entries each (none for n <= 2). Shared between copies, and with specs
    /// of the same spins in other directions: a spec is copied into every result and Python
    /// object, and the configurations can number thousands.
    Configs om_configs_;
};

/// ["1/2", "1/2", "1"]: the spins' text forms, quoted, as used in messages.
std::string quoted_spin_list(const std::vector<Spin> &spins);

} // namespace zelqua
